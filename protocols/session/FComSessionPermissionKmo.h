#pragma once

// The product's permission policy of a session: the concrete permission
// manager every client session binds. Beside the base's state operations it
//  - publishes a session profile's 148 default flags as session settings and
//    feature allowances (loadDefaults, getDefaults);
//  - keeps 39 observable flags that follow those settings as they apply to
//    the local participant's role, master or not (applyValues);
//  - decides roles (active, passive, parked, muted), feature allowances and
//    who shares and who controls a desktop, all as permission states in the
//    session's replicated state map.
//
// Every role, allowance and mark is a state of the map, so each
// participant's policy answers alike. Only a master changes roles; nothing
// checks the master in setSharing and setControlling, since any participant
// can write the same keys through the slot protocol anyway: the sharer's
// consent is its own answer to the request.
//
// Threads: any. The manager's lock guards the list of handled clients and is
// never held around a call to the session or the state map. Runs of
// applyValues are serialised by the policy's own recursive lock, under which
// the bindables' handlers run (see m_applyLock). Accessors take no lock; the
// flags they hand out are atomic and may be read on any thread.

#include <atomic>
#include <vector>

#include "FComSession.h"
#include "FComSessionPermissionManager.h"
#include "FTypeProperty.h"

namespace FSpace {

class FComSessionPermissionManagerKmo : public FComSessionPermissionManager {
public:
    // The session defaults as one record of 148 flags, one byte each (0 or 1).
    struct Defaults {
        static constexpr int Count = 148;
        unsigned char flags[Count] = {};
    };

    // User kinds; the number, as decimal text, names the permission of the
    // default-parked and default-muted keys.
    enum Role : int { RolePassive = 0, RoleActive = 1 };

    using Bindable = FRef<FBindableValue<bool>>;
    static constexpr int BindableCount = 39;

    // The service GUID of the desktop-sharing engine, the object of the
    // sharing, control and access keys. A function-local constant, so that
    // no static initialisation elsewhere can see it unset.
    static const FGUID& FEngineGUID();

    explicit FComSessionPermissionManagerKmo(bool remoteClient);
    ~FComSessionPermissionManagerKmo() override;
    FComSessionPermissionManagerKmo(const FComSessionPermissionManagerKmo&) = delete;
    FComSessionPermissionManagerKmo& operator=(const FComSessionPermissionManagerKmo&) = delete;

    // A new, unbound policy with the same remote-client flag and nothing
    // else: no handled clients, no defaults, every flag false.
    FComSessionPermissionManager* clone() const override;
    bool RemoteClient() const { return m_bRemoteClient; }

    // Defaults -----------------------------------------------------------------
    // A copy of the stored record (148 zero bytes before the first load).
    void getDefaults(Defaults& defaults) const;
    // Stores the record, publishes 141 flags as session-wide settings and six
    // as allowances of the active role, then runs applyValues. A write made
    // while the session is not in session is lost without notice.
    void loadDefaults(const Defaults& defaults);

    // Observable flags ----------------------------------------------------------
    // Recomputes all 39 flags from the settings for the local participant's
    // role; raises one event per changed flag, in a fixed order. Without a
    // bound session or a local client it changes nothing.
    void applyValues();

    Bindable bindableDesktopSharing_AllowZoom() const { return m_bindables[0]; }
    Bindable bindableDesktopSharing_AllowRemoteColormode() const { return m_bindables[1]; }
    Bindable bindableDesktopSharing_AllowRemoteRecording() const { return m_bindables[2]; }
    Bindable bindableDesktopSharing_AllowMyRecording() const { return m_bindables[3]; }
    Bindable bindableDesktopSharing_AutoShare_FirstClient() const { return m_bindables[4]; }
    Bindable bindableDesktopSharing_AutoShare_Master() const { return m_bindables[5]; }
    Bindable bindableDesktopSharing_NoConfirmation_FromClient() const { return m_bindables[6]; }
    Bindable bindableDesktopSharing_NoConfirmation_FromMaster() const { return m_bindables[7]; }
    Bindable bindableDesktopSharing_AutoControl_All() const { return m_bindables[8]; }
    Bindable bindableDesktopSharing_AutoControl_Master() const { return m_bindables[9]; }
    Bindable bindableDesktopSharing_Control_NoConfirmation_FromClient() const { return m_bindables[10]; }
    Bindable bindableDesktopSharing_Control_NoConfirmation_FromMaster() const { return m_bindables[11]; }
    Bindable bindableDesktopSharing_InitZoom() const { return m_bindables[12]; }
    Bindable bindableDesktopSharing_ResetClipboard() const { return m_bindables[13]; }
    Bindable bindableDesktopSharing_WindowFramesEnabled() const { return m_bindables[14]; }
    Bindable bindableDesktopSharing_WindowLogEnabled() const { return m_bindables[15]; }
    Bindable bindableAlwaysConfirm() const { return m_bindables[16]; }
    Bindable bindableRenameAllowed() const { return m_bindables[17]; }
    Bindable bindableMainBar_Quickstart() const { return m_bindables[18]; }
    Bindable bindableMainBar_Session() const { return m_bindables[19]; }
    Bindable bindableMainBar_Chat() const { return m_bindables[20]; }
    Bindable bindableMainBar_Fileboard() const { return m_bindables[21]; }
    Bindable bindableMainBar_Video() const { return m_bindables[22]; }
    Bindable bindableMainBar_MyVideo() const { return m_bindables[23]; }
    Bindable bindableMainBar_Audio() const { return m_bindables[24]; }
    Bindable bindableMainBar_Information() const { return m_bindables[25]; }
    Bindable bindableMainBar_Desktopsharing() const { return m_bindables[26]; }
    Bindable bindableMainBar_Conference() const { return m_bindables[27]; }
    Bindable bindableMainBar_Monitor() const { return m_bindables[28]; }
    Bindable bindableMainBar_Users() const { return m_bindables[29]; }
    Bindable bindableMainBar_Telco() const { return m_bindables[30]; }
    Bindable bindableClientHasChat() const { return m_bindables[31]; }
    Bindable bindableClientHasFileboard() const { return m_bindables[32]; }
    Bindable bindableClientHasAudio() const { return m_bindables[33]; }
    Bindable bindableClientHasVideo() const { return m_bindables[34]; }
    Bindable bindableVideo_AutoShare() const { return m_bindables[35]; }
    Bindable bindableFunction_Record() const { return m_bindables[36]; }
    Bindable bindableFunction_ChoosePresentator() const { return m_bindables[37]; }
    Bindable bindableFunction_ChooseController() const { return m_bindables[38]; }

    // Feature allowances and defaults (no master check) -------------------------
    void setAllowed(bool active, const wchar_t* feature, bool allowed);
    bool isAllowed(bool active, const wchar_t* feature) const;
    void ChatAllowed(bool active, bool allowed) { setAllowed(active, L"CHAT", allowed); }
    void VideoAllowed(bool active, bool allowed) { setAllowed(active, L"VIDEO", allowed); }
    void FileboardAllowed(bool active, bool allowed) { setAllowed(active, L"FILEBOARD", allowed); }
    void AudioAllowed(bool active, bool allowed) { setAllowed(active, L"AUDIO", allowed); }
    void WhiteboardAllowed(bool active, bool allowed) { setAllowed(active, L"WHITEBOARD", allowed); }
    void ShowcursorAllowed(bool active, bool allowed) { setAllowed(active, L"SHOWCURSOR", allowed); }
    bool ChatAllowed(bool active) const { return isAllowed(active, L"CHAT"); }
    bool VideoAllowed(bool active) const { return isAllowed(active, L"VIDEO"); }
    bool FileboardAllowed(bool active) const { return isAllowed(active, L"FILEBOARD"); }
    bool AudioAllowed(bool active) const { return isAllowed(active, L"AUDIO"); }
    bool WhiteboardAllowed(bool active) const { return isAllowed(active, L"WHITEBOARD"); }
    bool ShowcursorAllowed(bool active) const { return isAllowed(active, L"SHOWCURSOR"); }
    // For one participant (0: the local one): false when absent, true for a
    // master, else the allowance of its kind.
    bool ChatAllowed(int client) const { return clientAllowed(client, L"CHAT"); }
    bool VideoAllowed(int client) const { return clientAllowed(client, L"VIDEO"); }
    bool FileboardAllowed(int client) const { return clientAllowed(client, L"FILEBOARD"); }
    bool AudioAllowed(int client) const { return clientAllowed(client, L"AUDIO"); }
    bool WhiteboardAllowed(int client) const { return clientAllowed(client, L"WHITEBOARD"); }
    bool ShowcursorAllowed(int client) const { return clientAllowed(client, L"SHOWCURSOR"); }
    void DefaultActive(bool flag);
    bool DefaultActive() const;
    bool DefaultParked(Role role) const;
    bool DefaultMuted(Role role) const;

    // Roles ------------------------------------------------------------------------
    // Setters act only where the local participant is a master; they use the
    // id as given (0 is client 0). Getters take 0 for the local participant.
    void DefaultParked(Role role, bool flag);
    void DefaultMuted(Role role, bool flag);
    // A master cannot make itself passive: its own key stays accepted. The
    // move outlasts the default of the participant's join, which may reach
    // the policy after the session listed it.
    void Active(int client, bool flag);
    // A participant neither handled nor moved by a master here yet counts
    // as DefaultActive().
    bool Active(int client) const;
    // With external audio, only for a target that has audio controls.
    void Parked(int client, bool flag);
    void Muted(int client, bool flag);
    bool Parked(int client) const;
    bool Muted(int client) const;

    // Desktop-sharing marks ----------------------------------------------------------
    // Withdraws every other participant's sharing mark; then marks client at
    // once or asks it first, as the no-confirmation flag of its role says. An
    // absent client: the marks are withdrawn and nobody is marked.
    void setSharing(int client);
    // Withdraws every other participant's control mark and marks client.
    void setControlling(int client);
    // requested is cleared first, then reports a pending request when false.
    bool isSharing(int client, bool& requested) const;
    bool isControlled(int client, bool& requested) const;
    bool isController(int client) const;

    // The keys, as the state map holds them.
    static PermissionKey DefaultActiveKey();
    static PermissionKey DefaultParkedKey(Role role);
    static PermissionKey DefaultMutedKey(Role role);
    static PermissionKey ActiveKey(int client);
    static PermissionKey ParkedKey(int client);
    static PermissionKey MutedKey(int client);
    static PermissionKey FeatureKey(const wchar_t* feature, bool active);
    static PermissionKey ShareDesktopKey(int client);
    static PermissionKey ControlKey(int client);
    static PermissionKey AccessKey(int client);

protected:
    void onClientJoined(int client) override;
    void onSettingChanged(SettingsArgs& args) override;
    void onSessionChanged() override;
    void onClientUpdated(FComSession& session) override;
    void onLoginReply(FComSessionUserLoginReplyArg& reply) override;

private:
    // 0 stands for the local participant: its id, or 0 while unbound.
    int ownId(int client) const;
    bool clientAllowed(int client, const wchar_t* feature) const;
    bool isHandled(int client) const;
    bool roleAllows(int client, const PermissionKey& key) const;
    // The local participant when it holds the master permission, else empty.
    FRef<FComSession::Client> localMaster() const;
    // The participant of client (0: the local one), with the id it stands
    // for; empty while unbound or when the session has none.
    FRef<FComSession::Client> participant(int client, int& id) const;
    void setRoleFlag(int client, const PermissionKey& key, bool flag);
    // The role a master here last gave client, and how many it gave; false
    // when it gave none.
    bool chosenRole(int client, bool& active, uint64_t& count) const;

    const bool m_bRemoteClient;
    // Ids of the participants the policy has seen; only appended to. Guarded
    // by the manager's lock.
    std::vector<int> m_handled;
    // The session's participantsVersion when m_handled was last completed.
    std::atomic<uint64_t> m_handledVersion{UINT64_MAX};
    // Roles a master here gave, one entry per participant, whose join
    // default they override. Guarded by the manager's lock.
    struct Choice {
        int client;
        bool active;
        uint64_t count;
    };
    std::vector<Choice> m_chosen;
    // Written by loadDefaults only; read by getDefaults. Guarded by the
    // manager's lock, so that a copy never shows half a record.
    Defaults m_defaults;
    // Serialises runs of applyValues, so that a run reading older settings
    // cannot store after one reading newer ones. The bindables' handlers run
    // under it: a handler must not wait for another thread that changes
    // settings (that thread's run waits here).
    FThreadLock_T<pthread_mutex_t> m_applyLock;
    // Every flag still holds what the last run stored; under m_applyLock.
    bool flagsAsApplied() const;
    // Changes of the flags, counted by a handler on each (a flag changes
    // only through setValue, which raises): with the count the last run left,
    // no flag has changed since, and the check reads one counter instead of
    // every flag.
    std::atomic<uint64_t> m_flagChanges{0};
    uint64_t m_appliedChanges = 0;  // under m_applyLock
    void Flag_Changed(FBindableValue<bool>* flag, FBindableValueEventArgs<bool>& args);
    // What the last run read from, guarded by m_applyLock: with the same
    // slot table version, own id and role a new run would store the same
    // flags, so it reads nothing (every participant update starts one).
    bool m_applied = false;
    uint64_t m_appliedVersion = 0;
    int m_appliedClient = 0;
    bool m_appliedMaster = false;
    // The session, its participantsVersion and the local participant the
    // last run found: with the same session and version, LocalClient and
    // ClientId would answer alike. Compared only, never called through.
    const FComSession* m_appliedSession = nullptr;
    uint64_t m_appliedParticipants = 0;
    FRef<FComSession::Client> m_appliedLocal;
    // The caller holds the session (or raises its event) for the run.
    void applyValuesOf(FComSession* session);
    // onSessionChanged's work on the parent session, which the caller holds.
    void sessionChanged(FComSession* session);
    // In declared order; released in reverse.
    Bindable m_bindables[BindableCount];
};

}  // namespace FSpace
