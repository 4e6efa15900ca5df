// A participant receiving a session profile's two publications: 2 x 141
// setting slots and the allowances' "map:" slots, each setting update running
// the permission policy's pass over its 39 flags, while the slot table holds
// 1,000 other slots. Beside it, the same look-ups and stores on
// std::unordered_map<std::wstring, bool>: per setting update one store, then
// for each of the 39 flags the name built, two finds (the own value, then the
// session-wide one) and the flag stored.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../testing/FComRecordingTunnel.h"
#include "../testing/FComScriptedPackager.h"
#include "FComSession.h"
#include "FComSessionPermissionKmo.h"
#include "FEncStruct.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;
using Policy = FComSessionPermissionManagerKmo;

// Both benchmarks start from this many unrelated entries, so their look-ups meet comparably full
// tables. The std table then settles at 1,153 entries: these 1,000 plus the 153 names of a
// publication, which are the same names in both publications.
constexpr int kHeld = 1000;
// The participant's client id. The held slots carry ids 2 to 6 and the published ones id 0, so
// nothing is stored here under 7: the look-up of an own value misses and the session-wide value
// decides.
constexpr int kOwnId = 7;

// The session keys of a profile, in the order a master publishes them, and
// the setting names the 39 flags read for a participant.
const std::vector<std::wstring>& settingKeys()
{
    // The lambda runs once, on the first call; later calls hand out the same vector. The 58 stems
    // give two keys each and the 25 single names one, so 58 * 2 + 25 = 141, the sum
    // BM_Policy_Publications insists on.
    static const std::vector<std::wstring> keys = [] {
        std::vector<std::wstring> out;
        const wchar_t* const stems[] = {
            L"DESKTOPSHARING_ALLOWREQUESTS", L"DESKTOPSHARING_ALLOWMYSHARING", L"DESKTOPSHARING_ALLOWZOOM",
            L"DESKTOPSHARING_ALLOWREMOTEZOOM", L"DESKTOPSHARING_ALLOWREMOTECOLORMODE",
            L"DESKTOPSHARING_ALLOWMYCOLORMODE", L"DESKTOPSHARING_ALLOWREMOTECONTROLRIGHTS",
            L"DESKTOPSHARING_ALLOWMYCONTROLRIGHTS", L"DESKTOPSHARING_ALLOWREMOTERECORDING",
            L"DESKTOPSHARING_ALLOWMYRECORDING", L"DESKTOPSHARING_ALLOWCHANGEDESKTOPSTATE",
            L"DESKTOPSHARING_SIDEBARPOSITIONVISIBLE", L"DESKTOPSHARING_RESETCLIPBOARD", L"CHAT_ALLOWCHANGERIGHTS",
            L"MAINBAR_QUICKSTART", L"MAINBAR_SESSION", L"MAINBAR_ACTIVESPEAKER", L"MAINBAR_CHAT",
            L"MAINBAR_FILEBOARD", L"MAINBAR_VIDEO", L"MAINBAR_MYVIDEO", L"MAINBAR_AUDIO", L"MAINBAR_INFORMATION",
            L"MAINBAR_DESKTOPSHARING", L"MAINBAR_CONFERENCE", L"MAINBAR_MONITOR", L"MAINBAR_USERS",
            L"MAINBAR_WEBBROWSER", L"MAINBAR_WEBBROWSER2", L"MAINBAR_TELCO", L"FILEBOARD_ALLOWUPLOAD",
            L"FILEBOARD_ALLOWDOWNLOAD", L"FILEBOARD_ALLOWDELETE", L"FILEBOARD_ALLOWCHANGERIGHTS",
            L"GENERAL_FADEOUTMAINBARAFTERSESSIONONLINE", L"SESSION_ALLOWSENDINVITATION", L"SESSION_ALLOWSETPASSWORD",
            L"SESSION_ALLOWLOCK", L"SESSION_SHOWCLIENTCOUNT", L"PORTMAPPER_ALLOWUSAGE", L"FILETRANSFER_ALLOWUSAGE",
            L"VIDEO_ALLOWCHANGERIGHTS", L"VIDEO_AUTOSHARE", L"FUNCTION_NEWSESSION", L"FUNCTION_JOINSESSION",
            L"FUNCTION_FILETRANSFER", L"FUNCTION_PORTMAPPER", L"FUNCTION_WHITEBOARD", L"FUNCTION_SENDINVITATION",
            L"FUNCTION_SYSINFO", L"FUNCTION_PERFORMANCE", L"FUNCTION_REMOTERESTART", L"FUNCTION_RECORD",
            L"FUNCTION_LOCKSCREEN", L"FUNCTION_FILTERDESKTOP", L"FUNCTION_CHOOSEPRESENTATOR",
            L"FUNCTION_CHOOSECONTROLLER", L"RENAMEALLOWED"};
        for (const wchar_t* stem : stems) {
            // A stem's master key stands directly before its client key, so stem n, counted from
            // 0, fills positions 2n and 2n + 1. publication() derives its values from these
            // positions: inserting or moving a stem changes which settings are true.
            out.push_back(std::wstring(L"SETTING_") + stem + L"_MASTER");
            out.push_back(std::wstring(L"SETTING_") + stem + L"_CLIENT");
        }
        const wchar_t* const single[] = {
            L"DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", L"DESKTOPSHARING_AUTOSHARE_MASTER",
            L"DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", L"DESKTOPSHARING_NOCONFIRMATION_FROMMASTER",
            L"DESKTOPSHARING_AUTOCONTROL_ALL", L"DESKTOPSHARING_AUTOCONTROL_MASTER",
            L"DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT", L"DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMMASTER",
            L"DESKTOPSHARING_INITTRANSMITDESKTOP", L"DESKTOPSHARING_FILTERTRANSMITDESKTOP",
            L"DESKTOPSHARING_TRANSMITMONITOR", L"DESKTOPSHARING_FRAMES_ENABLED",
            L"DESKTOPSHARINGWINDOW_LOG_ENABLED", L"GENERAL_CLOSESESSIONAFTERLASTCLIENT",
            L"FILETRANSFER_NOCONFIRMATION_FROMMASTER", L"FILETRANSFER_NOCONFIRMATION_FROMCLIENT",
            L"VIDEO_SELECTQUALITYALLOWED", L"DESKTOPSHARING_INITZOOM", L"SESSION_AUTOLOCK",
            L"DESKTOPSHARING_NOCLIPBOARD", L"DESKTOPSHARING_FILEDRAGDROP", L"ALWAYSCONFIRM", L"CODECOPUS_ENABLED",
            L"AEROGRABBER_ENABLED", L"DISABLE_VISUAL_EFFECTS"};
        // No _MASTER or _CLIENT is added to these; where a name ends that way it is part of the
        // name. They take positions 116 to 140.
        for (const wchar_t* stem : single) {
            out.push_back(std::wstring(L"SETTING_") + stem);
        }
        return out;
    }();
    return keys;
}

const std::vector<std::wstring>& flagSettings()
{
    // 39 entries but 35 different names: the client keys of MAINBAR_CHAT, MAINBAR_FILEBOARD,
    // MAINBAR_MYVIDEO and MAINBAR_AUDIO stand twice. Without the repeats the std side would do
    // fewer look-ups than there are flags. The policy does not read this list, so a change to the
    // settings it looks up has to be repeated here by hand; the size check notices a changed count
    // but not a changed name.
    static const std::vector<std::wstring> names = {
        L"SETTING_DESKTOPSHARING_ALLOWZOOM_CLIENT", L"SETTING_DESKTOPSHARING_ALLOWREMOTECOLORMODE_CLIENT",
        L"SETTING_DESKTOPSHARING_ALLOWREMOTERECORDING_CLIENT", L"SETTING_DESKTOPSHARING_ALLOWMYRECORDING_CLIENT",
        L"SETTING_DESKTOPSHARING_AUTOCONTROL_ALL", L"SETTING_DESKTOPSHARING_AUTOCONTROL_MASTER",
        L"SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", L"SETTING_DESKTOPSHARING_AUTOSHARE_MASTER",
        L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT",
        L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMMASTER",
        L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMMASTER",
        L"SETTING_DESKTOPSHARING_INITZOOM", L"SETTING_DESKTOPSHARING_RESETCLIPBOARD_CLIENT",
        L"SETTING_DESKTOPSHARINGWINDOW_LOG_ENABLED", L"SETTING_DESKTOPSHARING_FRAMES_ENABLED",
        L"SETTING_ALWAYSCONFIRM", L"SETTING_RENAMEALLOWED_CLIENT", L"SETTING_MAINBAR_QUICKSTART_CLIENT",
        L"SETTING_MAINBAR_SESSION_CLIENT", L"SETTING_MAINBAR_CHAT_CLIENT", L"SETTING_MAINBAR_CHAT_CLIENT",
        L"SETTING_MAINBAR_FILEBOARD_CLIENT", L"SETTING_MAINBAR_FILEBOARD_CLIENT", L"SETTING_MAINBAR_VIDEO_CLIENT",
        L"SETTING_MAINBAR_MYVIDEO_CLIENT", L"SETTING_MAINBAR_MYVIDEO_CLIENT", L"SETTING_MAINBAR_AUDIO_CLIENT",
        L"SETTING_MAINBAR_AUDIO_CLIENT", L"SETTING_MAINBAR_INFORMATION_CLIENT",
        L"SETTING_MAINBAR_DESKTOPSHARING_CLIENT", L"SETTING_MAINBAR_CONFERENCE_CLIENT",
        L"SETTING_MAINBAR_TELCO_CLIENT", L"SETTING_MAINBAR_MONITOR_CLIENT", L"SETTING_MAINBAR_USERS_CLIENT",
        L"SETTING_VIDEO_AUTOSHARE_CLIENT", L"SETTING_FUNCTION_RECORD_CLIENT",
        L"SETTING_FUNCTION_CHOOSEPRESENTATOR_CLIENT", L"SETTING_FUNCTION_CHOOSECONTROLLER_CLIENT"};
    return names;
}

// Each name is published in state 2 and in state 3, which adds 12 slots to the 141 settings.
const wchar_t* const kFeatures[] = {L"CHAT", L"VIDEO", L"FILEBOARD", L"AUDIO", L"WHITEBOARD", L"SHOWCURSOR"};

// The session with nothing running; the participant 7 of a session with a
// master, in session.
class Participant : public FComSession {
public:
    explicit Participant(FSessionSettings& settings)
        : FComSession(nullptr, settings, nullptr, TFBinary<unsigned char>(), components())
    {
        setIdentity(1, 2, kOwnId);
        updateState(StateOnline);
        Structs::SessionInfo info;
        // Client 2 becomes the master and client 7, the participant itself, an ordinary client.
        for (int id : {kOwnId, 2}) {
            Structs::Client client;
            client.iClientId = id;
            client.bIsMaster = id == 2;
            info.clients.ArrayAdd(client);
        }
        updateClientObjects(info, true);
    }
    // Called here, before the base class destructor begins, while the object is still a whole
    // Participant.
    ~Participant() override { stopSessionThreads(); }

private:
    // Static because the constructor calls it for an argument of the base class, at a time when no
    // part of the object has been built.
    static FComSessionComponents components()
    {
        // The production set stays as it is except for the packager and the tunnel, which become
        // test doubles, and for the threads, which are not to be started.
        FComSessionComponents c = FComSessionComponents::production();
        c.packager = [](FComTransporter*, FRef<FEncProvider>, bool) {
            return FRef<IFComPackager>(new FComScriptedPackager());
        };
        c.tunnel = [] { return FRef<FComSessionTunnel>(new FComRecordingTunnel()); };
        c.startThreads = false;
        return c;
    }
};

// The two publications as the slots that arrive: settings, then the
// allowances' accepted and rejected states.
std::vector<Slot> publication(int which)
{
    std::vector<Slot> out;
    // One position counter runs through settings and allowances, so the values depend on the order
    // of both lists.
    int i = 0;
    for (const std::wstring& key : settingKeys()) {
        // The prefix comes on top of the key's own one: the chat key becomes
        // SETTING_BOOL_SETTING_MAINBAR_CHAT_CLIENT. BM_Std_Publications builds its look-up names
        // in the same way, and the two must agree or its finds miss.
        const std::wstring name = L"SETTING_BOOL_" + key;
        Slot slot(FComSessionSlotKey(name.c_str(), 0));
        // True for 47 of the 141 settings. Publication 0 sets positions 0, 3, 6 and so on,
        // publication 1 sets 2, 5, 8 and so on. Going from one to the other therefore changes 94
        // values, while positions 1, 4, 7 stay false in both.
        slot = (i++ + which) % 3 == 0;
        out.push_back(slot);
    }
    for (const wchar_t* feature : kFeatures) {
        for (int state : {2, 3}) {
            const std::wstring name = L"map:0:0:" + std::to_wstring(state) + L":" + feature + L"#ACTIVE";
            Slot slot(FComSessionSlotKey(name.c_str(), 0));
            // State 3 is false throughout, and because && stops early the counter moves on state 2
            // alone, once per feature. CHAT meets position 141, so it is false in publication 0
            // and true in publication 1; VIDEO at 142 is the reverse.
            slot = state == 2 && (i++ + which) % 2 == 0;
            out.push_back(slot);
        }
    }
    return out;
}

std::wstring heldName(int i)
{
    // The number makes each name unique, and none of them equals a published name, so updates
    // leave the held entries alone.
    return L"GUID:{held}:slot" + std::to_wstring(i);
}

void BM_Policy_Publications(benchmark::State& state)
{
    // A shortened or lengthened list would still run and give a ratio, but for another amount of
    // work, so the benchmark stops before the loop.
    if (settingKeys().size() != 141 || flagSettings().size() != 39) {
        state.SkipWithError("the key lists are not whole");
        return;
    }
    FSessionSettings settings;
    Participant* session = new Participant(settings);
    FReference<FComSession> ref(session);  // owns it
    // The table is filled before the policy exists, so these stores do not pass through it. The
    // ids cycle through 2 to 6, 200 slots for each.
    for (int i = 0; i < kHeld; ++i) {
        const std::wstring name = heldName(i);
        Slot slot(FComSessionSlotKey(name.c_str(), 2 + i % 5));
        slot = i;
        session->setLocalSlotData(slot);
    }
    FRef<FComSessionPermissionManager> held(new Policy(false));
    // The bindable flags are read through the concrete type. The reference points into the object
    // that held owns and must not be used once held is cleared.
    auto& policy = dynamic_cast<Policy&>(*held);
    held->setParentSession(ref);
    // Both publications are built outside the timed loop. Playing them in turn makes values change
    // in each iteration; a single one repeated would store the values already there.
    const std::vector<Slot> publications[2] = {publication(0), publication(1)};
    for (auto _ : state) {
        for (const auto& pub : publications) {
            for (const Slot& slot : pub) {
                session->updateSlotData(slot);
            }
        }
    }
    benchmark::DoNotOptimize(policy.bindableMainBar_Chat()->Value());
    // One true flag out of the four is enough to pass. The loop ends on publication 1, where the
    // client keys of MAINBAR_CHAT (position 35) and DESKTOPSHARING_ALLOWZOOM (position 5) are true
    // and that of FUNCTION_RECORD (position 105) is false.
    if (!policy.bindableMainBar_Chat()->Value() && !policy.bindableClientHasChat()->Value() &&
        !policy.bindableFunction_Record()->Value() && !policy.bindableDesktopSharing_AllowZoom()->Value()) {
        state.SkipWithError("the flags did not follow");
    }
    // The policy was given the session as its parent, so it is let go first and the session after
    // it, both while settings still exists.
    held = nullptr;
    ref = FReference<FComSession>();
    // An item is one setting update. The 12 map: slots of a publication add to the time but are
    // not counted, here and in the std benchmark alike.
    state.SetItemsProcessed(state.iterations() * 2 * 141);
}

void BM_Std_Publications(benchmark::State& state)
{
    std::unordered_map<std::wstring, bool> table;
    for (int i = 0; i < kHeld; ++i) {
        // The client id is joined to the name, so a single string serves as the key: slot 7
        // becomes GUID:{held}:slot7@4.
        table[heldName(i) + L"@" + std::to_wstring(2 + i % 5)] = i % 2 == 0;
    }
    struct Update {
        std::wstring name;
        bool value;
        bool setting;
    };
    std::vector<Update> publications[2];
    for (int which = 0; which < 2; ++which) {
        for (const Slot& slot : publication(which)) {
            const std::wstring name = slot.Key().Name().c_str();
            // rfind with start 0 can match at the very beginning only, which makes it a prefix
            // test: true for the 141 settings, false for the map: names. Key and test are prepared
            // here so that the loop does not pay for them.
            publications[which].push_back({name + L"@0", slot.BoolValue(), name.rfind(L"SETTING_", 0) == 0});
        }
    }
    bool flags[39] = {};
    const std::wstring own = L"@" + std::to_wstring(kOwnId);
    for (auto _ : state) {
        for (const auto& pub : publications) {
            for (const Update& update : pub) {
                table[update.name] = update.value;
                // A map: update is stored but starts no pass over the flags.
                if (!update.setting) {
                    continue;
                }
                for (size_t f = 0; f < 39; ++f) {
                    const std::wstring name = L"SETTING_BOOL_" + flagSettings()[f];
                    // Both finds run even if the first one hits. One iteration makes 2 * 141 * 39
                    // * 2 = 21,996 of them.
                    const auto mine = table.find(name + own);
                    const auto shared = table.find(name + L"@0");
                    // An own value wins even when it is false. Without one the shared value
                    // counts, and a name missing from the table gives false, as happens in the
                    // first iteration for settings not yet stored.
                    flags[f] = mine != table.end() ? mine->second : shared != table.end() && shared->second;
                }
            }
        }
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * 2 * 141);
}

BENCHMARK(BM_Policy_Publications)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Publications)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& reporter) {
        FBench::printStdRatioHeading();
        // Without a ratio for the pair no result line is printed.
        if (const auto ratio = reporter.ratio("BM_Policy_Publications", "BM_Std_Publications")) {
            std::printf("permission policy, two publications of 141 settings: %.2f\n", *ratio);
        }
    });
}
