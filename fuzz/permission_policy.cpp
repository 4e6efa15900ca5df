// Session-setting and state-map slots of arbitrary names, types, values and
// client ids, through the dispatcher into a bound permission policy whose
// 39 flags all have a subscriber. After each slot the flags are settled: one
// more pass changes none of them. The role and sharing answers for an id of
// the input run as well, and a sharing or control mark is set for it.
// The first byte picks a session where the local participant (3) is a
// master or not; each input ends by removing the slots it added.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "input_reader.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Policy = FComSessionPermissionManagerKmo;

// Counts every event of every flag.
class Subscriber {
public:
    explicit Subscriber(const Policy& policy)
    {
        const Policy::Bindable all[] = {
            policy.bindableDesktopSharing_AllowZoom(), policy.bindableDesktopSharing_AllowRemoteColormode(),
            policy.bindableDesktopSharing_AllowRemoteRecording(), policy.bindableDesktopSharing_AllowMyRecording(),
            policy.bindableDesktopSharing_AutoShare_FirstClient(), policy.bindableDesktopSharing_AutoShare_Master(),
            policy.bindableDesktopSharing_NoConfirmation_FromClient(),
            policy.bindableDesktopSharing_NoConfirmation_FromMaster(), policy.bindableDesktopSharing_AutoControl_All(),
            policy.bindableDesktopSharing_AutoControl_Master(),
            policy.bindableDesktopSharing_Control_NoConfirmation_FromClient(),
            policy.bindableDesktopSharing_Control_NoConfirmation_FromMaster(),
            policy.bindableDesktopSharing_InitZoom(), policy.bindableDesktopSharing_ResetClipboard(),
            policy.bindableDesktopSharing_WindowFramesEnabled(), policy.bindableDesktopSharing_WindowLogEnabled(),
            policy.bindableAlwaysConfirm(), policy.bindableRenameAllowed(), policy.bindableMainBar_Quickstart(),
            policy.bindableMainBar_Session(), policy.bindableMainBar_Chat(), policy.bindableMainBar_Fileboard(),
            policy.bindableMainBar_Video(), policy.bindableMainBar_MyVideo(), policy.bindableMainBar_Audio(),
            policy.bindableMainBar_Information(), policy.bindableMainBar_Desktopsharing(),
            policy.bindableMainBar_Conference(), policy.bindableMainBar_Monitor(), policy.bindableMainBar_Users(),
            policy.bindableMainBar_Telco(), policy.bindableClientHasChat(), policy.bindableClientHasFileboard(),
            policy.bindableClientHasAudio(), policy.bindableClientHasVideo(), policy.bindableVideo_AutoShare(),
            policy.bindableFunction_Record(), policy.bindableFunction_ChoosePresentator(),
            policy.bindableFunction_ChooseController(),
        };
        for (const Policy::Bindable& value : all) {
            value->add(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(this, &Subscriber::changed));
        }
    }
    unsigned long events = 0;

private:
    void changed(FBindableValue<bool>* sender, FBindableValue<bool>::EventArgs& args)
    {
        if (sender->Value() != args.value) {
            std::abort();
        }
        ++events;
    }
};

std::string clientXml(int id, bool master, bool audio)
{
    return "<Client><iClientId>" + std::to_string(id) + "</iClientId><bIsMaster>" + (master ? "true" : "false") +
           "</bIsMaster><bAudioControls>" + (audio ? "true" : "false") + "</bAudioControls></Client>";
}

struct Harness : OnlineScriptedSession {
    explicit Harness(bool master)
    {
        const std::string info = "<SessionInfo><iSession>1</iSession><clients>" + clientXml(3, master, false) +
                                 clientXml(5, false, true) + clientXml(6, !master, false) +
                                 "</clients></SessionInfo>";
        packager->enqueue(frameOf(info, std::string()));
        session->onPackageReceived(packager, 0);
        policy->setParentSession(FReference<FComSession>(session.get()));
    }
    // Held for the whole run, like the session.
    FRef<Policy> policy{new Policy(false)};
    Subscriber subscriber{*policy};
};

// A slot name from pieces the policy reads, and free letters; safe in XML.
std::string slotName(Reader& in)
{
    static const char* const pieces[] = {
        "SETTING_", "BOOL_", "INT_", "STR_", "map:", ":", "0", "3", "5", "6", "-1", "2", "4", "#",
        "SETTING_DESKTOPSHARING_", "ALLOWZOOM_", "MASTER", "CLIENT", "NOCONFIRMATION_FROMCLIENT",
        "NOCONFIRMATION_FROMMASTER", "SETTING_MAINBAR_", "CHAT_", "AUDIO_", "FILEBOARD_", "MYVIDEO_",
        "SETTING_FUNCTION_RECORD_", "SETTING_ALWAYSCONFIRM", "CHAT", "ACTIVE", "PASSIVE", "DEFAULTACTIVE",
        "PARKED", "MUTED", "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", "SHAREDESKTOP", "CONTROL", "ACCESS",
    };
    return joinedText(in, pieces, 10, 0xD0, 'A');
}

void settled(Harness& harness)
{
    const unsigned long before = harness.subscriber.events;
    harness.policy->applyValues();
    if (harness.subscriber.events != before) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness master(true);
    static Harness participant(false);
    if (size == 0) {
        return 0;
    }
    Harness& harness = (data[0] & 1) != 0 ? master : participant;
    Reader in(data + 1, size - 1);
    static const int32_t types[] = {2, 2, 2, 128, 4, 16, 1, 0, -1};
    const int32_t client = static_cast<int32_t>(static_cast<int8_t>(in.byte()));
    const uint8_t typeChoice = in.byte();
    const int32_t type = typeChoice < 0xF0 ? types[typeChoice % (sizeof types / sizeof types[0])] : in.number();
    const int32_t target = static_cast<int32_t>(static_cast<int8_t>(in.byte()));
    const uint8_t action = in.byte();
    const std::string name = slotName(in);
    const int32_t value = in.number();
    const std::string header = "<SessionSlotData><iClientId>" + std::to_string(client) + "</iClientId><sKey>" + name +
                               "</sKey><dataType>" + std::to_string(type) + "</dataType><bBoolValue>" +
                               ((value & 1) != 0 ? "true" : "false") + "</bBoolValue><iIntValue>" +
                               std::to_string(value) + "</iIntValue><sStringValue>" + name +
                               "</sStringValue><iBinaryDataLength>" + std::to_string(value) +
                               "</iBinaryDataLength></SessionSlotData>";
    harness.packager->enqueue(frameOf(header, in.rest()));
    harness.session->onPackageReceived(harness.packager, 0);
    settled(harness);

    // The answers never fail; a mark for the id is set as the bridge would.
    Policy& policy = *harness.policy;
    bool requested = false;
    const bool shared = policy.isSharing(target, requested);
    if (shared && requested) {
        std::abort();
    }
    (void)policy.isControlled(target, requested);
    (void)policy.isController(target);
    (void)policy.Active(target);
    (void)policy.ChatAllowed(target);
    (void)policy.Parked(target);
    switch (action % 4) {
    case 0: policy.setSharing(target); break;
    case 1: policy.setControlling(target); break;
    case 2: policy.Active(target, (action & 0x10) != 0); break;
    default: policy.Muted(target, (action & 0x10) != 0); break;
    }
    if (policy.isSharing(target, requested) && requested) {
        std::abort();
    }
    harness.session->removeLocalSlotData(FComSessionSlotKey(L"*", client));
    policy.applyValues();
    settled(harness);
    // The test driver keeps a line of every call and every slot written.
    harness.packager->clearSent();
    harness.session->clearRecords();
    harness.session->clearSlotRecords();
    return 0;
}
