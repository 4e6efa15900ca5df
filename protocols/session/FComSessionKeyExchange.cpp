// The replies to open and join, and the client-to-client key: what a
// joining client takes from the join reply, and how every key holder
// answers a newcomer's request with the key under the newcomer's own RSA key.

#include <cwchar>
#include <exception>
#include <system_error>
#include <thread>

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

namespace {

const wchar_t* orNull(const FGStr<wchar_t>& text)
{
    return text.isEmpty() ? nullptr : text.c_str();
}

int hexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return 0;
}

bool usableAesKeyLength(long length)
{
    return length == 16 || length == 24 || length == 32;
}

}  // namespace

TFBinary<unsigned char> FComSession::decodeHexText(const wchar_t* text)
{
    TFBinary<unsigned char> out;
    const long length = text != nullptr ? static_cast<long>(std::wcslen(text)) : 0;
    if (length < 2) {
        return out;
    }
    unsigned char* bytes = out.resize(length / 2);
    for (long i = 0; i + 1 < length; i += 2) {
        bytes[i / 2] = static_cast<unsigned char>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1]));
    }
    return out;
}

FGStr<wchar_t> FComSession::updateAddress(const FGStr<wchar_t>& updateUrl) const
{
    // An https address is fetched as it stands too: with "http://" and the
    // update host before it, nothing could fetch it.
    if (FStrStartsWith(updateUrl, L"http://") || FStrStartsWith(updateUrl, L"https://")) {
        return updateUrl;
    }
    FGStr<wchar_t> out(L"http://");
    const FGStr<wchar_t> host = UpdateServerAddress();
    out.append(FStrToken<wchar_t>(host.c_str()));
    out.append(FStrToken<wchar_t>(updateUrl.c_str()));
    return out;
}

// ---------------------------------------------------------------------------
// The open reply

void FComSession::onSessionOpenReplyReceived(Structs::SessionOpenReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    const FGStr<wchar_t> error = base.strError.Value();
    if (!base.bSuccess.Value()) {
        logSession("<SessionOpenReply> notifies a failure during the last open-request", static_cast<int>(State()));
        onSessionOperationResult(OperationOpen, -1, L"OPEN request has failed (rejected by server)");
        onSessionError(OperationOpen, base.iErrorCode.Value(), orNull(error));
        return;
    }
    m_bCreator.store(true);
    if (!updateState(StateOffline, StateOffline)) {
        logSession("<SessionOpenReply> notifies a successful open-request, but the session is not in \"offline\" mode, "
                   "so it can't join the new session",
                   static_cast<int>(State()));
        onSessionOperationResult(OperationOpen, -2, L"OPEN request failed due to a programming error");
        onSessionError(OperationOpen, -2, orNull(error));
        return;
    }
    const int sessionId = reply.iSessionId.Value();
    FGStr<wchar_t> version, clientVersion;
    {
        Guard guard(*this);
        m_iSessionId = sessionId;
        version = m_strJoinVersion;
        clientVersion = m_strJoinClientVersion;
    }
    logSession("<SessionOpenReply> notifies a successful open-request");
    join(sessionId, orNull(version), orNull(clientVersion), true);
    onSessionOpened(sessionId, reply.iMaxClients.Value());
    onSessionOperationResult(OperationOpen, 0, L"OPEN request succeeded");
}

// ---------------------------------------------------------------------------
// The join reply

void FComSession::onSessionConnectReplyReceived(Structs::SessionConnectReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    const int code = base.iErrorCode.Value();
    if (!base.bSuccess.Value()) {
        if (code == 6) {
            if (!updateState(StateJoining, StateLeaving)) {
                return;
            }
            updateState(StateOffline);
            FGStr<wchar_t> address = updateAddress(reply.strUpdateUrl.Value());
            SessionUpdateRequired.raise(this, address);
            return;
        }
        if (updateState(StateJoining, StateLeaving)) {
            logSession("<SessionConnectReply> notifies a failure join-request");
            updateState(StateLeaving, StateOffline);
            const FGStr<wchar_t> error = base.strError.Value();
            onSessionError(OperationJoin, code, orNull(error));
        } else {
            logSession("<SessionConnectReply> notifies a successful join-request and the session was not in the correct "
                       "state:",
                       static_cast<int>(State()));
            updateState(StateError);
        }
        onSessionOperationResult(OperationJoin, code != 0 ? code : -1, L"JOIN request has failed (rejected by server)");
        return;
    }

    if (!updateState(StateJoining, StateJoining)) {
        logSession("<SessionConnectReply> notifies a successful join-request, but the session was not in the correct "
                   "state:",
                   static_cast<int>(State()));
        onSessionOperationResult(OperationJoin, -2, L"JOIN request has failed due to a programming error");
        return;
    }

    const int32_t maxSendBuffer = reply.iMaxSendBuffer.Value();
    const FGStr<wchar_t> customerField2 = reply.strCustomerField2.Value();
    // What the tunnel and the logs get, taken under the lock, used after it.
    int sessionId = 0;
    int clientId = 0;
    FGUID conversation;
    FGStr<wchar_t> fastTunnelServer;
    unsigned short fastTunnelPort = 0;
    bool recordingChanged = false;
    bool creatorRecords = false;
    bool moduleRecorded = false;
    bool moduleEncrypted = false;
    bool inconsistent = false;
    bool sessionEncrypted = false;
    bool keyUnusable = false;
    FRef<FEncByteStream> encoder, decoder;
    {
        Guard guard(*this);
        if (m_iClientId != reply.iClientId.Value()) {
            m_iClientId = reply.iClientId.Value();
            participantsChangedLocked();
        }
        m_iSessionKey = reply.iSessionKey.Value();
        m_uMaxBuffer.store(static_cast<uint32_t>(maxSendBuffer));
        m_dtSessionCreated = reply.dtSessionCreateTime.Value();
        m_dtJoined = reply.dtJoinTime.Value();
        m_strClientUrlBase = reply.strClientURL.Value();
        m_strWebclientUrlBase = reply.strWebclientURL.Value();
        m_strSessioninfoUrlBase = reply.strSessioninfoURL.Value();
        m_dtJoinedLocal.setNow();
        m_bDirectConnection.store(m_bDirectConnection.load() && reply.bUseDirect.Value());
        m_strFastTunnelServer = reply.strFastTunnelServer.Value();
        m_uFastTunnelPort = reply.iFastTunnelPort.Value();
        m_guidFastTunnel = reply.guidFastTunnel.Value();
        m_strCustomerField[0] = reply.strCustomerField1.Value();
        m_strCustomerField[1] = customerField2;
        m_strCustomerField[2] = reply.strCustomerField3.Value();
        m_strCustomerField[3] = reply.strCustomerField4.Value();
        m_strCustomerField[4] = reply.strCustomerField5.Value();

        sessionId = m_iSessionId;
        clientId = m_iClientId;
        conversation = m_guidFastTunnel;
        fastTunnelServer = m_strFastTunnelServer;
        fastTunnelPort = m_uFastTunnelPort;

        // Recording and encryption follow the creator, unless the server
        // decides about recording.
        if (!m_bServerRecordingForced.load() && !m_bServerRecordingLocked.load()) {
            FComSessionHandshakeData creator;
            creator.setCapabilityString(reply.strCreatorCaps.Value().c_str());
            const bool current = m_bServerSideRecording.load();
            const bool wanted = creator.testCapability(L"kmo.session.requestserverrecording", current);
            if (wanted != current) {
                recordingChanged = true;
                creatorRecords = wanted;
                moduleRecorded = current;
                moduleEncrypted = m_bClient2ClientEncryption.load();
                m_bServerSideRecording.store(wanted);
                m_bClient2ClientEncryption.store(!wanted);
            }
        }

        if (m_binSessionKey.Size() == 0) {
            const FGStr<wchar_t> encrypted = reply.strAESEncrypted.Value();
            const FGStr<wchar_t> appVersion = reply.strSessionAppVersion.Value();
            sessionEncrypted = !encrypted.isEmpty();
            const bool clientEncrypted = m_bClient2ClientEncryption.load();
            if (!appVersion.isEmpty() && std::wcscmp(appVersion.c_str(), L"3.20.0040") >= 0 &&
                clientEncrypted != sessionEncrypted) {
                inconsistent = true;
            } else {
                if (sessionEncrypted) {
                    const TFBinary<unsigned char> wrapped = decodeHexText(encrypted.c_str());
                    TFBinary<unsigned char> key;
                    if (m_refClientKeyPair->decode(wrapped.Data(), wrapped.Size(), key) == F_ENC_OK) {
                        m_binSessionKey = key;
                    }
                }
                if (clientEncrypted) {
                    // Over whatever came: streams over a key of no AES size
                    // refuse every byte, so nothing passes in clear.
                    keyUnusable = !usableAesKeyLength(m_binSessionKey.Size());
                    m_refEncStream = FRef<FEncByteStream>(
                        new FEncCryptAesEncStream(false, m_binSessionKey.Data(), m_binSessionKey.Size(), nullptr));
                    m_refDecStream = FRef<FEncByteStream>(
                        new FEncCryptAesDecStream(false, m_binSessionKey.Data(), m_binSessionKey.Size(), nullptr));
                    encoder = m_refEncStream;
                    decoder = m_refDecStream;
                }
            }
        }
    }

    if (!customerField2.isEmpty()) {
        logSession("<SessionOpenReply> CustomerField 2", customerField2);
    }
    // A join reply while the connect of an earlier one runs leaves the
    // tunnel to that connect: its socket and ids stay as they are.
    bool tunnelBusy = false;
    {
        std::lock_guard<std::mutex> guard(m_fastTunnelLock);
        tunnelBusy = m_bFastTunnelConnecting;
    }
    if (!tunnelBusy) {
        m_refTunnel->setSessionId(sessionId);
        m_refTunnel->setClientId(clientId);
        m_refTunnel->setConversationGUID(conversation);
    }
    if (recordingChanged) {
        FLogRecord record;
        record << "Modifying server side recording flags due to creator flags"
               << (creatorRecords ? "Creator requests recording" : "Creator requests no recording")
               << (moduleRecorded ? "Module has recording set" : "Module has recording not set")
               << (moduleEncrypted ? "Module uses C2CEnc" : "Module does not use C2CEnc");
        addLogRecord(record);
    }
    if (inconsistent) {
        FLogRecord record;
        record << "Client2Client Encryption flag inconsistent! Check ServerRecording flags."
               << (sessionEncrypted ? "Session encryption flag is SET" : "Session encryption flag is NOT SET")
               << (!sessionEncrypted ? "Client encryption flag is SET" : "Client encryption flag is NOT SET");
        addLogRecord(record);
        // Out of joining before the server's notice that would make this
        // client online without its key can arrive; the connection's end
        // leaves the error state.
        updateState(StateJoining, StateError);
        onFatalError();
        disconnectServer();
        m_bDispatchEnded.store(true);
        return;
    }
    if (encoder && !tunnelBusy) {
        if (keyUnusable && !m_bKeyUnusableLogged.exchange(true)) {
            logSession("Client-to-client key unusable");
        }
        m_refTunnel->setEncryptor(encoder, decoder);
    }
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> buffers(m_oBufferLock);
        m_uMaxBuffer.store(static_cast<uint32_t>(maxSendBuffer));
        m_iAvailableBuffer = maxSendBuffer;
    }
    logSession("<SessionConnectReply> notifies a successful join-request");
    onSessionOperationResult(OperationJoin, 0, L"JOIN request succeeded");
    if (tunnelBusy) {
        logSession("Fast tunnel connect already under way: none started for this join reply");
        return;
    }
    m_refTunnel->setDataForwarding(true);
    if (!fastTunnelServer.isEmpty()) {
        // Tunnel data go through the server until the relay accepts.
        startFastTunnelConnect(fastTunnelServer, fastTunnelPort);
    }
}

void FComSession::startFastTunnelConnect(const FGStr<wchar_t>& host, unsigned short port)
{
    std::thread finished;
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(m_fastTunnelLock);
        if (m_bFastTunnelStopped) {
            return;
        }
        if (m_bFastTunnelConnecting) {
            logSession("Fast tunnel connect already under way: none started for this join reply");
            return;
        }
        // The thread of an earlier attempt has done its work.
        finished = std::move(m_fastTunnelThread);
        try {
            m_fastTunnelThread = std::thread([this, host, port] { fastTunnelConnectThread(host, port); });
            m_bFastTunnelConnecting = true;
            started = true;
        } catch (const std::system_error&) {
            logSession("Fast tunnel connect thread could not start");
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    if (!started) {
        onFastTunnelConnectResult(false);
    }
}

void FComSession::fastTunnelConnectThread(const FGStr<wchar_t>& host, unsigned short port)
{
    // The wait keeps no reference: an owner that lets go ends the session,
    // whose end cancels the wait and joins this thread.
    const bool connected = m_refTunnel->connectFastTunnel(host.c_str(), port, m_timing.fastTunnelTimeoutMs);
    // The session stays while the result is handled; when this is its last
    // reference it ends here, after the work. Once another thread has let
    // the last one go, its end waits for this thread instead.
    const FReference<FComSession> self = FReference<FComSession>::ifHeld(this);
    bool stopped = false;
    {
        std::lock_guard<std::mutex> guard(m_fastTunnelLock);
        stopped = m_bFastTunnelStopped;
    }
    if (!stopped) {
        onFastTunnelConnectResult(connected);
    }
    std::lock_guard<std::mutex> guard(m_fastTunnelLock);
    m_bFastTunnelConnecting = false;
}

void FComSession::onFastTunnelConnectResult(bool connected)
{
    const StateType state = State();
    if (state != StateJoining && state != StateOnline) {
        // Left or disconnected meanwhile: nothing to do for that session.
        logSession("Fast tunnel result after the session ended:", connected ? "connected" : "failed",
                   static_cast<int>(state));
        return;
    }
    if (connected) {
        m_refTunnel->setDataForwarding(false);
        m_bFastTunnel.store(true);
        sendTunnelConnectedNotification();
        return;
    }
    // A session without its tunnel stays no longer: out of joining or online
    // first, so that no notice still waiting brings it online; the
    // connection's end leaves the error state.
    if (updateState(StateJoining, StateError) || updateState(StateOnline, StateError)) {
        disconnectServer();
    }
}

void FComSession::stopFastTunnelConnect()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(m_fastTunnelLock);
        m_bFastTunnelStopped = true;
        worker = std::move(m_fastTunnelThread);
    }
    if (!worker.joinable()) {
        return;
    }
    m_refTunnel->cancelFastTunnel();
    if (worker.get_id() == std::this_thread::get_id()) {
        // The thread let the session's last reference go and touches nothing
        // of it any more.
        worker.detach();
    } else {
        worker.join();
    }
}

// ---------------------------------------------------------------------------
// A newcomer's request for the key

void FComSession::onClientRequestingJoinReceived(Structs::ClientRequestingJoin& request)
{
    const int identifier = request.identifier.Value();
    if (identifier < 1) {
        return;
    }
    const FGStr<wchar_t> publicKeyText = request.strRSAPK.Value();
    const TFBinary<unsigned char> publicKey = decodeHexText(publicKeyText.c_str());
    FGStr<wchar_t> encrypted;
    if (publicKey.Size() > 0 && UseClient2ClientEncryption()) {
        // A key no one can read, or one the cipher refuses, gets the answer
        // for no key: the server can still finish the join.
        try {
            FEncCryptRsa::PublicKeyType key;
            key.deserialize(publicKey.Data(), publicKey.Size());
            TFBinary<unsigned char> sessionKey;
            {
                Guard guard(*this);
                sessionKey = m_binSessionKey;
            }
            FEncCryptRsa rsa(key);
            TFBinary<unsigned char> wrapped;
            if (rsa.encode(sessionKey.Data(), sessionKey.Size(), wrapped) == F_ENC_OK) {
                encrypted.appendHexOf(wrapped.Data(), wrapped.Size());
            } else {
                logSession("<ClientRequestingJoin> the joining client's key refuses the session key", identifier);
            }
        } catch (...) {
            logSession("<ClientRequestingJoin> the joining client's key is not readable", identifier);
        }
    }
    Structs::ClientPermitJoin permit;
    permit.identifier = identifier;
    permit.strAESEncrypted = encrypted;
    // The state test and the send under the send lock, which a leave takes
    // for its state change: an answer is on the wire before the leave or
    // not at all, since the server no longer counts a leaving client in.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
    bool leaving = false;
    {
        Guard guard(*this);
        leaving = m_eState == StateLeaving;
        fillConnectedBase(permit.base.Value());
        permit.bUseDirect = m_bDirectConnection.load();
    }
    if (leaving) {
        logSession("<ClientRequestingJoin> not answered: the session is being left", identifier);
        return;
    }
    sendRecord(*this, permit);
}

}  // namespace FSpace
