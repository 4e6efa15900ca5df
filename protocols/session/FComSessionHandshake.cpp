// The capability handshake: what the client tells the server when it first
// reaches the offline state, and what it takes from the server's reply.

#include "FComSession.h"
#include "FEncStruct.h"

namespace FSpace {

void FComSession::handshake_Platform(const wchar_t* text)
{
    Guard guard(*this);
    m_oHandshakeData.Platform(text);
}

void FComSession::handshake_OSDesc(const wchar_t* text)
{
    Guard guard(*this);
    m_oHandshakeData.OSDesc(text);
}

// The value is kept for the next handshake. "kmo.session.requestserverrecording" is an exception:
// onSessionStateChange overwrites it from m_bServerSideRecording just before sending.
void FComSession::handshake_setCapability(const wchar_t* name, bool value)
{
    Guard guard(*this);
    m_oHandshakeData.setCapability(name, value);
}

void FComSession::sendCapabilityHandshake(const wchar_t* capabilities, const wchar_t* platform,
                                          const wchar_t* osDescription, const wchar_t* redirector)
{
    Structs::CapabilityHandshake record;
    record.strCapabilities = FGStr<wchar_t>(capabilities);
    record.strPlatform = FGStr<wchar_t>(platform);
    record.strOSDescription = FGStr<wchar_t>(osDescription);
    record.strRedirector = FGStr<wchar_t>(redirector);
    FMStr<wchar_t> text;
    FEncXmlTools<wchar_t>::serializeStructure(record, text, true);
    sendMessage(text);
}

// The state is tested before the exchange, so moves to other states leave m_bHandshakeDue as it
// is. The handshake is handed to sendMessage before StateChange is raised, so it goes ahead of
// whatever the handlers send from there.
void FComSession::onSessionStateChange(StateType state)
{
    // Once per step from connected to offline: the plain updateState keeps
    // the previous state, so a later plain move into offline (from online,
    // say) still finds "connected" there and must not send it again.
    if (state == StateOffline && m_bHandshakeDue.exchange(false)) {
        FGStr<wchar_t> capabilities, platform, osDescription, redirector;
        {
            // The texts are copied under the session lock and sent after its release, so the lock
            // taken here is not held during the send.
            Guard guard(*this);
            m_oHandshakeData.setCapability(L"kmo.session.requestserverrecording", m_bServerSideRecording.load());
            m_oHandshakeData.getCapabilityString(capabilities);
            platform = FGStr<wchar_t>(m_oHandshakeData.Platform());
            osDescription = FGStr<wchar_t>(m_oHandshakeData.OSDesc());
            redirector = FGStr<wchar_t>(m_oHandshakeData.Redirector());
        }
        sendCapabilityHandshake(capabilities.c_str(), platform.c_str(), osDescription.c_str(), redirector.c_str());
    }
    StateType arg = state;
    StateChange.raise(this, arg);
}

// Turns the server's capabilities into the session's flags, then raises the event, and only then
// opens further channels. The order of the steps matters, as later flags depend on the recording
// flag settled first.
void FComSession::onCapabilityHandshakeReceived(Structs::CapabilityHandshakeReply& reply)
{
    CapabilityHandshakeReplyArg arg;
    arg.serverVersion = reply.strVersion.Value();
    arg.serverCapabilities = reply.strCapabilities.Value();

    FComSessionHandshakeData server;
    server.setCapabilityString(reply.strCapabilities.Value().c_str());

    const bool forced = server.testCapability(L"kmo.server.forceserverrecording", false);
    // This flag follows every reply, while the locked flag below is only ever set here.
    // onSessionConnectReplyReceived tests both before it lets the creator's wishes change the
    // recording.
    m_bServerRecordingForced.store(forced);
    if (forced) {
        FLogRecord record;
        record << "Server side recording forced by server";
        addLogRecord(record);
        m_bServerSideRecording.store(true);
        m_bServerRecordingLocked.store(true);
        m_bNoMediaServer.store(false);
    }
    // Read after the forced case, which may just have switched recording on; the value goes into
    // the test for semi encryption.
    const bool recording = m_bServerSideRecording.load();
    const bool semi = server.testCapability(L"kmo.server.semiencryption", recording);
    m_bClient2ClientEncryption.store(!semi);
    // True only if the server wants semi encryption while the session has no media server and no
    // recording. Forced recording therefore always gives false, as it sets recording and clears
    // m_bNoMediaServer.
    arg.refuseSemiEncryption = semi && m_bNoMediaServer.load() && !recording;
    const bool multi = server.testCapability(L"kmo.server.multiconnections", false);
    m_bServerMultiConnections.store(multi);
    arg.multiConnections = multi;
    m_bServerFastPackets.store(server.testCapability(L"kmo.server.fastpackets", false));
    m_bServerCancelableDownload.store(server.testCapability(L"kmo.server.cancelabledownload", false));

    CapabilityHandshakeReply.raise(this, arg);

    const FGStr<char> name = m_refPackager->TransporterName();
    const bool httpLike = name == "Fast HTTP" || name == "HTTP";
    // Over the two HTTP transporters the server's capability is not enough: bMultiChannelsWithHttp
    // has to be set as well. Other transporters need the capability alone.
    if (arg.multiConnections && (!httpLike || m_oSettings.bMultiChannelsWithHttp)) {
        m_refPackager->connectChannelTransporters();
    }
}

FGStr<wchar_t> FComSession::ClientVersion() const
{
    // The guard needs a session that is not const, hence the cast in this const method. The string
    // is copied out before the lock is released.
    Guard guard(const_cast<FComSession&>(*this));
    return m_strClientVersion;
}

}  // namespace FSpace
