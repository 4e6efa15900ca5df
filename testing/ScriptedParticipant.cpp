/*
 * Plays one client against the session server: it opens the package link, sends XML records over
 * it and stores what comes back for the test to read. connect() comes first, then join(), which
 * fills in the session id, key and client id that base() and fillBase() put into later records.
 * The packager's callbacks add to m_records and m_fast under m_lock and raise m_version. The calls
 * that wait for an answer sleep in waitFor() until that number moves, then look through the stored
 * records again.
 */
#include "ScriptedParticipant.h"

#include <chrono>
#include <cstring>

#include "FComMessage.h"
#include "FComStructs.h"
#include "FEncCryptRsa.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionTransporter.h"

namespace FSpace::Testing {
using Server::LoopbackSessionMeetings;

namespace {

template <class Record>
std::string xmlOf(const Record& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

// Turns each byte into one wide character of the same value, without decoding UTF-8. The step
// through unsigned char stops bytes above 0x7F from being sign-extended: 0xE9 becomes 0x00E9.
FGStr<wchar_t> wide(const std::string& text)
{
    std::wstring out;
    for (char c : text) {
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return FGStr<wchar_t>(out.c_str());
}

// Gives an empty string when the header does not parse. Such a record is still stored, but
// recordsOf() will not find it under a tag name.
std::string rootOf(const std::string& header)
{
    FEncXmlDocument<char> document;
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        return std::string();
    }
    const FMStr<char> tag = document.m_root->TagName();
    return std::string(tag.c_str(), static_cast<size_t>(tag.length()));
}

// A local static is built by the first caller while others wait, so participants joining from
// several threads share one pair.
FEncCryptRsa& keyPair()
{
    static FEncCryptRsa pair(1024);
    return pair;
}

}  // namespace

ScriptedParticipant::ScriptedParticipant() = default;

ScriptedParticipant::~ScriptedParticipant()
{
    // The handler is taken off before the packager goes, so its teardown has no half-destroyed
    // listener to call.
    if (m_packager) {
        m_packager->unregisterEventHandler(this);
        m_packager.reset();
    }
}

std::string ScriptedParticipant::publicKeyHex()
{
    const TFBinary<unsigned char> der = keyPair().PublicKey().serialize();
    return LoopbackSessionMeetings::hexOf(LoopbackSessionMeetings::Bytes(der.Data(), der.Data() + der.Size()));
}

bool ScriptedParticipant::connect(const std::string& address, unsigned short port, const Bytes& signer,
                                  const Bytes& iv, int timeoutMs)
{
    FEncCryptRsa::PublicKeyType key;
    key.deserialize(signer.data(), static_cast<long>(signer.size()));
    m_packager = std::make_unique<FComPackager>(sessionTransporter(port), FRef<FEncProvider>(new FEncCryptRsaSigner(key)));
    // The vector and the handler are in place before connect(), because the wait below depends on
    // onPackagerConnected() reaching this object.
    m_packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
    m_packager->registerEventHandler(this);
    const std::wstring host(address.begin(), address.end());
    m_packager->connect(host.c_str());
    // m_connected is atomic because this predicate reads it without m_lock. After a timeout the
    // packager stays, until drop() or the destructor removes it.
    if (!waitFor([this] { return m_connected.load(); }, timeoutMs)) {
        return false;
    }
    Structs::CapabilityHandshake handshake;
    handshake.strCapabilities = L"kmo.engine.canpresent=true;";
    handshake.strPlatform = L"Linux";
    return send(xmlOf(handshake));
}

int ScriptedParticipant::join(int session, const std::string& password, const std::string& name, int timeoutMs)
{
    Structs::SessionConnect connect;
    connect.iSessionId = session;
    connect.strSessionPassword = wide(password);
    connect.strSessionUsername = wide(name);
    connect.strVersion = L"4.1";
    connect.strClientVersion = L"3.30.0002";
    connect.strRSAPK = wide(publicKeyHex());
    if (!send(xmlOf(connect))) {
        return 0;
    }
    std::vector<Record> replies;
    // The predicate also fills replies, so the list that ended the wait is the one read below.
    if (!waitFor([&] { return !(replies = recordsOf("SessionConnectReply")).empty(); }, timeoutMs)) {
        return 0;
    }
    Structs::SessionConnectReply reply;
    if (!FEncXmlTools<char>::deserializeStructure(reply, replies.back().header.c_str()) ||
        !reply.base.Value().bSuccess.Value()) {
        return 0;
    }
    // Stored only after the reply has parsed and reports success; a refused join leaves the
    // earlier values as they were.
    m_session = session;
    m_key = reply.iSessionKey.Value();
    m_clientId = reply.iClientId.Value();
    return m_clientId;
}

// Before a successful join all three numbers are 0.
std::string ScriptedParticipant::base() const
{
    return "<base><iSession>" + std::to_string(m_session) + "</iSession><iSessionKey>" + std::to_string(m_key) +
           "</iSessionKey><iClientId>" + std::to_string(m_clientId) + "</iClientId></base>";
}

bool ScriptedParticipant::send(const std::string& header, const std::string& content)
{
    if (!m_packager) {
        return false;
    }
    FComMessage message(FComMessage::EncodingPlain);
    // The header is passed as a C string and so ends at its first zero byte. The content goes with
    // its length and may hold any bytes.
    message.Header(header.c_str());
    if (!content.empty()) {
        message.Content(content.data(), static_cast<long>(content.size()));
    }
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    return m_packager->sendPackage(frame->Data(), frame->Size(), 0) > 0;
}

bool ScriptedParticipant::sendData(int target, int channel, const std::string& bytes)
{
    Structs::SessionSendData data;
    fillBase(data.base.Value());
    data.iTargetClientId = target;
    data.iChannelId = channel;
    data.iDataLen = static_cast<int>(bytes.size());
    return send(xmlOf(data), bytes);
}

bool ScriptedParticipant::sendDataAnswered(int target, int channel, const std::string& bytes, int timeoutMs)
{
    // Counted before sending, so a reply that arrives right after the send is not missed: with 2
    // kept, the wait ends at 3. It needs keep(true), since otherwise these replies are not stored.
    const size_t replies = recordsOf("SessionSendDataReply").size();
    if (!sendData(target, channel, bytes))
        return false;
    const bool answered =
        waitFor([&] { return recordsOf("SessionSendDataReply").size() > replies; }, timeoutMs);
    // Runs after a timeout too, and drops every kept record and fast package, not just the
    // replies.
    clear();
    return answered;
}

bool ScriptedParticipant::echoAnswered(int echoId, int timeoutMs)
{
    // Searching for the whole element keeps id 1 from matching a reply to 12. A kept reply with
    // the same id also counts, so each echo needs a fresh id.
    const std::string id = "<iEchoId>" + std::to_string(echoId) + "</iEchoId>";
    if (!send("<Echo>" + id + "</Echo>"))
        return false;
    return waitFor(
        [&] {
            for (const Record& reply : recordsOf("EchoReply"))
                if (reply.header.find(id) != std::string::npos)
                    return true;
            return false;
        },
        timeoutMs);
}

bool ScriptedParticipant::sendFast(int channel, const std::string& bytes)
{
    if (!m_packager) {
        return false;
    }
    m_packager->sendFastPackage(channel, bytes.data(), static_cast<long>(bytes.size()), 0);
    return true;
}

// Sends the goodbye but leaves the link open; drop() is what ends it.
void ScriptedParticipant::leave()
{
    Structs::SessionDisconnect disconnect;
    fillBase(disconnect.base.Value());
    send(xmlOf(disconnect));
}

void ScriptedParticipant::fillBase(Structs::SessionConnectedBase& base) const
{
    base.iSession = m_session;
    base.iSessionKey = m_key;
    base.iClientId = m_clientId;
}

void ScriptedParticipant::drop()
{
    if (m_packager) {
        m_packager->unregisterEventHandler(this);
        m_packager.reset();
    }
}

void ScriptedParticipant::clear()
{
    // m_received and m_version are left alone, so received() goes on counting across a clear().
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
    m_fast.clear();
}

std::vector<ScriptedParticipant::Record> ScriptedParticipant::records() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
}

// Returns copies in order of arrival, which callers can read without holding the lock.
std::vector<ScriptedParticipant::Record> ScriptedParticipant::recordsOf(const std::string& root) const
{
    std::vector<Record> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Record& record : m_records) {
        if (record.root == root) {
            out.push_back(record);
        }
    }
    return out;
}

std::vector<ScriptedParticipant::Fast> ScriptedParticipant::fast() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fast;
}

bool ScriptedParticipant::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    // One fixed deadline for the whole call, so frequent arrivals that do not satisfy pred cannot
    // extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            seen = m_version;
        }
        // What arrives while pred runs moves the version: the wait below then
        // returns at once.
        if (pred()) {
            return true;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        // On timeout pred gets one last look. The lock is released first because predicates call
        // recordsOf(), which takes the same non-recursive mutex.
        if (!m_changed.wait_until(guard, end, [&] { return m_version != seen; })) {
            guard.unlock();
            return pred();
        }
    }
}

void ScriptedParticipant::onPackagerConnected(IFComPackager*)
{
    // Set before touch(), so a waiter woken by the new version finds the flag already true.
    m_connected = true;
    touch();
}

void ScriptedParticipant::touch()
{
    {
        // Raising the version under the lock closes the gap between a waiter's check and its
        // sleep, where a notification would be lost.
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_version;
    }
    m_changed.notify_all();
}

void ScriptedParticipant::onPackageReceived(IFComPackager* packager, int)
{
    FRef<FComPackage> package = packager->getPackage(0);
    if (!package || package->ContentLength() <= 0 || package->content == nullptr) {
        return;
    }
    // Counts packages that later fail to parse or are not kept; those without content returned
    // above and are not counted.
    ++m_received;
    // The join reply is kept even when nothing else is: join() reads it.
    TFBinary<unsigned char> buffer(package->content, package->ContentLength());
    FComMessage message(FComMessage::EncodingPlain);
    if (!message.deserializeBin(buffer)) {
        return;
    }
    Record record;
    const TFBinary<unsigned char> header = message.Header();
    const char* text = reinterpret_cast<const char*>(header.Data());
    // The header ends at its first zero byte or at its size, whichever comes first, so an
    // unterminated header is not read past its end.
    record.header.assign(text, header.Size() > 0 ? strnlen(text, static_cast<size_t>(header.Size())) : 0);
    // rfind from position 0 tests the start of the text only. A record that is not kept still
    // wakes waiters, so a wait on received() works with keep off.
    if (!m_keep && record.header.rfind("<SessionConnectReply", 0) != 0) {
        touch();
        return;
    }
    record.root = rootOf(record.header);
    if (message.ContentLength() > 0) {
        record.content.assign(static_cast<const char*>(static_cast<const void*>(message)),
                              static_cast<size_t>(message.ContentLength()));
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The record and the version change under one lock, so a waiter that sees the new number
        // also finds the record.
        m_records.push_back(std::move(record));
        ++m_version;
    }
    m_changed.notify_all();
}

void ScriptedParticipant::onFastPackageReceived(IFComPackager*, FComFastPackage* package)
{
    // With keep off a fast package leaves no trace: it is not stored, not counted in m_received,
    // and wakes no one.
    if (package == nullptr || !m_keep) {
        return;
    }
    Fast fast;
    fast.channel = package->Channel();
    fast.param = package->param;
    if (package->content != nullptr && package->ContentLength() > 0) {
        fast.content.assign(reinterpret_cast<const char*>(package->content),
                            static_cast<size_t>(package->ContentLength()));
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_fast.push_back(std::move(fast));
        ++m_version;
    }
    m_changed.notify_all();
}

}  // namespace FSpace::Testing
