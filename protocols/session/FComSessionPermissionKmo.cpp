/*
 * Keeps the permission state of a session: a defaults record is published as settings, the
 * settings feed a set of observable flags, and roles, sharing and control are kept as permission
 * keys that can be accepted, active or requested. Setting changes, session changes and login
 * replies all lead to applyValuesOf, which stores the flags again only when its inputs or the
 * flags themselves have changed. Writers and readers build their keys through the same functions,
 * so both meet the same entry. m_applyLock serialises the flag runs, while ManagerLock guards the
 * defaults record, the role choices and the list of handled participants.
 */
#include "FComSessionPermissionKmo.h"

#include <algorithm>
#include <cstring>

#include "FComSession.h"

namespace FSpace {

namespace {

using Key = FComSessionPermissionManager::PermissionKey;

// The observable flags in the order applyValues evaluates them: the setting
// name, whether the role's "MASTER" or "CLIENT" is appended, and the index
// of the flag among the members.
struct BindableRow {
    // With roleSuffix set this is only the front part of the setting name and has to end in an
    // underscore, because settingName appends the role directly to it.
    const wchar_t* name;
    bool roleSuffix;
    // Index into m_bindables, independent of the row's position: the fifth row stores into member
    // 8, so rows can't be matched to members by counting.
    int member;
};

// A new flag needs a row here with a member index no other row uses, because applyValuesOf reaches
// the members only through this table. Two rows may read the same setting for one role: for a
// client, members 20 and 31 both read SETTING_MAINBAR_CHAT_CLIENT. For a master, member 20 reads
// SETTING_MAINBAR_CHAT_MASTER while member 31 still reads the client's setting.
constexpr BindableRow kBindables[] = {
    {L"SETTING_DESKTOPSHARING_ALLOWZOOM_", true, 0},  // bindableDesktopSharing_AllowZoom
    {L"SETTING_DESKTOPSHARING_ALLOWREMOTECOLORMODE_", true, 1},  // bindableDesktopSharing_AllowRemoteColormode
    {L"SETTING_DESKTOPSHARING_ALLOWREMOTERECORDING_", true, 2},  // bindableDesktopSharing_AllowRemoteRecording
    {L"SETTING_DESKTOPSHARING_ALLOWMYRECORDING_", true, 3},  // bindableDesktopSharing_AllowMyRecording
    {L"SETTING_DESKTOPSHARING_AUTOCONTROL_ALL", false, 8},  // bindableDesktopSharing_AutoControl_All
    {L"SETTING_DESKTOPSHARING_AUTOCONTROL_MASTER", false, 9},  // bindableDesktopSharing_AutoControl_Master
    {L"SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", false, 4},  // bindableDesktopSharing_AutoShare_FirstClient
    {L"SETTING_DESKTOPSHARING_AUTOSHARE_MASTER", false, 5},  // bindableDesktopSharing_AutoShare_Master
    {L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT", false, 10},  // bindableDesktopSharing_Control_NoConfirmation_FromClient
    {L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMMASTER", false, 11},  // bindableDesktopSharing_Control_NoConfirmation_FromMaster
    {L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", false, 6},  // bindableDesktopSharing_NoConfirmation_FromClient
    {L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMMASTER", false, 7},  // bindableDesktopSharing_NoConfirmation_FromMaster
    {L"SETTING_DESKTOPSHARING_INITZOOM", false, 12},  // bindableDesktopSharing_InitZoom
    {L"SETTING_DESKTOPSHARING_RESETCLIPBOARD_", true, 13},  // bindableDesktopSharing_ResetClipboard
    {L"SETTING_DESKTOPSHARINGWINDOW_LOG_ENABLED", false, 15},  // bindableDesktopSharing_WindowLogEnabled
    {L"SETTING_DESKTOPSHARING_FRAMES_ENABLED", false, 14},  // bindableDesktopSharing_WindowFramesEnabled
    {L"SETTING_ALWAYSCONFIRM", false, 16},  // bindableAlwaysConfirm
    {L"SETTING_RENAMEALLOWED_", true, 17},  // bindableRenameAllowed
    {L"SETTING_MAINBAR_QUICKSTART_", true, 18},  // bindableMainBar_Quickstart
    {L"SETTING_MAINBAR_SESSION_", true, 19},  // bindableMainBar_Session
    {L"SETTING_MAINBAR_CHAT_", true, 20},  // bindableMainBar_Chat
    {L"SETTING_MAINBAR_CHAT_CLIENT", false, 31},  // bindableClientHasChat
    {L"SETTING_MAINBAR_FILEBOARD_", true, 21},  // bindableMainBar_Fileboard
    {L"SETTING_MAINBAR_FILEBOARD_CLIENT", false, 32},  // bindableClientHasFileboard
    {L"SETTING_MAINBAR_VIDEO_", true, 22},  // bindableMainBar_Video
    {L"SETTING_MAINBAR_MYVIDEO_", true, 23},  // bindableMainBar_MyVideo
    {L"SETTING_MAINBAR_MYVIDEO_CLIENT", false, 34},  // bindableClientHasVideo
    {L"SETTING_MAINBAR_AUDIO_", true, 24},  // bindableMainBar_Audio
    {L"SETTING_MAINBAR_AUDIO_CLIENT", false, 33},  // bindableClientHasAudio
    {L"SETTING_MAINBAR_INFORMATION_", true, 25},  // bindableMainBar_Information
    {L"SETTING_MAINBAR_DESKTOPSHARING_", true, 26},  // bindableMainBar_Desktopsharing
    {L"SETTING_MAINBAR_CONFERENCE_", true, 27},  // bindableMainBar_Conference
    {L"SETTING_MAINBAR_TELCO_", true, 30},  // bindableMainBar_Telco
    {L"SETTING_MAINBAR_MONITOR_", true, 28},  // bindableMainBar_Monitor
    {L"SETTING_MAINBAR_USERS_", true, 29},  // bindableMainBar_Users
    {L"SETTING_VIDEO_AUTOSHARE_", true, 35},  // bindableVideo_AutoShare
    {L"SETTING_FUNCTION_RECORD_", true, 36},  // bindableFunction_Record
    {L"SETTING_FUNCTION_CHOOSEPRESENTATOR_", true, 37},  // bindableFunction_ChoosePresentator
    {L"SETTING_FUNCTION_CHOOSECONTROLLER_", true, 38},  // bindableFunction_ChooseController
};
// Compares the lengths only, so keeping the member indices distinct is up to whoever edits the
// rows.
static_assert(sizeof(kBindables) / sizeof(kBindables[0]) == FComSessionPermissionManagerKmo::BindableCount);

// The published flags of the defaults record, in publication order: the
// byte and the setting key.
struct PublishedRow {
    // Index into the flags of the defaults record. The highest one used by the two tables is 147,
    // so the record has to hold at least 148 entries.
    int byte;
    const wchar_t* key;
};

// The bytes don't rise with the rows: 24 and 25 come before 20, and several pairs name the client
// (49) before the master (48). When a row is moved or added, its byte and key have to travel
// together, since nothing else links the two.
constexpr PublishedRow kPublished[] = {
    {0, L"SETTING_DESKTOPSHARING_ALLOWREQUESTS_MASTER"},
    {1, L"SETTING_DESKTOPSHARING_ALLOWREQUESTS_CLIENT"},
    {2, L"SETTING_DESKTOPSHARING_ALLOWMYSHARING_MASTER"},
    {3, L"SETTING_DESKTOPSHARING_ALLOWMYSHARING_CLIENT"},
    {4, L"SETTING_DESKTOPSHARING_ALLOWZOOM_MASTER"},
    {5, L"SETTING_DESKTOPSHARING_ALLOWZOOM_CLIENT"},
    {6, L"SETTING_DESKTOPSHARING_ALLOWREMOTEZOOM_MASTER"},
    {7, L"SETTING_DESKTOPSHARING_ALLOWREMOTEZOOM_CLIENT"},
    {8, L"SETTING_DESKTOPSHARING_ALLOWREMOTECOLORMODE_MASTER"},
    {9, L"SETTING_DESKTOPSHARING_ALLOWREMOTECOLORMODE_CLIENT"},
    {10, L"SETTING_DESKTOPSHARING_ALLOWMYCOLORMODE_MASTER"},
    {11, L"SETTING_DESKTOPSHARING_ALLOWMYCOLORMODE_CLIENT"},
    {12, L"SETTING_DESKTOPSHARING_ALLOWREMOTECONTROLRIGHTS_MASTER"},
    {13, L"SETTING_DESKTOPSHARING_ALLOWREMOTECONTROLRIGHTS_CLIENT"},
    {14, L"SETTING_DESKTOPSHARING_ALLOWMYCONTROLRIGHTS_MASTER"},
    {15, L"SETTING_DESKTOPSHARING_ALLOWMYCONTROLRIGHTS_CLIENT"},
    {16, L"SETTING_DESKTOPSHARING_ALLOWREMOTERECORDING_MASTER"},
    {17, L"SETTING_DESKTOPSHARING_ALLOWREMOTERECORDING_CLIENT"},
    {18, L"SETTING_DESKTOPSHARING_ALLOWMYRECORDING_MASTER"},
    {19, L"SETTING_DESKTOPSHARING_ALLOWMYRECORDING_CLIENT"},
    {24, L"SETTING_DESKTOPSHARING_AUTOCONTROL_ALL"},
    {25, L"SETTING_DESKTOPSHARING_AUTOCONTROL_MASTER"},
    {20, L"SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT"},
    {21, L"SETTING_DESKTOPSHARING_AUTOSHARE_MASTER"},
    {26, L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT"},
    {27, L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMMASTER"},
    {22, L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT"},
    {23, L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMMASTER"},
    {137, L"SETTING_DESKTOPSHARING_INITZOOM"},
    {33, L"SETTING_DESKTOPSHARING_SIDEBARPOSITIONVISIBLE_MASTER"},
    {34, L"SETTING_DESKTOPSHARING_SIDEBARPOSITIONVISIBLE_CLIENT"},
    {28, L"SETTING_DESKTOPSHARING_ALLOWCHANGEDESKTOPSTATE_MASTER"},
    {29, L"SETTING_DESKTOPSHARING_ALLOWCHANGEDESKTOPSTATE_CLIENT"},
    {30, L"SETTING_DESKTOPSHARING_INITTRANSMITDESKTOP"},
    {31, L"SETTING_DESKTOPSHARING_FILTERTRANSMITDESKTOP"},
    {32, L"SETTING_DESKTOPSHARING_TRANSMITMONITOR"},
    {139, L"SETTING_DESKTOPSHARING_NOCLIPBOARD"},
    {35, L"SETTING_DESKTOPSHARING_RESETCLIPBOARD_MASTER"},
    {36, L"SETTING_DESKTOPSHARING_RESETCLIPBOARD_CLIENT"},
    {37, L"SETTING_DESKTOPSHARING_FRAMES_ENABLED"},
    {38, L"SETTING_DESKTOPSHARINGWINDOW_LOG_ENABLED"},
    {140, L"SETTING_DESKTOPSHARING_FILEDRAGDROP"},
    {141, L"SETTING_ALWAYSCONFIRM"},
    {142, L"SETTING_CODECOPUS_ENABLED"},
    {146, L"SETTING_AEROGRABBER_ENABLED"},
    {147, L"SETTING_DISABLE_VISUAL_EFFECTS"},
    {143, L"SETTING_RENAMEALLOWED_MASTER"},
    {144, L"SETTING_RENAMEALLOWED_CLIENT"},
    {97, L"SETTING_FILETRANSFER_NOCONFIRMATION_FROMMASTER"},
    {98, L"SETTING_FILETRANSFER_NOCONFIRMATION_FROMCLIENT"},
    {39, L"SETTING_CHAT_ALLOWCHANGERIGHTS_MASTER"},
    {40, L"SETTING_CHAT_ALLOWCHANGERIGHTS_CLIENT"},
    {46, L"SETTING_MAINBAR_ACTIVESPEAKER_MASTER"},
    {47, L"SETTING_MAINBAR_ACTIVESPEAKER_CLIENT"},
    {49, L"SETTING_MAINBAR_CHAT_CLIENT"},
    {48, L"SETTING_MAINBAR_CHAT_MASTER"},
    {51, L"SETTING_MAINBAR_FILEBOARD_CLIENT"},
    {50, L"SETTING_MAINBAR_FILEBOARD_MASTER"},
    {59, L"SETTING_MAINBAR_INFORMATION_CLIENT"},
    {58, L"SETTING_MAINBAR_INFORMATION_MASTER"},
    {55, L"SETTING_MAINBAR_MYVIDEO_CLIENT"},
    {54, L"SETTING_MAINBAR_MYVIDEO_MASTER"},
    {43, L"SETTING_MAINBAR_QUICKSTART_CLIENT"},
    {42, L"SETTING_MAINBAR_QUICKSTART_MASTER"},
    {45, L"SETTING_MAINBAR_SESSION_CLIENT"},
    {44, L"SETTING_MAINBAR_SESSION_MASTER"},
    {53, L"SETTING_MAINBAR_VIDEO_CLIENT"},
    {52, L"SETTING_MAINBAR_VIDEO_MASTER"},
    {57, L"SETTING_MAINBAR_AUDIO_CLIENT"},
    {56, L"SETTING_MAINBAR_AUDIO_MASTER"},
    {61, L"SETTING_MAINBAR_DESKTOPSHARING_CLIENT"},
    {60, L"SETTING_MAINBAR_DESKTOPSHARING_MASTER"},
    {63, L"SETTING_MAINBAR_CONFERENCE_CLIENT"},
    {62, L"SETTING_MAINBAR_CONFERENCE_MASTER"},
    {73, L"SETTING_MAINBAR_TELCO_CLIENT"},
    {72, L"SETTING_MAINBAR_TELCO_MASTER"},
    {65, L"SETTING_MAINBAR_MONITOR_CLIENT"},
    {64, L"SETTING_MAINBAR_MONITOR_MASTER"},
    {67, L"SETTING_MAINBAR_USERS_CLIENT"},
    {66, L"SETTING_MAINBAR_USERS_MASTER"},
    {69, L"SETTING_MAINBAR_WEBBROWSER_CLIENT"},
    {71, L"SETTING_MAINBAR_WEBBROWSER2_CLIENT"},
    {68, L"SETTING_MAINBAR_WEBBROWSER_MASTER"},
    {70, L"SETTING_MAINBAR_WEBBROWSER2_MASTER"},
    {79, L"SETTING_FILEBOARD_ALLOWDELETE_CLIENT"},
    {78, L"SETTING_FILEBOARD_ALLOWDELETE_MASTER"},
    {77, L"SETTING_FILEBOARD_ALLOWDOWNLOAD_CLIENT"},
    {76, L"SETTING_FILEBOARD_ALLOWDOWNLOAD_MASTER"},
    {75, L"SETTING_FILEBOARD_ALLOWUPLOAD_CLIENT"},
    {74, L"SETTING_FILEBOARD_ALLOWUPLOAD_MASTER"},
    {80, L"SETTING_FILEBOARD_ALLOWCHANGERIGHTS_MASTER"},
    {81, L"SETTING_FILEBOARD_ALLOWCHANGERIGHTS_CLIENT"},
    {82, L"SETTING_GENERAL_CLOSESESSIONAFTERLASTCLIENT"},
    {83, L"SETTING_GENERAL_FADEOUTMAINBARAFTERSESSIONONLINE_MASTER"},
    {84, L"SETTING_GENERAL_FADEOUTMAINBARAFTERSESSIONONLINE_CLIENT"},
    {85, L"SETTING_SESSION_ALLOWSENDINVITATION_MASTER"},
    {86, L"SETTING_SESSION_ALLOWSENDINVITATION_CLIENT"},
    {87, L"SETTING_SESSION_ALLOWSETPASSWORD_MASTER"},
    {88, L"SETTING_SESSION_ALLOWSETPASSWORD_CLIENT"},
    {89, L"SETTING_SESSION_ALLOWLOCK_MASTER"},
    {90, L"SETTING_SESSION_ALLOWLOCK_CLIENT"},
    {91, L"SETTING_SESSION_SHOWCLIENTCOUNT_MASTER"},
    {92, L"SETTING_SESSION_SHOWCLIENTCOUNT_CLIENT"},
    {138, L"SETTING_SESSION_AUTOLOCK"},
    {93, L"SETTING_PORTMAPPER_ALLOWUSAGE_MASTER"},
    {94, L"SETTING_PORTMAPPER_ALLOWUSAGE_CLIENT"},
    {95, L"SETTING_FILETRANSFER_ALLOWUSAGE_MASTER"},
    {96, L"SETTING_FILETRANSFER_ALLOWUSAGE_CLIENT"},
    {99, L"SETTING_VIDEO_ALLOWCHANGERIGHTS_MASTER"},
    {100, L"SETTING_VIDEO_ALLOWCHANGERIGHTS_CLIENT"},
    {104, L"SETTING_VIDEO_SELECTQUALITYALLOWED"},
    {102, L"SETTING_VIDEO_AUTOSHARE_MASTER"},
    {103, L"SETTING_VIDEO_AUTOSHARE_CLIENT"},
    {109, L"SETTING_FUNCTION_NEWSESSION_MASTER"},
    {110, L"SETTING_FUNCTION_NEWSESSION_CLIENT"},
    {111, L"SETTING_FUNCTION_JOINSESSION_MASTER"},
    {112, L"SETTING_FUNCTION_JOINSESSION_CLIENT"},
    {113, L"SETTING_FUNCTION_FILETRANSFER_MASTER"},
    {114, L"SETTING_FUNCTION_FILETRANSFER_CLIENT"},
    {115, L"SETTING_FUNCTION_PORTMAPPER_MASTER"},
    {116, L"SETTING_FUNCTION_PORTMAPPER_CLIENT"},
    {117, L"SETTING_FUNCTION_WHITEBOARD_MASTER"},
    {118, L"SETTING_FUNCTION_WHITEBOARD_CLIENT"},
    {119, L"SETTING_FUNCTION_SENDINVITATION_MASTER"},
    {120, L"SETTING_FUNCTION_SENDINVITATION_CLIENT"},
    {121, L"SETTING_FUNCTION_SYSINFO_MASTER"},
    {122, L"SETTING_FUNCTION_SYSINFO_CLIENT"},
    {123, L"SETTING_FUNCTION_PERFORMANCE_MASTER"},
    {124, L"SETTING_FUNCTION_PERFORMANCE_CLIENT"},
    {125, L"SETTING_FUNCTION_REMOTERESTART_MASTER"},
    {126, L"SETTING_FUNCTION_REMOTERESTART_CLIENT"},
    {127, L"SETTING_FUNCTION_RECORD_MASTER"},
    {128, L"SETTING_FUNCTION_RECORD_CLIENT"},
    {129, L"SETTING_FUNCTION_LOCKSCREEN_MASTER"},
    {130, L"SETTING_FUNCTION_LOCKSCREEN_CLIENT"},
    {131, L"SETTING_FUNCTION_FILTERDESKTOP_MASTER"},
    {132, L"SETTING_FUNCTION_FILTERDESKTOP_CLIENT"},
    {133, L"SETTING_FUNCTION_CHOOSEPRESENTATOR_MASTER"},
    {134, L"SETTING_FUNCTION_CHOOSEPRESENTATOR_CLIENT"},
    {135, L"SETTING_FUNCTION_CHOOSECONTROLLER_MASTER"},
    {136, L"SETTING_FUNCTION_CHOOSECONTROLLER_CLIENT"},
};
// The six allowance rows are counted apart from these, so loadDefaults publishes 147 bytes in all.
// Adding or removing a row here means changing this number too.
static_assert(sizeof(kPublished) / sizeof(kPublished[0]) == 141);

// The allowances of the active role, in publication order, with their bytes.
constexpr PublishedRow kAllowances[] = {
    {41, L"CHAT"}, {101, L"VIDEO"}, {105, L"FILEBOARD"}, {107, L"AUDIO"}, {106, L"WHITEBOARD"}, {108, L"SHOWCURSOR"},
};

// Builds the full setting name for the local role. SETTING_RENAMEALLOWED_ with its suffix flag set
// becomes SETTING_RENAMEALLOWED_MASTER for a master and SETTING_RENAMEALLOWED_CLIENT for anyone
// else, while SETTING_ALWAYSCONFIRM is the same for both.
FMStr<wchar_t> settingName(const BindableRow& row, bool master)
{
    FMStr<wchar_t> name(64);
    name.appendValueOf(row.name);
    if (row.roleSuffix) {
        name.appendValueOf(master ? L"MASTER" : L"CLIENT");
    }
    return name;
}

const wchar_t* roleText(FComSessionPermissionManagerKmo::Role role)
{
    // Decimal text of the role's number; any other number reads as its own.
    return role == FComSessionPermissionManagerKmo::RoleActive ? L"1" : L"0";
}

}  // namespace

// Marks the sharing, control and access keys as belonging to this engine. The value is part of
// those keys, so changing it would make them differ from keys built with the present one.
const FGUID& FComSessionPermissionManagerKmo::FEngineGUID()
{
    static const FGUID guid(0xa438add2, 0x063c, 0x4d3f, 0xaa9d, 0xaf, 0xb7, 0xf0, 0x59, 0x5c, 0xd3);
    return guid;
}

// Gives each flag its own value object and subscribes to it at once, before any value is stored.
// That way m_flagChanges counts the changes made by applyValuesOf as well as those made by other
// holders of the flag, which flagsAsApplied depends on.
FComSessionPermissionManagerKmo::FComSessionPermissionManagerKmo(bool remoteClient) : m_bRemoteClient(remoteClient)
{
    using Self = FComSessionPermissionManagerKmo;
    for (Bindable& value : m_bindables) {
        value = Bindable(new FBindableValue<bool>());
        value->add(new FBindableValue<bool>::ValueChangedDelegate<Self>(this, &Self::Flag_Changed));
    }
}

FComSessionPermissionManagerKmo::~FComSessionPermissionManagerKmo()
{
    using Self = FComSessionPermissionManagerKmo;
    // A setting or a session change arriving now must not reach the flags
    // and the list as they go.
    stopEvents();
    // The flags may outlive the manager in their holders' hands.
    for (Bindable& value : m_bindables) {
        // The subscription is identified by a newly built delegate for the same object and method,
        // so this line has to name the same handler as the constructor. Without the removal, a
        // flag that lives on would call into a destroyed manager.
        value->remove(new FBindableValue<bool>::ValueChangedDelegate<Self>(this, &Self::Flag_Changed));
    }
}

// Only counts. The new value doesn't matter here, because a count that differs from the one the
// last run expected is enough to make the next run store every flag again.
void FComSessionPermissionManagerKmo::Flag_Changed(FBindableValue<bool>*, FBindableValueEventArgs<bool>&)
{
    m_flagChanges.fetch_add(1, std::memory_order_acq_rel);
}

// Only the remote-client mark is handed on. The new manager gets fresh flags from its constructor,
// and the defaults record, role choices and handled participants are not copied here.
FComSessionPermissionManager* FComSessionPermissionManagerKmo::clone() const
{
    return new FComSessionPermissionManagerKmo(m_bRemoteClient);
}

// ---------------------------------------------------------------------------
// Defaults

void FComSessionPermissionManagerKmo::getDefaults(Defaults& defaults) const
{
    // The whole record is copied under the lock, so a caller can't see half of a record that
    // loadDefaults is just replacing.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
    defaults = m_defaults;
}

// Replaces the stored record and then publishes it row by row: first the settings, then the
// allowances of the active role, and last the observable flags that are read from those settings.
void FComSessionPermissionManagerKmo::loadDefaults(const Defaults& defaults)
{
    // A copy first: the caller may hand in our own record.
    const Defaults record = defaults;
    {
        // The lock covers only the assignment and is released before publishing, so the many
        // setting and permission calls below don't run while this function holds it.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
        m_defaults = record;
    }
    for (const PublishedRow& row : kPublished) {
        // A byte counts as a truth value: 0 publishes false and anything else true. If byte 137
        // holds 0, SETTING_DESKTOPSHARING_INITZOOM is published as false.
        setSettingBool(FMStrOf(row.key), 0, record.flags[row.byte] != 0);
    }
    for (const PublishedRow& row : kAllowances) {
        // Only the entries of the active role are written. Those of the passive role are separate
        // keys and keep whatever they held.
        setAllowed(true, row.key, record.flags[row.byte] != 0);
    }
    // Runs once more after the last row, so the flags reflect the complete record and not a state
    // from the middle of the loop.
    applyValues();
}

// ---------------------------------------------------------------------------
// Observable flags

void FComSessionPermissionManagerKmo::applyValues()
{
    // The session is read under the run's lock: a run that waited here never
    // stores flags of a session replaced meanwhile.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> run(m_applyLock);
    const FReference<FComSession> session = ParentSession();
    applyValuesOf(session.get());
}

// Has three outcomes. If nothing relevant has changed it returns at once; if only the participants
// changed, it refreshes what it remembers about them; otherwise it reads every setting in
// kBindables and stores all the flags. Without a session or a local participant the flags keep
// their last values.
void FComSessionPermissionManagerKmo::applyValuesOf(FComSession* session)
{
    // applyValues already holds this lock when it calls here, so the lock has to let the same
    // thread in twice. sessionChanged calls without holding it.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> run(m_applyLock);
    if (!session) {
        return;
    }
    // Every participant update comes here. While the participant map and the
    // own id stay as they were, the local participant is the one the last
    // run found, and its role, the slot table's version and the flags are
    // read without a lock. Version 0 (nobody joined yet) is every new
    // session's, so it never vouches for the same session.
    const uint64_t participants = session->participantsVersion();
    if (m_applied && participants != 0 && m_appliedSession == session && participants == m_appliedParticipants &&
        m_appliedLocal && m_appliedLocal->hasPermission(FComSession::PermissionMaster) == m_appliedMaster &&
        session->slotTableVersion() == m_appliedVersion && flagsAsApplied()) {
        return;
    }
    const FRef<FComSession::Client> local = session->LocalClient();
    // Returns before m_applied or any remembered input is touched, so a later run with a local
    // participant still compares against the last complete one.
    if (!local) {
        return;
    }
    const bool master = local->hasPermission(FComSession::PermissionMaster);
    const int client = session->ClientId();
    // Taken before the reads: a change while they run makes the next run
    // read again.
    const uint64_t version = session->slotTableVersion();
    // Reached when the quick check failed, often merely because someone else joined or left. If
    // the slot table, own id, role and flags are still the same, the settings need not be read
    // again and only the remembered participants version and local participant are renewed below.
    const bool same = m_applied && version == m_appliedVersion && client == m_appliedClient &&
                      master == m_appliedMaster && flagsAsApplied();
    // The same inputs as the last run: what it stored still holds.
    if (!same) {
        // Marked stale until every flag is stored: a handler that throws
        // leaves the next run to read them all again.
        m_applied = false;
        // The count before the stores plus this run's own changes: one from
        // outside meanwhile leaves the count above, and the next run reads.
        uint64_t changes = m_flagChanges.load(std::memory_order_acquire);
        // An example of the count: m_flagChanges stands at 10 and three flags differ, so changes
        // ends at 13, and the three stores raise m_flagChanges to 13 as well. If another holder
        // sets a flag during the loop, the counter reaches 14, flagsAsApplied turns false and the
        // next run stores everything again. This relies on a store raising one change when the
        // value differs and none when it is equal.
        for (const BindableRow& row : kBindables) {
            const bool value = getSettingBool(settingName(row, master), client);
            FBindableValue<bool>& flag = *m_bindables[row.member];
            if (flag.Value() != value) {
                ++changes;
            }
            flag.setValue(value);
        }
        m_appliedChanges = changes;
    }
    // Set only after the loop has finished; together with the values below it forms the complete
    // set of inputs the next run compares with. An input added to the computation has to be
    // remembered here and checked in both comparisons above.
    m_applied = true;
    m_appliedVersion = version;
    m_appliedClient = client;
    m_appliedMaster = master;
    m_appliedSession = session;
    m_appliedParticipants = participants;
    m_appliedLocal = local;
}

bool FComSessionPermissionManagerKmo::flagsAsApplied() const
{
    // A flag set from outside since is put back by the next run.
    return m_flagChanges.load(std::memory_order_acquire) == m_appliedChanges;
}

// ---------------------------------------------------------------------------
// Keys

Key FComSessionPermissionManagerKmo::DefaultActiveKey()
{
    return Key(L"DEFAULTACTIVE", nullptr, 0, 0);
}

// There are just two default entries for parked, since roleText gives 1 for RoleActive and 0 for
// any other role. The muted defaults are split the same way.
Key FComSessionPermissionManagerKmo::DefaultParkedKey(Role role)
{
    return Key_ClientAccessToSession(L"DEFAULTPARKED", roleText(role), 0);
}

Key FComSessionPermissionManagerKmo::DefaultMutedKey(Role role)
{
    return Key_ClientAccessToSession(L"DEFAULTMUTED", roleText(role), 0);
}

// The participant's id is part of the key, so each participant has an entry of its own. The id has
// to be the real one; 0 is not translated to the own id here, which is why readers call ownId
// first.
Key FComSessionPermissionManagerKmo::ActiveKey(int client)
{
    return Key_ClientAccessToSession(L"ACTIVE", L"", client);
}

Key FComSessionPermissionManagerKmo::ParkedKey(int client)
{
    return Key_ClientAccessToSession(L"PARKED", L"", client);
}

Key FComSessionPermissionManagerKmo::MutedKey(int client)
{
    return Key_ClientAccessToSession(L"MUTED", L"", client);
}

// Each feature has two separate entries, one for active and one for passive participants. CHAT
// with active set gives the parts CHAT and ACTIVE, and writing that entry leaves CHAT with PASSIVE
// as it was.
Key FComSessionPermissionManagerKmo::FeatureKey(const wchar_t* feature, bool active)
{
    return Key(feature, active ? L"ACTIVE" : L"PASSIVE", 0, 0);
}

// Sharing and access are built as everyone's access to one client, control as one client's access
// to the session. Setters and readers have to keep using the same form, or they would look at
// different entries.
Key FComSessionPermissionManagerKmo::ShareDesktopKey(int client)
{
    return Key_EveryoneAccessToClient(FEngineGUID(), L"SHAREDESKTOP", client);
}

Key FComSessionPermissionManagerKmo::ControlKey(int client)
{
    return Key_ClientAccessToSession(FEngineGUID(), L"CONTROL", client);
}

Key FComSessionPermissionManagerKmo::AccessKey(int client)
{
    return Key_EveryoneAccessToClient(FEngineGUID(), L"ACCESS", client);
}

// ---------------------------------------------------------------------------
// Feature allowances and defaults

int FComSessionPermissionManagerKmo::ownId(int client) const
{
    if (client != 0) {
        return client;
    }
    const FReference<FComSession> session = ParentSession();
    return session ? session->ClientId() : 0;
}

// Hands back the translated id even when no such participant is found, so callers have to test the
// returned reference and not the id.
FRef<FComSession::Client> FComSessionPermissionManagerKmo::participant(int client, int& id) const
{
    id = ownId(client);
    const FReference<FComSession> session = ParentSession();
    return session ? session->getClient(id) : FRef<FComSession::Client>();
}

void FComSessionPermissionManagerKmo::setAllowed(bool active, const wchar_t* feature, bool allowed)
{
    setAccepted(FeatureKey(feature, active), allowed);
}

bool FComSessionPermissionManagerKmo::isAllowed(bool active, const wchar_t* feature) const
{
    return getAccepted(FeatureKey(feature, active));
}

// An absent participant is allowed nothing and a master everything, whatever the entries say. For
// anyone else the current role picks the entry: a passive client asking for CHAT is answered from
// the PASSIVE entry alone.
bool FComSessionPermissionManagerKmo::clientAllowed(int client, const wchar_t* feature) const
{
    int id = 0;
    const FRef<FComSession::Client> found = participant(client, id);
    if (!found) {
        return false;
    }
    if (found->hasPermission(FComSession::PermissionMaster)) {
        return true;
    }
    return isAllowed(Active(id), feature);
}

void FComSessionPermissionManagerKmo::DefaultActive(bool flag)
{
    setAccepted(DefaultActiveKey(), flag);
}

bool FComSessionPermissionManagerKmo::DefaultActive() const
{
    return getAccepted(DefaultActiveKey());
}

bool FComSessionPermissionManagerKmo::DefaultParked(Role role) const
{
    return getAccepted(DefaultParkedKey(role));
}

bool FComSessionPermissionManagerKmo::DefaultMuted(Role role) const
{
    return getAccepted(DefaultMutedKey(role));
}

// ---------------------------------------------------------------------------
// Roles

FRef<FComSession::Client> FComSessionPermissionManagerKmo::localMaster() const
{
    const FReference<FComSession> session = ParentSession();
    FRef<FComSession::Client> local = session ? session->LocalClient() : FRef<FComSession::Client>();
    return local && local->hasPermission(FComSession::PermissionMaster) ? local : FRef<FComSession::Client>();
}

void FComSessionPermissionManagerKmo::DefaultParked(Role role, bool flag)
{
    if (localMaster()) {
        setAccepted(DefaultParkedKey(role), flag);
    }
}

void FComSessionPermissionManagerKmo::DefaultMuted(Role role, bool flag)
{
    if (localMaster()) {
        setAccepted(DefaultMutedKey(role), flag);
    }
}

// Moves a participant between active and passive, and is ignored unless the local participant is a
// master. The choice is recorded before the permission is written, so that onClientJoined, which
// may be writing the default for the same participant, notices the move and writes it again. Pass
// a real id, as 0 is not translated here.
void FComSessionPermissionManagerKmo::Active(int client, bool flag)
{
    const FRef<FComSession::Client> local = localMaster();
    if (!local) {
        return;
    }
    // A master can't make itself passive: with own id 3, a call for client 3 with false still
    // stores true.
    const bool active = flag || client == local->ClientId();
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
        const auto at = std::find_if(m_chosen.begin(), m_chosen.end(),
                                     [client](const Choice& c) { return c.client == client; });
        // The reference points into the vector and stays valid only until the next insertion, so
        // it may be used only while the lock is held.
        Choice& choice = at != m_chosen.end() ? *at : m_chosen.emplace_back(Choice{client, active, 0});
        choice.active = active;
        // Counts every move, even one that repeats the same value. The first move gives 1, so
        // onClientJoined can start from 0 as the mark for nothing written yet.
        ++choice.count;
    }
    setAccepted(ActiveKey(client), active);
}

// Fills the two outputs only when a move was recorded; on false they keep what the caller put in
// them.
bool FComSessionPermissionManagerKmo::chosenRole(int client, bool& active, uint64_t& count) const
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
    for (const Choice& c : m_chosen) {
        if (c.client == client) {
            active = c.active;
            count = c.count;
            return true;
        }
    }
    return false;
}

// A participant counts as handled once a master here has moved it or once it is on the list filled
// by joins and session changes. chosenRole takes and releases the lock itself before it is taken
// again for the list.
bool FComSessionPermissionManagerKmo::isHandled(int client) const
{
    bool active = false;
    uint64_t count = 0;
    if (chosenRole(client, active, count)) {
        return true;
    }
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
    return std::find(m_handled.begin(), m_handled.end(), client) != m_handled.end();
}

bool FComSessionPermissionManagerKmo::Active(int client) const
{
    const int id = ownId(client);
    const bool listed = isHandled(id);
    int known = 0;
    const FRef<FComSession::Client> found = participant(id, known);
    if (!found) {
        return false;
    }
    if (found->hasPermission(FComSession::PermissionMaster)) {
        return true;
    }
    // The session can already show a participant whose join hasn't been processed, so its own
    // entry may not be written yet. Until it is listed the default answers instead: with the
    // default set to active, a new client 5 reads as active straight away.
    if (!listed) {
        return DefaultActive();
    }
    return getAcceptedOrActive(ActiveKey(id));
}

// Shared by the parked and muted setters. When audio controls are external, the target also has to
// be present and have audio controls of its own; otherwise the call is dropped without a result
// the caller could see.
void FComSessionPermissionManagerKmo::setRoleFlag(int client, const PermissionKey& key, bool flag)
{
    const FReference<FComSession> session = ParentSession();
    if (!session || !localMaster()) {
        return;
    }
    if (session->AudioControlsExternal()) {
        const FRef<FComSession::Client> target = session->getClient(client);
        if (!target || !target->AudioControls()) {
            return;
        }
    }
    setAccepted(key, flag);
}

bool FComSessionPermissionManagerKmo::roleAllows(int client, const PermissionKey& key) const
{
    int id = 0;
    const FRef<FComSession::Client> found = participant(client, id);
    if (!found) {
        return false;
    }
    const FReference<FComSession> session = ParentSession();
    // Mirrors the condition in setRoleFlag: a participant without audio controls reads as false
    // here even if its entry was accepted earlier.
    if (session && session->AudioControlsExternal() && !found->AudioControls()) {
        return false;
    }
    return getAcceptedOrActive(key);
}

void FComSessionPermissionManagerKmo::Parked(int client, bool flag)
{
    setRoleFlag(client, ParkedKey(client), flag);
}

void FComSessionPermissionManagerKmo::Muted(int client, bool flag)
{
    setRoleFlag(client, MutedKey(client), flag);
}

bool FComSessionPermissionManagerKmo::Parked(int client) const
{
    // The id is translated before the key is built. With own id 4, a query for 0 has to read the
    // entry of client 4, while ParkedKey(0) would name a different one.
    const int id = ownId(client);
    return roleAllows(id, ParkedKey(id));
}

bool FComSessionPermissionManagerKmo::Muted(int client) const
{
    const int id = ownId(client);
    return roleAllows(id, MutedKey(id));
}

// ---------------------------------------------------------------------------
// Desktop-sharing marks

void FComSessionPermissionManagerKmo::setSharing(int client)
{
    const FReference<FComSession> session = ParentSession();
    if (!session || !session->LocalClient()) {
        return;
    }
    const FComSession::ClientList clients = session->Clients();
    FRef<FComSession::Client> sharer;
    for (long i = 0; i < clients.getCount(); ++i) {
        const FRef<FComSession::Client>& p = clients[i];
        const int id = p->ClientId();
        if (id == client) {
            sharer = p;
            continue;
        }
        const Key key = ShareDesktopKey(id);
        // Entries with neither a mark nor a pending request are left alone, which avoids needless
        // writes. Otherwise all three states are cleared, since getAcceptedOrActive doesn't tell
        // which of the first two was set and a request left pending could still be answered later.
        if (getAcceptedOrActive(key) || getRequested(key)) {
            setInactive(key);
            setAccepted(key, false);
            cancelRequest(key);
        }
    }
    if (!sharer) {
        return;
    }
    const Key key = ShareDesktopKey(client);
    if (getAcceptedOrActive(key)) {
        return;
    }
    // The role of the participant who is to share decides which flag applies, not the role of the
    // one calling.
    const Bindable noConfirmation = sharer->hasPermission(FComSession::PermissionMaster)
                                        ? bindableDesktopSharing_NoConfirmation_FromMaster()
                                        : bindableDesktopSharing_NoConfirmation_FromClient();
    if (noConfirmation->Value()) {
        setAccepted(key, true);
    } else {
        // Leaves the participant in the requested state: isSharing then returns false with
        // requested set until the request is accepted.
        request(key);
    }
}

// Follows the pattern of setSharing but without any confirmation. With clients 1, 2 and 3, a call
// for 2 clears the control marks of 1 and 3 and accepts that of 2 if it isn't set already. An id
// that matches nobody only clears.
void FComSessionPermissionManagerKmo::setControlling(int client)
{
    const FReference<FComSession> session = ParentSession();
    if (!session || !session->LocalClient()) {
        return;
    }
    const FComSession::ClientList clients = session->Clients();
    bool found = false;
    for (long i = 0; i < clients.getCount(); ++i) {
        const int id = clients[i]->ClientId();
        if (id == client) {
            found = true;
            continue;
        }
        const Key key = ControlKey(id);
        setInactive(key);
        setAccepted(key, false);
    }
    if (found && !getAcceptedOrActive(ControlKey(client))) {
        setAccepted(ControlKey(client), true);
    }
}

// The result and requested are never both true: an accepted or active mark returns before the
// request is looked at, and an absent participant gives false for both.
bool FComSessionPermissionManagerKmo::isSharing(int client, bool& requested) const
{
    requested = false;
    int id = 0;
    if (!participant(client, id)) {
        return false;
    }
    const Key key = ShareDesktopKey(id);
    if (getAcceptedOrActive(key)) {
        return true;
    }
    requested = getRequested(key);
    return false;
}

bool FComSessionPermissionManagerKmo::isControlled(int client, bool& requested) const
{
    requested = false;
    int id = 0;
    if (!participant(client, id)) {
        return false;
    }
    const Key key = AccessKey(id);
    bool sharingRequested = false;
    // Access alone is not enough, as a desktop can be controlled only while it is shared.
    // sharingRequested is dropped on purpose, because requested has to report a pending access
    // request and not a pending share.
    if (getAcceptedOrActive(key) && isSharing(id, sharingRequested)) {
        return true;
    }
    requested = getRequested(key);
    return false;
}

// Holding the control mark isn't sufficient: at least one other participant has to be controlled
// or have an access request pending. If client 2 holds the mark and nobody else is in either
// state, the answer is false.
bool FComSessionPermissionManagerKmo::isController(int client) const
{
    int id = 0;
    if (!participant(client, id) || !getAcceptedOrActive(ControlKey(id))) {
        return false;
    }
    const FReference<FComSession> session = ParentSession();
    if (!session) {
        return false;
    }
    const FComSession::ClientList clients = session->Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        const int other = clients[i]->ClientId();
        if (other == id) {
            continue;
        }
        bool requested = false;
        if (isControlled(other, requested) || requested) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Notifications

void FComSessionPermissionManagerKmo::onClientJoined(int client)
{
    bool active = false;
    uint64_t count = 0;
    // The session lists a participant before its join reaches here: a master
    // may have moved it already, and the default must not undo that.
    const FRef<FComSession::Client> local = localMaster();
    if (local && DefaultActive() && !chosenRole(client, active, count)) {
        setAccepted(ActiveKey(client), true);
        // A move made while the default went out is written again after it,
        // until no newer one came meanwhile: the last write is the move's.
        uint64_t written = 0;
        // Suppose a move with count 1 is found: its value is written and written becomes 1. If a
        // second move arrives during that write, the count reads 2 and the loop writes again; once
        // the count is still 2 after that, it ends. ManagerLock is not held during the writes,
        // which is why the count has to be checked again.
        while (chosenRole(client, active, count) && count != written) {
            setAccepted(ActiveKey(client), active);
            written = count;
        }
    }
    // Listing comes after the default has been written. Until a participant is listed, Active
    // answers from the default and doesn't depend on an entry that may not exist yet.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
    // Listed once: a repeated join adds nothing anyone reads.
    if (std::find(m_handled.begin(), m_handled.end(), client) == m_handled.end()) {
        m_handled.push_back(client);
    }
}

void FComSessionPermissionManagerKmo::onSettingChanged(SettingsArgs& args)
{
    // The flags are brought up to date before the base class handles the change, so whatever runs
    // from there already finds the new values.
    applyValues();
    FComSessionPermissionManager::onSettingChanged(args);
}

void FComSessionPermissionManagerKmo::onSessionChanged()
{
    const FReference<FComSession> session = ParentSession();
    // A missing session is passed on as null: no participants are listed and the flags stay as
    // they are, but the base class is still notified.
    sessionChanged(session.get());
}

void FComSessionPermissionManagerKmo::onClientUpdated(FComSession& session)
{
    // Every participant's update comes here, raised by the parent, which
    // this manager's own count keeps alive until the raise is over: no
    // counted copy of it is taken.
    sessionChanged(&session);
}

void FComSessionPermissionManagerKmo::sessionChanged(FComSession* session)
{
    // Every participant's update comes here: the list is read again only
    // when someone joined or left since.
    const uint64_t version = session ? session->participantsVersion() : 0;
    if (session && version != m_handledVersion.load(std::memory_order_acquire)) {
        const FComSession::ClientList clients = session->Clients();
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(ManagerLock());
        // This pass only adds ids. Those of participants who have left stay on the list, and the
        // search keeps an id from being entered twice.
        for (long i = 0; i < clients.getCount(); ++i) {
            const int id = clients[i]->ClientId();
            if (std::find(m_handled.begin(), m_handled.end(), id) == m_handled.end()) {
                m_handled.push_back(id);
            }
        }
        m_handledVersion.store(version, std::memory_order_release);
    }
    // ManagerLock was released at the end of the block above, so the flag handlers that may run
    // from here are not called with this function still holding it.
    applyValuesOf(session);
    FComSessionPermissionManager::onSessionChanged();
}

// The reply itself isn't used. It only serves as an occasion to compare the session's current id,
// role and settings with those of the last run.
void FComSessionPermissionManagerKmo::onLoginReply(FComSessionUserLoginReplyArg&)
{
    applyValues();
}

}  // namespace FSpace
