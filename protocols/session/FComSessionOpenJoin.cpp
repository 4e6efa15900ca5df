// Opening, joining, leaving and closing a session; the session password;
// the server's session notifications and its replies to leave, close and
// the password change.

#include <string>

#include "FComSession.h"
#include "FComSessionRecordSend.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

// The packager state that open, join, leave and close ask for first. In another state they return
// false before they change anything in the session.
constexpr int PackagerConnected = 4;

// A null pointer for an empty text, as the hooks take it.
const wchar_t* orNullText(const FGStr<wchar_t>& text)
{
    // After this an empty text and a missing one look the same. repeatJoin therefore does not use
    // it for the participant, where null and empty mean different things to join.
    return text.isEmpty() ? nullptr : text.c_str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

bool FComSession::open(const wchar_t* version, const wchar_t* clientVersion, int maxClients, const wchar_t* password,
                       const wchar_t* logonUsername, const wchar_t* logonPassword, int desiredSessionId,
                       const wchar_t* username, const wchar_t* lockKey, const wchar_t* reservation)
{
    if (m_refPackager->State() != PackagerConnected) {
        return false;
    }
    FRef<FEncByteStream> encoder, decoder;
    {
        Guard guard(*this);
        // Tested under the lock, but open does not move the state itself: the session is still
        // offline when the request goes out, and join is what turns it to joining.
        if (m_eState != StateOffline) {
            return false;
        }
        auto* fresh = new FEncCryptAesEncStream(false, true);
        FRef<FEncByteStream> stream(fresh);
        // The new encrypting stream supplies the key, and the decrypting stream is built from the
        // same bytes, so the two fit each other. The key is kept even when encryption between
        // clients is off; then the local encoder stays null and the tunnel is left alone.
        m_binSessionKey = fresh->Key();
        if (m_bClient2ClientEncryption.load()) {
            m_refEncStream = stream;
            m_refDecStream = FRef<FEncByteStream>(
                new FEncCryptAesDecStream(false, m_binSessionKey.Data(), m_binSessionKey.Size(), nullptr));
            encoder = m_refEncStream;
            decoder = m_refDecStream;
        }
    }
    // The tunnel locks itself: handed over once the session lock is free.
    if (encoder) {
        m_refTunnel->setEncryptor(encoder, decoder);
    }

    Structs::SessionOpen record;
    record.strVersion = FGStr<wchar_t>(version);
    record.strClientVersion = FGStr<wchar_t>(clientVersion);
    record.iMaxClients = maxClients;
    record.strSessionPassword = FGStr<wchar_t>(password);
    record.bIsRemoteEdition = IsRESession();
    record.guidREService = REClientGUID();
    record.strLogonUsername = FGStr<wchar_t>(logonUsername);
    record.strLogonPassword = FGStr<wchar_t>(logonPassword);
    record.iDesiredSessionId = desiredSessionId;
    record.iEncryptionType = 1;
    record.strLockKey = FGStr<wchar_t>(lockKey);
    record.strReservation = FGStr<wchar_t>(reservation);

    {
        Guard guard(*this);
        // A reservation text starting with x or X also becomes the participant text: "x12" is
        // stored, "12" leaves the old one. The null test must come first; an empty text is
        // harmless, as its first character is the closing zero.
        if (reservation != nullptr && (reservation[0] == L'x' || reservation[0] == L'X')) {
            m_strParticipant = FGStr<wchar_t>(reservation);
        }
        m_strPassword = FGStr<wchar_t>(password);
        // The password given at opening is the starting point for later changes: confirmed and
        // current are equal and nothing is pending. setPassword falls back to this value when its
        // first change fails.
        m_strConfirmedPassword = m_strPassword;
        m_lstPendingPasswords = FList<PendingPassword>();
        m_strClientVersion = FGStr<wchar_t>(clientVersion);
        m_strProtocolVersion = FGStr<wchar_t>(version);
        // Kept so that the short join and repeatJoin can run later without being given these
        // values again.
        m_strJoinPassword = FGStr<wchar_t>(password);
        m_strJoinUsername = FGStr<wchar_t>(username);
        m_strJoinVersion = FGStr<wchar_t>(version);
        m_strJoinClientVersion = FGStr<wchar_t>(clientVersion);
    }
    const bool sent = sendRecord(*this, record);
    m_bCreator.store(true);
    return sent;
}

// Moves an offline session to joining, sends the request and goes back to offline if it could not
// be sent. True means the request went out; the session turns online later, when notification 4
// arrives.
bool FComSession::join(int sessionId, const wchar_t* version, const wchar_t* clientVersion, const wchar_t* username,
                       const wchar_t* password, bool omitOptionalUpdate, bool joinAsMaster, const wchar_t* participant)
{
    if (m_refPackager->State() != PackagerConnected) {
        return false;
    }
    bool entered = false;
    FGStr<wchar_t> publicKey;
    {
        Guard guard(*this);
        // Three cases: offline enters joining and is announced below; joining goes on without a
        // second announcement, which lets repeatJoin send again; every other state refuses.
        if (m_eState == StateOffline) {
            m_ePrevState = StateOffline;
            m_eState = StateJoining;
            entered = true;
        } else if (m_eState != StateJoining) {
            return false;
        }
        publicKey.appendHexOf(m_binPublicKey.Data(), m_binPublicKey.Size());
    }
    // Announced after the lock is released, so that a listener can call back into the session.
    if (entered) {
        notifyStateChange(StateJoining);
    }

    Structs::SessionConnect record;
    record.iSessionId = sessionId;
    record.strSessionPassword = FGStr<wchar_t>(password);
    record.strSessionUsername = FGStr<wchar_t>(username);
    record.strVersion = FGStr<wchar_t>(version);
    record.strClientVersion = FGStr<wchar_t>(clientVersion);
    record.bOmitOptionalUpdate = omitOptionalUpdate;
    record.strRSAPK = publicKey;
    record.bJoinAsMaster = joinAsMaster;
    record.iCodecOpusFrameSize = m_oSettings.iOpusFrameSize;
    record.iCodecG722FrameSize = m_oSettings.iG722FrameSize;
    {
        // The arguments may be the session's own texts: copied before any
        // member is replaced.
        const FGStr<wchar_t> newVersion(version), newClientVersion(clientVersion), newUsername(username),
            newPassword(password);
        Guard guard(*this);
        // A null participant means the stored one is used. Any other text, an empty one included,
        // is sent and replaces the stored one below.
        record.strParticipant = participant != nullptr ? FGStr<wchar_t>(participant) : m_strParticipant;
        record.strCountryID = m_strSettingsText;
        m_strClientVersion = newClientVersion;
        m_strProtocolVersion = newVersion;
        // repeatJoin reads this id and not m_iSessionId, which is set back to zero when a send
        // fails.
        m_iJoinSessionId = sessionId;
        m_strJoinUsername = newUsername;
        m_strJoinPassword = newPassword;
        m_strJoinVersion = newVersion;
        m_strJoinClientVersion = newClientVersion;
        if (participant != nullptr) {
            m_strParticipant = record.strParticipant.Value();
        }
    }

    FMStr<wchar_t> text;
    // A failed conversion leaves the text empty. The length test below then counts it as not sent,
    // so both kinds of failure share one way back.
    if (!FEncXmlTools<wchar_t>::serializeStructure(record, text, true)) {
        text = FMStr<wchar_t>();
    }
    {
        Guard guard(*this);
        // Set before the send, because the server's reply can be handled on another thread while
        // sendMessage is still running.
        m_iSessionId = sessionId;
    }
    const bool sent = text.length() > 0 && sendMessage(text) > 0;
    if (!sent) {
        StateType old;
        {
            Guard guard(*this);
            m_iSessionId = 0;
            // The old state is read in the same locked step that replaces it. If another thread
            // has already taken the session offline, no second offline notice is given.
            old = m_eState;
            m_eState = StateOffline;
        }
        if (old != StateOffline) {
            notifyStateChange(StateOffline);
        }
    }
    return sent;
}

// Joins with the user name and password kept from the last open or join. The null at the end makes
// the full join use the stored participant too.
bool FComSession::join(int sessionId, const wchar_t* version, const wchar_t* clientVersion, bool omitOptionalUpdate)
{
    FGStr<wchar_t> username, password;
    {
        Guard guard(*this);
        // Held in locals because the full join takes the session lock itself and replaces these
        // members; the pointers passed to it must outlive both.
        username = m_strJoinUsername;
        password = m_strJoinPassword;
    }
    return join(sessionId, version, clientVersion, orNullText(username), orNullText(password), omitOptionalUpdate, false,
                nullptr);
}

// Sends the last join again with its stored values. A null password keeps the stored one, while an
// empty text replaces it, so the two are not the same here.
bool FComSession::repeatJoin(bool omitOptionalUpdate, const wchar_t* password)
{
    int sessionId;
    FGStr<wchar_t> version, clientVersion, username, joinPassword, participant;
    {
        // Built before the lock is taken and before the member is replaced, in case the caller's
        // pointer leads into the stored password.
        const FGStr<wchar_t> given(password);
        Guard guard(*this);
        if (password != nullptr) {
            m_strJoinPassword = given;
        }
        sessionId = m_iJoinSessionId;
        version = m_strJoinVersion;
        clientVersion = m_strJoinClientVersion;
        username = m_strJoinUsername;
        joinPassword = m_strJoinPassword;
        participant = m_strParticipant;
    }
    // The stored participant text, also when it is empty.
    return join(sessionId, orNullText(version), orNullText(clientVersion), orNullText(username), orNullText(joinPassword),
                omitOptionalUpdate, false, participant.isEmpty() ? L"" : participant.c_str());
}

// Works from the online state alone, so a second call during leaving returns false and sends
// nothing. The order is: change the state, announce it, send, and go back to online if the send
// fails.
bool FComSession::leave()
{
    if (m_refPackager->State() != PackagerConnected) {
        return false;
    }
    // The identity is taken with the state change: a notice that releases
    // the session data before the record is written must not leave the
    // server a record of nobody.
    Structs::SessionDisconnect record;
    {
        // Under the send lock, so that a slot record that found the session
        // online has been sent before this record is.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
        Guard guard(*this);
        if (m_eState != StateOnline) {
            return false;
        }
        m_ePrevState = StateOnline;
        m_eState = StateLeaving;
        fillConnectedBase(record.base.Value());
    }
    // Both locks are free by now, so a listener may call the session or send a record of its own.
    notifyStateChange(StateLeaving);

    const bool sent = sendRecord(*this, record);
    if (!sent) {
        updateState(StateLeaving, StateOnline);
    }
    return sent;
}

// Like leave, except for a remote-access manager: its session stays online, no state change is
// announced, and the close record is all that happens here.
bool FComSession::close()
{
    if (m_refPackager->State() != PackagerConnected) {
        return false;
    }
    // Asked once, before the locks are taken, so that the state change and its announcement follow
    // the same answer.
    const bool manager = IsREManager();
    // The identity is taken with the state test, as in leave().
    Structs::SessionClose record;
    {
        // The send lock as in leave().
        FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
        Guard guard(*this);
        if (m_eState != StateOnline) {
            return false;
        }
        if (!manager) {
            m_ePrevState = StateOnline;
            m_eState = StateLeaving;
        }
        fillConnectedBase(record.base.Value());
    }
    if (!manager) {
        notifyStateChange(StateLeaving);
    }

    const bool sent = sendRecord(*this, record);
    if (!sent) {
        // Only from 41: a notification may have taken the session out of
        // it meanwhile, and 24 must not become 40.
        updateState(StateLeaving, StateOnline);
    }
    return sent;
}

bool FComSession::sendTunnelConnectedNotification()
{
    // Joining is allowed as well, because the tunnel can be up before notification 4 has turned
    // the session online.
    const StateType state = State();
    if (state != StateOnline && state != StateJoining) {
        return false;
    }
    Structs::SessionTunnelConnected record;
    fillConnectedBase(record.base.Value());
    return sendRecord(*this, record);
}

// ---------------------------------------------------------------------------
// The session password

bool FComSession::setPassword(const wchar_t* password)
{
    if (State() != StateOnline) {
        return false;
    }
    // Held from listing the change to the end of its send. Replies carry no number and are matched
    // by position, so the list must have the same order as the records on the wire.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> order(m_oPasswordSendLock);
    Structs::SessionSetPassword record;
    fillConnectedBase(record.base.Value());
    const FGStr<wchar_t> wanted(password);
    record.pwd = wanted;
    // Converted before the change is listed, so a failure here returns with nothing to undo.
    FMStr<wchar_t> text;
    if (!FEncXmlTools<wchar_t>::serializeStructure(record, text, true)) {
        return false;
    }
    uint64_t number;
    {
        // Listed before the send: its reply can arrive before the send
        // returns. The send lock keeps later changes behind this one.
        Guard guard(*this);
        PendingPassword entry;
        entry.password = wanted;
        entry.number = number = ++m_uPasswordChanges;
        m_lstPendingPasswords.add(entry);
        // The wanted password counts as current at once, before the server has answered; a refusal
        // or a failed send takes it back.
        m_strPassword = wanted;
    }
    const bool sent = sendMessage(text) > 0;
    if (!sent) {
        // Found by its number: an open in between starts the list afresh.
        Guard guard(*this);
        // Searched from the end, where a change just added stands. If the number is gone, nothing
        // is altered, and the password that open has set stays.
        for (long i = m_lstPendingPasswords.getCount() - 1; i >= 0; --i) {
            if (m_lstPendingPasswords[i].number == number) {
                m_lstPendingPasswords.il_removeAt(i);
                m_strPassword = passwordAsHeldLocked();
                break;
            }
        }
    }
    return sent;
}

// Gives the password that holds if all pending changes succeed. Example: confirmed "a" with "b"
// and "c" pending gives "c"; if the send of "c" fails it gives "b", and with nothing pending "a".
// The caller must hold the session lock.
FGStr<wchar_t> FComSession::passwordAsHeldLocked() const
{
    const long count = m_lstPendingPasswords.getCount();
    return count > 0 ? m_lstPendingPasswords[count - 1].password : m_strConfirmedPassword;
}

FGStr<wchar_t> FComSession::getPassword() const
{
    // The guard needs a session that is not const; the cast serves the lock, and no data is
    // changed.
    Guard guard(const_cast<FComSession&>(*this));
    return m_strPassword;
}

void FComSession::onSessionSetPasswordReplyReceived(Structs::SessionSetPasswordReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    const bool success = base.bSuccess.Value();
    {
        Guard guard(*this);
        // Example: confirmed "a", pending "b" and "c". Success for "b" confirms it and "c" stays
        // current; a refusal of "c" then brings "b" back. With an empty list, for instance after
        // open has cleared it, the reply is logged and changes no password.
        if (m_lstPendingPasswords.getCount() > 0) {
            // Each reply answers the oldest change sent.
            const FGStr<wchar_t> oldest = m_lstPendingPasswords[0].password;
            m_lstPendingPasswords.il_removeAt(0);
            if (success) {
                m_strConfirmedPassword = oldest;
            }
            m_strPassword = passwordAsHeldLocked();
        }
    }
    if (success) {
        logSession("<SessionSetPasswordReply> has notified a successful password-change operation");
    } else {
        logSession("<SessionSetPasswordReply> has notified a failure during slot update", "Error: ",
                   static_cast<int>(base.iErrorCode.Value()));
    }
}

// Sends two records in order: first the reservation's password, then its GUID. The result of the
// first is not looked at, so the GUID goes out even if the password did not.
bool FComSession::useReservation(ReservationType& reservation)
{
    const FGUID guid = reservation.guidReservation;
    const FGStr<wchar_t> password = reservation.strPassword;
    // A cleared GUID stands for no reservation: its password text is passed over and null is set
    // instead. The cleared GUID itself is still sent below.
    setPassword(guid.isCleared() ? nullptr : password.c_str());
    if (State() != StateOnline) {
        return false;
    }
    Structs::UseReservation record;
    fillConnectedBase(record.base.Value());
    record.guidReservation = guid;
    return sendRecord(*this, record);
}

// ---------------------------------------------------------------------------
// Accessors and teardown

FGStr<wchar_t> FComSession::getParticipant() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strParticipant;
}

void FComSession::setParticipant(const FGStr<wchar_t>& text)
{
    Guard guard(*this);
    // The next join that is given no participant of its own sends this text.
    m_strParticipant = text;
}

void FComSession::setUseOpusCodec(bool value)
{
    Guard guard(*this);
    m_oSettings.bUseOpusCodec = value;
}

void FComSession::shutdown()
{
    // The helpers are stopped before the permission manager is let go, so they no longer run while
    // the session is taken apart.
    stopFastTunnelConnect();
    stopRtsThread();
    stopNoopThread();
    stopFinder();
    // A session shut down while still bound (online, or leaving without an
    // answer, as a client the server has let go) would otherwise be kept by
    // its manager after its owner lets go, and its connection with it.
    FRef<FComSessionPermissionManager> bound;
    {
        // Taken out under the lock but released after it, as in the failed join of notification 4.
        // A second shutdown finds null and skips the release.
        Guard guard(*this);
        bound = m_refPermissionManager;
        m_refPermissionManager = nullptr;
    }
    if (bound) {
        bound->releaseParentSession();
    }
}

int FComSession::AvailableBufferSize() const
{
    // The buffer numbers have a lock of their own, so reading them does not wait for work done
    // under the session lock.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_oBufferLock);
    return m_iAvailableBuffer;
}

unsigned int FComSession::MaxBufferSize() const
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_oBufferLock);
    return m_uMaxBuffer.load();
}

TFBinary<unsigned char> FComSession::SessionKeyBytes() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_binSessionKey;
}

FRef<FEncByteStream> FComSession::EncryptingStream() const
{
    Guard guard(const_cast<FComSession&>(*this));
    // Can be null: open sets the two streams when encryption between clients is on. They are made
    // as a pair, so use them as a pair.
    return m_refEncStream;
}

FRef<FEncByteStream> FComSession::DecryptingStream() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_refDecStream;
}

// ---------------------------------------------------------------------------
// Dispatch

bool FComSession::dispatchOpenJoinRecord(const char* name, const FEncXmlNode<char>& root)
{
    using Tools = FEncXmlTools<char>;
    // A null name becomes an empty one and matches nothing below. Each match fills a fresh record,
    // runs its handler before returning and gives true, even when the reply reports a failure.
    const std::string n = name != nullptr ? name : "";
    if (n == "SessionOpenReply") {
        Structs::SessionOpenReply record;
        Tools::deserializeStructure(record, root);
        onSessionOpenReplyReceived(record);
        return true;
    }
    if (n == "SessionConnectReply") {
        Structs::SessionConnectReply record;
        Tools::deserializeStructure(record, root);
        onSessionConnectReplyReceived(record);
        return true;
    }
    if (n == "ClientRequestingJoin") {
        Structs::ClientRequestingJoin record;
        Tools::deserializeStructure(record, root);
        onClientRequestingJoinReceived(record);
        return true;
    }
    if (n == "SessionNotification") {
        Structs::SessionNotification record;
        Tools::deserializeStructure(record, root);
        onSessionNotificationReceived(record.code.Value());
        return true;
    }
    if (n == "SessionDisconnectReply") {
        Structs::SessionDisconnectReply record;
        Tools::deserializeStructure(record, root);
        onSessionDisconnectReplyReceived(record);
        return true;
    }
    if (n == "SessionCloseReply") {
        Structs::SessionCloseReply record;
        Tools::deserializeStructure(record, root);
        onSessionCloseReplyReceived(record);
        return true;
    }
    // Taken here, before dispatchBranch reaches its table of replies that are merely logged: this
    // one has to move the list of pending passwords.
    if (n == "SessionSetPasswordReply") {
        Structs::SessionSetPasswordReply record;
        Tools::deserializeStructure(record, root);
        onSessionSetPasswordReplyReceived(record);
        return true;
    }
    return false;
}

// Turns the server's number into state changes and hooks. Code 4 completes a join, while 1, 2, 3,
// 5 and 7 report that the session has ended or is in trouble. They differ in what they touch: 1
// and 4 change the state here, the others leave that to the hooks.
void FComSession::onSessionNotificationReceived(int code)
{
    switch (code) {
    case 0:
        logSession("<SessionNotification> has notified a No-Op code which will be repeated immediately");
        sendNoop();
        break;
    case 1: {
        // Asked before the session data is released and used for both tests below. A remote-access
        // manager loses the data and gets the left hook, but neither the offline state nor the
        // closure hook.
        const bool manager = IsREManager();
        // The session's data goes before the state turns offline: a join
        // started on the offline state must keep the identity it sets.
        releaseSessionData();
        if (!manager) {
            updateState(StateOffline);
        }
        logSession("<SessionNotification> has notified, that this client was excluded from the session");
        onSessionLeft();
        if (!manager) {
            onSessionClosure(1, 1, L"Session closed");
        }
        break;
    }
    case 2:
        logSession("<SessionNotification> has notified, that the session has been closed");
        onSessionClosed();
        break;
    case 3:
        logSession("<SessionNotification> has notified a buffer overflow warning");
        onSessionClosure(-1, 3, L"Buffer overflow");
        break;
    case 4: {
        // The manager is made and bound with no session lock held (it
        // subscribes to our events), then stored under it.
        FRef<FComSessionPermissionManager> prototype;
        {
            Guard guard(*this);
            prototype = m_refPermissionPrototype;
        }
        FRef<FComSessionPermissionManager> made;
        // Without a prototype no manager is made, and one that is already stored stays in place.
        if (prototype) {
            made = FRef<FComSessionPermissionManager>(prototype->clone());
            // A counted reference is made when the session is already held by one. Otherwise this
            // reference would be the first, and letting it go would end the session.
            if (getRefCount() > 0) {
                made->setParentSession(FReference<FComSession>(this));
            }
            // Declared before the guard, so it is destroyed after it: if this was the old
            // manager's last reference, its destructor runs with the session lock free.
            FRef<FComSessionPermissionManager> replaced;
            Guard guard(*this);
            replaced = m_refPermissionManager;
            m_refPermissionManager = made;
        }
        // The second participant tries the direct link before it goes online;
        // the first tries when it sees the second join.
        if (ClientId() == 2) {
            tryDirectConnection();
        }
        // Before anyone hears of the join: an entry logged then is our own.
        setLocalClientId(ClientId());
        // Goes online if the session is still joining. When another thread has changed the state
        // meanwhile, the manager stored above is taken out again and no joined hook runs.
        if (updateState(StateJoining, StateOnline)) {
            logSession("<SessionNotification> successfully turned the session object into \"online\" state");
            onSessionJoined();
        } else {
            FRef<FComSessionPermissionManager> dropped;
            {
                Guard guard(*this);
                dropped = m_refPermissionManager;
                m_refPermissionManager = nullptr;
            }
            if (dropped) {
                // It holds the session: unbound, so that neither keeps the other.
                dropped->releaseParentSession();
            }
            logSession("<SessionNotification> failed to turn the session object into \"online\" state, Current state is",
                       static_cast<int>(State()));
        }
        break;
    }
    case 5:
        logSession("<SessionNotification> has notified, that the running session has expired / timed out");
        onSessionClosure(5, 5, L"Session expired");
        break;
    case 7:
        logSession("<SessionNotification> has notified, that the local client was kicked by the server or master "
                   "client");
        onSessionClosure(7, 7, L"Client kicked");
        break;
    default:
        // Codes 8, 9 and 10; unknown codes, negative ones included, do nothing.
        onNoticeCode(code);
        break;
    }
}

// Used by both refused replies. For a session no longer in leaving, such as a manager's that
// stayed online during its close, there is nothing to put back.
void FComSession::returnFromLeaving()
{
    updateState(StateLeaving, StateOnline);
}

namespace {

// Leave and close move to 41 before they send; notification 1 may come
// before the reply; a remote-access manager's close stays in 40.
bool replyStateFits(FComSession::StateType state)
{
    // Example: a reply that comes while a new join is under way finds the joining state and does
    // not fit, so a success is then reported as -2.
    return state == FComSession::StateLeaving || state == FComSession::StateOnline ||
           state == FComSession::StateOffline;
}

}  // namespace

// Reports one result for each reply: 0 for a success in a fitting state, -2 for a success in
// another state, -1 for a refusal. The error hook runs in addition when a refusal meets a fitting
// state.
void FComSession::onSessionDisconnectReplyReceived(Structs::SessionDisconnectReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    // Read once, so that the test and the number in the log line come from the same moment.
    const StateType state = State();
    const bool fits = replyStateFits(state);
    if (base.bSuccess.Value()) {
        if (fits) {
            logSession("<SessionDisconnectReply> notifies a successful disconnect-request");
            onSessionOperationResult(OperationLeave, 0, L"LEAVE request succeeded");
        } else {
            logSession("<SessionDisconnectReply> notifies a successful disconnect-request, but the session if not in "
                       "the online state:",
                       static_cast<int>(state));
            onSessionOperationResult(OperationLeave, -2, L"LEAVE request has failed due to a programming error");
        }
        return;
    }
    if (fits) {
        // Back to online before the error is reported: leave works from that state alone, so a
        // handler can try again at once.
        returnFromLeaving();
        logSession("<SessionDisconnectReply> notifies a failure during the last disconnect-request");
        // Kept in a local because the hook receives a bare pointer into it, or null when the
        // server sent no text.
        const FGStr<wchar_t> text = base.strError.Value();
        onSessionError(OperationLeave, base.iErrorCode.Value(), orNullText(text));
    } else {
        logSession("<SessionDisconnectReply> notifies a failure during the last disconnect-request, but the session if "
                   "not in the online state:",
                   static_cast<int>(state));
    }
    onSessionOperationResult(OperationLeave, -1, L"LEAVE request has failed (rejected by server)");
}

// Gives the same three results as the leave reply, but a refusal is handled without looking at the
// state: the error hook runs each time.
void FComSession::onSessionCloseReplyReceived(Structs::SessionCloseReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    if (base.bSuccess.Value()) {
        if (replyStateFits(State())) {
            logSession("<SessionCloseReply> notifies a successful close-request");
            onSessionOperationResult(OperationClose, 0, L"CLOSE request succeeded");
        } else {
            logSession("<SessionCloseReply> notifies a successful close-request, but the session has been already "
                       "closed on this client!");
            onSessionOperationResult(OperationClose, -2, L"CLOSE request has failed due to a programming error");
        }
        return;
    }
    // Comes before the hooks, as for leave, so that a handler can call close again.
    returnFromLeaving();
    logSession("<SessionCloseReply> notifies a failure during the last close-request");
    const FGStr<wchar_t> text = base.strError.Value();
    onSessionError(OperationClose, base.iErrorCode.Value(), orNullText(text));
    onSessionOperationResult(OperationClose, -1, L"CLOSE request has failed (rejected by server)");
}

}  // namespace FSpace
