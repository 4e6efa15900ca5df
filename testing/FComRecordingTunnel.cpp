/*
 * Writes down the calls a session tunnel receives and lets a test script some of its answers. Most
 * overrides record a line and then forward to the base class, so a nested recorded call appears
 * after the one that caused it. Connection attempts never reach the base and return the scripted
 * result instead. One non-recursive lock guards lines, script values and captured bytes, and it is
 * released before any base call.
 */
#include "FComRecordingTunnel.h"

namespace FSpace::Testing {

std::vector<std::string> FComRecordingTunnel::calls() const
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_calls;
}

void FComRecordingTunnel::clearCalls()
{
    // Drops only the call lines; sent packets, session bytes and scripted results stay.
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_calls.clear();
}

void FComRecordingTunnel::record(const std::string& call)
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_calls.push_back(call);
}

void FComRecordingTunnel::scriptConnType(int type)
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_scriptedConnType = type;
}

int FComRecordingTunnel::getConnType() const
{
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        // A negative scripted type means no script, so scriptConnType(-1) hands the answer back to
        // the base class.
        if (m_scriptedConnType >= 0) {
            return m_scriptedConnType;
        }
    }
    return FComSessionTunnel::getConnType();
}

void FComRecordingTunnel::setSessionId(int sessionId)
{
    record("setSessionId " + std::to_string(sessionId));
    FComSessionTunnel::setSessionId(sessionId);
}

void FComRecordingTunnel::setClientId(int clientId)
{
    record("setClientId " + std::to_string(clientId));
    FComSessionTunnel::setClientId(clientId);
}

void FComRecordingTunnel::setConversationGUID(const FGUID& guid)
{
    record(std::string("setConversationGUID ") + guid.toCString().c_str());
    FComSessionTunnel::setConversationGUID(guid);
}

void FComRecordingTunnel::attachLogBook(FRef<FLogBook> book)
{
    record(book ? "attachLogBook" : "attachLogBook none");
    FComSessionTunnel::attachLogBook(book);
}

void FComRecordingTunnel::scriptDirectResult(bool connected)
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_directResult = connected;
}

bool FComRecordingTunnel::tryDirectConnection(unsigned short port, unsigned int timeoutMs)
{
    record("tryDirectConnection listen " + std::to_string(port) + " " + std::to_string(timeoutMs));
    // Runs without the lock, so the callback may itself use calls() or the script setters. The
    // result is read afterwards: a callback that calls scriptDirectResult(true) makes this very
    // attempt succeed.
    if (duringAttempt) {
        duringAttempt();
    }
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_directResult;
}

bool FComRecordingTunnel::tryDirectConnection(const wchar_t* host, unsigned short port, unsigned int timeoutMs)
{
    std::string text;
    for (const wchar_t* p = host; p != nullptr && *p != 0; ++p) {
        // Keeps the low byte of each character, so ASCII hosts stay readable while 0x141 would be
        // logged as 0x41, "A". A null host gives an empty text.
        text.push_back(static_cast<char>(*p & 0xFF));
    }
    record("tryDirectConnection connect " + text + " " + std::to_string(port) + " " + std::to_string(timeoutMs));
    if (duringAttempt) {
        duringAttempt();
    }
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_directResult;
}

void FComRecordingTunnel::scriptFastTunnel(bool connects)
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_fastTunnelConnects = connects;
}

void FComRecordingTunnel::setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder)
{
    // Logs "none" also when just one of the two streams is set; both are still forwarded as given.
    record(encoder && decoder ? "setEncryptor streams" : "setEncryptor none");
    FComSessionTunnel::setEncryptor(encoder, decoder);
}

bool FComRecordingTunnel::connectFastTunnel(const wchar_t* host, unsigned short port, unsigned int timeoutMs)
{
    std::string text = "connectFastTunnel ";
    for (const wchar_t* c = host; c != nullptr && *c != 0; ++c) {
        text.push_back(static_cast<char>(*c & 0xFF));
    }
    text += ' ';
    text += std::to_string(port);
    text += ' ';
    text += std::to_string(timeoutMs);
    record(text);
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_fastTunnelConnects;
}

void FComRecordingTunnel::closeDirectConnection()
{
    record("closeDirectConnection");
    FComSessionTunnel::closeDirectConnection();
}

void FComRecordingTunnel::onClientLeft(int clientId)
{
    record("onClientLeft " + std::to_string(clientId));
    FComSessionTunnel::onClientLeft(clientId);
}

void FComRecordingTunnel::onSessionData(int clientId, const void* data, long length)
{
    record("onSessionData " + std::to_string(clientId) + " " + std::to_string(length));
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        // The line above logs the length as passed, even for null data, but only real bytes are
        // appended. Packets are joined without boundaries: "ab" and then "c" read back as "abc".
        if (data != nullptr && length > 0) {
            m_sessionData.append(static_cast<const char*>(data), static_cast<size_t>(length));
        }
    }
    FComSessionTunnel::onSessionData(clientId, data, length);
}

std::vector<FComRecordingTunnel::Sent> FComRecordingTunnel::sent() const
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_sent;
}

bool FComRecordingTunnel::sendData(int targetClientId, int channelId, const void* data, long length,
                                   TunnelPacketType type)
{
    // Keeps the first 10000 packets to bound memory; later ones are still forwarded but leave no
    // trace, as sends add no line to calls(). The guard lives until the end of the if statement,
    // so the base call below runs unlocked.
    if (std::lock_guard<std::mutex> guard(m_recordLock); m_sent.size() < 10000) {
        Sent sent{targetClientId, channelId, static_cast<int>(type), std::string()};
        if (data != nullptr && length > 0) {
            sent.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        }
        m_sent.push_back(std::move(sent));
    }
    return FComSessionTunnel::sendData(targetClientId, channelId, data, length, type);
}

std::string FComRecordingTunnel::sessionDataBytes() const
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_sessionData;
}

void FComRecordingTunnel::setDataForwarding(bool forwarding)
{
    record(std::string("setDataForwarding ") + (forwarding ? "1" : "0"));
    FComSessionTunnel::setDataForwarding(forwarding);
}

}  // namespace FSpace::Testing
