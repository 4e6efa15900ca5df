// Received slots and slot property names. The first byte picks the form:
//  0: a SessionSlotData record through the dispatcher (and so into
//     updateSlotData), its name joined from pieces that matter ("map:",
//     ":", "*", digits, "-", ".", a service's GUID text) and free letters,
//     with an arbitrary client id, data type, value and content, in a
//     session with or without client-to-client decryption;
//  1: a slot of any type and any wide name straight into updateSlotData;
//  2: a property name of any wide characters into a service's
//     onSessionPropertyChanged.
// Each session goes online with a permission manager with an auto-active
// entry and default entries (one of an unknown kind), so "map:" and
// "SETTING_" slots reach its handlers and hooks, an access control that
// answers every request it lists, and a permission helper on its events.
// Each input ends by removing the slots it added, so the table stays small.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComAccessControl.h"
#include "FComMessage.h"
#include "FComPermissionHelper.h"
#include "FComSessionPermissionManager.h"
#include "FComSessionService.h"
#include "input_reader.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

class Listener : public FComSessionService {
public:
    Listener() : FComSessionService(FGUID(0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0, 6) {}
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override
    {
        for (const wchar_t* p = key.NameText(); *p != 0; ++p) {
            sink += static_cast<unsigned>(*p);
        }
        sink += static_cast<unsigned>(key.ClientId());
    }
    unsigned sink = 0;
};

class Permissions : public FComSessionPermissionManager {
public:
    Permissions()
    {
        addAutoActive(PermissionKey(L"name", L"a", 0, 0));
        PermissionKey source(L"name", L"b", 0, 0);
        source.m_bTemplate = true;
        addDefault(source, 1);
        addDefault(source, 7);
    }
    FComSessionPermissionManager* clone() const override { return new Permissions(); }
    unsigned sink = 0;

protected:
    void onSettingChanged(SettingsArgs& args) override
    {
        sink += static_cast<unsigned>(args.iType + args.iClientId + args.iValue + (args.bValue ? 1 : 0));
        for (const wchar_t* p = args.strName.str(); p != nullptr && *p != 0; ++p) {
            sink += static_cast<unsigned>(*p);
        }
    }
};

struct Harness : ScriptedSession {
    explicit Harness(bool encrypted)
        : ScriptedSession(FSessionSettings(), FRef<FComSessionPermissionManager>(new Permissions()))
    {
        session->setIdentity(1, 2, 3);
        if (encrypted) {
            session->updateState(FComSession::StateOffline);
            session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        }
        session->updateState(FComSession::StateJoining);
        packager->enqueue(frameOf("<SessionNotification><code>4</code></SessionNotification>", std::string()));
        session->onPackageReceived(packager, 0);
        if (session->State() != FComSession::StateOnline || !session->PermissionManager()) {
            std::abort();
        }
        session->attachService(FReference<FComSessionService>(listener));
        access = FRef<FComAccessControl>(new FComAccessControl(session->StateMap()));
        access->AccessChanged.add(new FComAccessControl::AccessChangedDelegate<Harness>(this, &Harness::answer));
        helper = FRef<FComPermissionHelper>(new FComPermissionHelper(FReference<FComSession>(session.get())));
        helper->PermissionChanged.add(
            new FComPermissionHelper::PermissionChangedDelegate<Harness>(this, &Harness::changed));
    }
    // Accepts, accepts always or rejects each pending request by its id.
    void answer(FComAccessControl* control, FComAccessControl::AccessChangedArg& arg)
    {
        if (arg.iAction != FComAccessControl::ActionPending) {
            return;
        }
        switch (arg.uId % 3) {
        case 0: control->setObjectRejected(arg.uId); break;
        default: control->setObjectAccepted(arg.uId, arg.uId % 3 == 1); break;
        }
    }
    void changed(FComPermissionHelper*, FComPermissionHelper::PermissionChangedArg&) { ++changes; }

    // Hold the session; all live as long as the fuzz run.
    FReference<Listener> listener{new Listener()};
    FRef<FComAccessControl> access;
    FRef<FComPermissionHelper> helper;
    unsigned changes = 0;
};

// A slot name of up to count pieces, safe inside XML text.
std::string slotName(Reader& in)
{
    static const char* const pieces[] = {"map:", ":", "*", "-", ".", "0", "1", "7", "12", "-5", "1.5",
                                         "{00000012-0000-0000-0000-000000000000}", "name", "a", "b", "#",
                                         "SETTING_", "BOOL_", "INT_", "STR_", "TEMPLATE", "DEFAULT", "9", "3"};
    return joinedText(in, pieces, 12, 0xC0, 'a');
}

void throughDispatcher(Harness& harness, Reader& in)
{
    static const int32_t types[] = {1, 2, 4, 8, 16, 32, 64, 128, 0, 3, 5, 256, -1};
    const int32_t client = static_cast<int32_t>(static_cast<int8_t>(in.byte()));
    const uint8_t typeChoice = in.byte();
    const int32_t type = typeChoice < 0xF0 ? types[typeChoice % (sizeof types / sizeof types[0])] : in.number();
    const std::string name = slotName(in);
    const int32_t value = in.number();
    std::string header = "<SessionSlotData><iClientId>" + std::to_string(client) + "</iClientId><sKey>" + name +
                         "</sKey><dataType>" + std::to_string(type) + "</dataType><bBoolValue>" +
                         ((value & 1) != 0 ? "true" : "false") + "</bBoolValue><iIntValue>" + std::to_string(value) +
                         "</iIntValue><dDecimalValue>" + std::to_string(value) + ".25</dDecimalValue><sStringValue>" +
                         name + "</sStringValue><iBinaryDataLength>" + std::to_string(value) +
                         "</iBinaryDataLength></SessionSlotData>";
    harness.packager->enqueue(frameOf(header, in.rest()));
    harness.session->onPackageReceived(harness.packager, 0);
    harness.session->removeLocalSlotData(FComSessionSlotKey(L"*", client));
}

std::wstring wideRest(Reader& in)
{
    std::wstring text;
    while (in.left() >= 2) {
        const uint8_t high = in.byte();
        const uint8_t low = in.byte();
        const wchar_t c = static_cast<wchar_t>((high << 8) | low);
        text.push_back(c == 0 ? L'#' : c);
    }
    return text;
}

void straight(Harness& harness, Reader& in)
{
    const int32_t client = in.number();
    const int32_t type = in.number();
    const int32_t value = in.number();
    const std::wstring name = wideRest(in);
    Slot slot(FComSessionSlotKey(name.c_str(), client));
    switch (type & 0xFF) {
    case 2: slot = (value & 1) != 0; break;
    case 4: slot = value; break;
    case 8: slot = static_cast<double>(value); break;
    case 16: slot = name.c_str(); break;
    case 32:
    case 64:
    case 128:
        slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(name.data()),
                                               static_cast<long>(name.size() * sizeof(wchar_t))),
                       type & 0xFF);
        break;
    default: slot.Type(type); break;
    }
    harness.session->updateSlotData(slot);
    harness.session->removeLocalSlotData(FComSessionSlotKey(L"*", client));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness encrypted(true);
    static Harness plain(false);
    if (size == 0) {
        return 0;
    }
    Reader in(data + 1, size - 1);
    Harness& harness = (data[0] & 0x80) != 0 ? encrypted : plain;
    switch (data[0] % 3) {
    case 0:
        throughDispatcher(harness, in);
        break;
    case 1:
        straight(harness, in);
        break;
    default: {
        const std::wstring name = wideRest(in);
        harness.listener->onSessionPropertyChanged(name.c_str());
        break;
    }
    }
    // A join passes the default entries over every participant.
    if ((data[0] & 0x40) != 0) {
        int client = static_cast<int>(data[size - 1]);
        harness.session->ClientJoined.raise(harness.session.get(), client);
    }
    harness.session->clearRecords();
    harness.session->clearSlotRecords();
    harness.packager->clearSent();
    return 0;
}
