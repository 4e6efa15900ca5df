/*
 * Plays the meeting server in memory: answer takes a client's record, picks a handler by the root
 * name, and the handler changes the session state and queues records in an Outbox, which deliver
 * then sends. The test actions use the same road through queue and deliver. m_turn is taken first
 * and spans deciding and sending; m_lock guards the state and is released before the send. Helpers
 * such as accept, leave and closeSession count on a caller that holds m_lock. A join runs through
 * onConnect, may wait in m_pending for onPermit, and ends in accept.
 */
#include "LoopbackSessionMeetings.h"

#include <algorithm>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "FComStructs.h"
#include "LoopbackSessionChannels.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"

namespace FSpace::Server {

namespace {

// What the pushed log keeps per link: the newest headers.
constexpr size_t PushedKept = 1000;

// Taken by value: a participant list of a large meeting is moved in, not copied.
std::shared_ptr<const std::string> textFor(std::string text)
{
    // One shared empty text serves the records without content, so a push to many members
    // allocates nothing for it. The pointer returned is never null: queueText and deliver use it
    // unchecked.
    static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>();
    return text.empty() ? empty : std::make_shared<const std::string>(std::move(text));
}

// Keeps the low byte of each character, which loses nothing for the hexadecimal key texts it is
// meant for. Other characters are cut down, so the result is no general conversion.
std::string narrowOf(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// Parses a header into a record. False means that the text did not parse or has no root, and the
// record is then untouched; the handlers drop such input without a reply.
template <class Record>
bool read(const std::string& header, Record& record)
{
    FEncXmlDocument<char> document;
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        return false;
    }
    FEncXmlTools<char>::deserializeStructure(record, *document.m_root);
    return true;
}

// Cuts the element name out of the text without parsing it: "<SessionLock a='1'>" gives
// "SessionLock", as the name ends at a space, a slash or the closing bracket. A text with no
// opening bracket gives an empty string.
std::string rootOf(const std::string& header)
{
    const size_t open = header.find('<');
    if (open == std::string::npos) {
        return std::string();
    }
    size_t end = open + 1;
    while (end < header.size() && header[end] != '>' && header[end] != ' ' && header[end] != '/') {
        ++end;
    }
    return header.substr(open + 1, end - open - 1);
}

// Strict reading: an even count of lower-case hexadecimal digits.
bool lowerHex(const std::wstring& text, LoopbackSessionMeetings::Bytes& out)
{
    // Refused here so that the loop below can read text[i + 1] without a further range check.
    if (text.size() % 2 != 0) {
        return false;
    }
    // An empty text passes with an empty result, which the key check in onConnect then refuses.
    // After a false return the output may hold the digits read so far.
    out.clear();
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167. This is the reverse of
        // hexOf.
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// Filled in place: assigning a whole record would take the source's element
// name along.
void setReply(Structs::ReplyBase& base, bool success, int code = 0, const std::wstring& text = std::wstring())
{
    base.bSuccess = success;
    base.iErrorCode = code;
    base.strError = textOf(text);
}

// The answer to a request about another member: the switched refusal, "no such
// client", or success; true for success.
bool answerAbout(Structs::ReplyBase& base, const LoopbackSessionMeetings::Refusal* refusal,
                 const LoopbackSessionMeetings::Member* target)
{
    if (refusal != nullptr) {
        setReply(base, false, refusal->code, refusal->text);
    } else if (target == nullptr) {
        setReply(base, false, 4, L"no such client");
    } else {
        setReply(base, true);
    }
    return refusal == nullptr && target != nullptr;
}

// Builds the small coded records. In this server accept sends 4 after an admission, onDisconnect
// 1, closeSession 2 and then 1, and onDisconnectClient 7 to the member it removes.
std::string notification(int code)
{
    Structs::SessionNotification record;
    record.code = code;
    return headerOf(record);
}

}  // namespace

// Crypto++ used straight: the server's random source and the key wrap.
class LoopbackSessionMeetings::Crypto {
public:
    // The generator keeps internal state that concurrent calls would corrupt, so the lock covers
    // the draw. The output is allocated before the lock is taken.
    Bytes random(size_t count) EXCLUDES(m_mutex)
    {
        Bytes out(count);
        FLockGuard<FMutex> guard(m_mutex);
        m_rng.GenerateBlock(out.data(), out.size());
        return out;
    }

    // Gives a number from 0 to limit - 1; limit must be positive, or the remainder is undefined.
    // The bytes 10 27 00 00 (hexadecimal) read as 10000, and with a limit of 90000 that stays
    // 10000. The lock is taken inside random, not here.
    int randomBelow(int limit)
    {
        const Bytes bytes = random(4);
        const uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return static_cast<int>(value % static_cast<uint32_t>(limit));
    }

    // RSAES-OAEP with SHA-1 under a DER public key; empty when it does not load.
    Bytes wrap(const Bytes& publicKey, const Bytes& plain) EXCLUDES(m_mutex)
    {
        // Needed for the whole encryption, because the OAEP padding draws from m_rng as well.
        FLockGuard<FMutex> guard(m_mutex);
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(publicKey.data(), publicKey.size(), true);
            key.BERDecode(source);
            CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
            // The ciphertext length depends on the key's modulus, so the buffer can be sized only
            // after the key is decoded.
            Bytes out(encryptor.CiphertextLength(plain.size()));
            encryptor.Encrypt(m_rng, plain.data(), plain.size(), out.data());
            return out;
        } catch (const CryptoPP::Exception&) {
            // Key decoding and encryption both report trouble by exception. The empty result turns
            // into an empty key text in onConnect, and the joiner is admitted without a key.
            return Bytes();
        }
    }

    // One frame of the session's AES stream: the 4-byte little-endian count,
    // the bytes and zero fill to whole blocks, encrypted block by block.
    static Bytes encryptFrame(const Bytes& key, const Bytes& plain)
    {
        Bytes frame(4 + plain.size());
        const uint32_t count = static_cast<uint32_t>(plain.size());
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: a count of 300 is 0x012C and is stored as 2C 01 00 00.
            frame[static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
        }
        std::copy(plain.begin(), plain.end(), frame.begin() + 4);
        // Rounds up to the next multiple of 16. Thirteen bytes with the count make 17 and grow to
        // 32; twelve make exactly 16 and get no fill; no bytes at all still make one block. The
        // reader tells the data from the fill by the count.
        frame.resize((frame.size() + 15) / 16 * 16, 0);
        CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size());
        // Encrypts in place, which this mode allows because each block depends on nothing but
        // itself. The length must be whole blocks, as the resize above ensures.
        cipher.ProcessData(frame.data(), frame.data(), frame.size());
        return frame;
    }

    static bool isPublicKey(const Bytes& der)
    {
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(der.data(), der.size(), true);
            key.BERDecode(source);
            // The key has to use up the whole input: bytes left over after a well-formed key make
            // the answer false.
            return source.MaxRetrievable() == 0;
        } catch (const CryptoPP::Exception&) {
            return false;
        }
    }

private:
    // Taken inside m_lock by the handlers. Nothing in this class calls back into the meetings, so
    // the two locks nest in one order.
    FMutex m_mutex;
    CryptoPP::AutoSeededRandomPool m_rng GUARDED_BY(m_mutex);
};

LoopbackSessionMeetings::LoopbackSessionMeetings()
    : m_crypto(std::make_unique<Crypto>()), m_channels(std::make_unique<LoopbackSessionChannels>(*this))
{
    // The relay starts with the buffer size of the default script, the same number that accept
    // puts into its replies; setJoinScript keeps the two in step later.
    m_channels->setGrant(m_script.maxSendBuffer);
}

// Defaulted here and not in the header, because unique_ptr needs the complete types of Crypto and
// the channels to delete them.
LoopbackSessionMeetings::~LoopbackSessionMeetings() = default;

// Writes two lower-case digits per byte, high half first: 0xA7 becomes "a7". lowerHex accepts this
// form and no upper-case one.
std::string LoopbackSessionMeetings::hexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Makes a link reachable for deliver. The pointer is kept without ownership, so the layer has to
// live until detach has returned; a second attach for the same link replaces the first.
void LoopbackSessionMeetings::attach(LoopbackSessionLayer* layer, size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_layers[link] = layer;
    forgetItem(link);
}

// Takes the layer out of reach and returns only when no push is running, after which the caller
// may destroy it. It must not be called from within a push: that push would be waiting for itself.
// Sessions keep the member, which dropLink removes.
void LoopbackSessionMeetings::detach(size_t link)
{
    FUniqueLock guard(m_lock);
    // Erased before the wait: a push that starts from now on no longer finds the layer, so only
    // those already counted in m_delivering matter.
    m_layers.erase(link);
    forgetItem(link);
    // A push already under way may still use the layer: it goes first.
    m_changed.wait(guard, [&]() REQUIRES(m_lock) { return m_delivering == 0; });
}

void LoopbackSessionMeetings::answer(size_t link, const std::string& root, const std::string& header)
{
    // Deciding and pushing in one turn: a link gets its records in the order
    // the server decided them (an acceptance before the requests that count
    // on it), whichever reader thread decided.
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    if (root == "SessionOpen") {
        onOpen(link, header, out);
    } else if (root == "SessionConnect") {
        onConnect(link, header, out);
    } else if (root == "ClientPermitJoin") {
        onPermit(link, header, out);
    } else if (root == "SessionDisconnect") {
        onDisconnect(link, header, out);
    } else if (root == "SessionClose") {
        onClose(link, header, out);
    } else if (root == "SessionSetPassword") {
        onSetPassword(link, header, out);
    } else if (root == "SessionTunnelConnected") {
        onTunnelConnected(link, header, out);
    } else if (root == "SessionSetUsername") {
        onSetUsername(link, header, out);
    } else if (root == "SessionSetMaster") {
        onSetMaster(link, header, out);
    } else if (root == "SessionDisconnectClient") {
        onDisconnectClient(link, header, out);
    } else if (root == "SessionLock") {
        onLock(link, header, out);
    } else if (root == "SendSessionLogEntry") {
        onLogEntry(link, header, out);
    } else if (root == "SessionSetRecording") {
        onSetRecording(link, header, out);
    } else {
        // A root without a handler is ignored: no reply, no violation and no delivery.
        return;
    }
    // Also reached when a handler returned early, with an empty outbox. The link is passed on so
    // that deliver can name the asking layer to pushRecords.
    deliver(out, link);
    m_changed.notify_all();
}

// --- switches -------------------------------------------------------------------------

void LoopbackSessionMeetings::refuse(Request request, const Refusal& refusal)
{
    FLockGuard<FMutex> guard(m_lock);
    // Replaces an earlier refusal for the same request together with what was left of its count.
    // refusalFor uses the count up.
    m_refusals[request] = refusal;
}

void LoopbackSessionMeetings::allow(Request request)
{
    FLockGuard<FMutex> guard(m_lock);
    m_refusals.erase(request);
}

// The gate is asked in onOpen with m_lock held, so it should not call back into this object. An
// empty function switches the check off.
void LoopbackSessionMeetings::setLoginGate(std::function<bool(size_t link)> loggedIn)
{
    FLockGuard<FMutex> guard(m_lock);
    m_loginGate = std::move(loggedIn);
}

// Switched on, records with this root are dropped by queueText before they reach an outbox.
// Switched off, the root passes again, and records that holdBack had kept for it are thrown away;
// use release to send them instead.
void LoopbackSessionMeetings::withhold(const std::string& root, bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    if (on) {
        m_withheld.insert(root);
    } else {
        m_withheld.erase(root);
        m_heldRoots.erase(root);
        std::erase_if(m_held, [&](const Push& push) { return rootOf(*push.header) == root; });
    }
}

// Like withhold, but queueText keeps the records in m_held for release, up to HeldKept across all
// roots.
void LoopbackSessionMeetings::holdBack(const std::string& root)
{
    FLockGuard<FMutex> guard(m_lock);
    m_withheld.insert(root);
    m_heldRoots.insert(root);
}

// Sends what holdBack kept for one root, in the order it was queued, and returns the number of
// records. With A, B, A held, releasing A sends two and leaves B.
size_t LoopbackSessionMeetings::release(const std::string& root)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        // The root must leave both sets before the loop, or queueText would put each record
        // straight back into m_held while the loop walks over it.
        m_withheld.erase(root);
        m_heldRoots.erase(root);
        Outbox kept;
        for (Push& push : m_held) {
            if (rootOf(*push.header) == root) {
                queueText(out, push.link, push.header, push.content);
            } else {
                kept.push_back(std::move(push));
            }
        }
        m_held = std::move(kept);
    }
    deliver(out);
    return out.size();
}

// Picks the order that onDisconnect uses: the notification before the reply, or after it.
void LoopbackSessionMeetings::setLeaveNoticeFirst(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_leaveNoticeFirst = on;
}

// Decides what leave does once the last master has gone from a session that a client opened: close
// it, or let it run on. Sessions opened by the test have no creator and never take this path.
void LoopbackSessionMeetings::setCloseWithoutModerator(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_closeWithoutModerator = on;
}

void LoopbackSessionMeetings::setJoinScript(const JoinScript& script)
{
    {
        FLockGuard<FMutex> guard(m_lock);
        m_script = script;
    }
    // Outside the lock: the relay calls into the meetings under its own.
    m_channels->setGrant(script.maxSendBuffer);
}

void LoopbackSessionMeetings::setKeyFault(KeyFault fault)
{
    FLockGuard<FMutex> guard(m_lock);
    // Read in onConnect for WrongSize and in accept for the other faults. The session's creator is
    // not affected.
    m_keyFault = fault;
}

void LoopbackSessionMeetings::setCorruptRelayedKey(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    // Makes onConnect send the asked members a text that is valid hexadecimal but no key, while
    // the joiner's own record stays as it came.
    m_corruptRelayedKey = on;
}

void LoopbackSessionMeetings::setRelayTo(int clientId)
{
    FLockGuard<FMutex> guard(m_lock);
    // Limits the members asked about a join to the one with this client id; 0 asks all joined
    // members. If no joined member has the id, onConnect admits the joiner at once without a key.
    m_relayTo = clientId;
}

// Counts for sessions opened by a client after the call. With a key of its own the server answers
// joins itself and asks no member.
void LoopbackSessionMeetings::setServerHoldsKey(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_serverHoldsKey = on;
}

// --- test actions ----------------------------------------------------------------------

int LoopbackSessionMeetings::openSession(const std::wstring& password, int maxClients)
{
    // A session opened this way has no creatorLink, so no joiner counts as its creator, and it
    // always has a server key, so joins are settled without asking the members.
    FLockGuard<FMutex> guard(m_lock);
    Session session;
    do {
        // Five-digit numbers from 10000 to 99999, drawn again while taken.
        session.id = 10000 + m_crypto->randomBelow(90000);
    } while (m_sessions.count(session.id) != 0);
    // The range is 1 to 0x7FFFFFFE, so a session key is positive and never 0.
    session.key = 1 + m_crypto->randomBelow(0x7FFFFFFE);
    session.password = password;
    session.maxClients = maxClients;
    session.serverKey = m_crypto->random(32);
    session.created = FTime(true);
    // Copied first, because the session is moved into the map before the number is returned.
    const int id = session.id;
    m_sessions[id] = std::move(session);
    return id;
}

bool LoopbackSessionMeetings::openSession(const PreOpened& preOpened)
{
    FLockGuard<FMutex> guard(m_lock);
    // The number is the caller's choice, within 10000 to 999999999 and not in use. Otherwise
    // nothing is opened and the result is false.
    if (preOpened.number < 10000 || preOpened.number > 999999999 || m_sessions.count(preOpened.number) != 0) {
        return false;
    }
    Session session;
    session.id = preOpened.number;
    session.key = 1 + m_crypto->randomBelow(0x7FFFFFFE);
    session.password = preOpened.password;
    session.maxClients = preOpened.maxClients;
    session.serverKey = m_crypto->random(32);
    session.created = FTime(true);
    session.customerFields = preOpened.customerFields;
    session.firstJoinerMaster = preOpened.firstJoinerMaster;
    // firstJoinerMaster is used up by the first new member, while joinerModerates stays, so that
    // leave can arm the flag again when the last master goes.
    session.joinerModerates = preOpened.firstJoinerMaster;
    m_sessions[preOpened.number] = std::move(session);
    return true;
}

// Encrypts bytes the way the server does for this session, as one frame. An empty result means
// that the session is unknown or that the server holds no key for it; even empty input gives a
// 16-byte frame.
LoopbackSessionMeetings::Bytes LoopbackSessionMeetings::sealForSession(int sessionId, const Bytes& plain) const
{
    FLockGuard<FMutex> guard(m_lock);
    const auto found = m_sessions.find(sessionId);
    if (found == m_sessions.end() || found->second.serverKey.empty()) {
        return Bytes();
    }
    return Crypto::encryptFrame(found->second.serverKey, plain);
}

void LoopbackSessionMeetings::notify(size_t link, int code)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        queue(out, link, notification(code));
    }
    deliver(out);
}

// Changes the member's role without a request and announces it to all joined members, this one
// included. False if the link is in no session. Taking the role from the last master closes
// nothing, as that check is made in leave alone.
bool LoopbackSessionMeetings::setMaster(size_t link, bool on)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        Member* member = nullptr;
        Session* session = sessionOfLink(link, &member);
        if (session == nullptr || member == nullptr) {
            return false;
        }
        member->master = on;
        announceChange(out, *session, *member);
    }
    deliver(out);
    return true;
}

// Sends the newest header of this root to the link once more, without content, since m_last keeps
// none. False if nothing of the kind was recorded, which happens only while m_keepPushed is on.
// True does not mean sent: a withheld root is still stopped by queue.
bool LoopbackSessionMeetings::repeatLast(size_t link, const std::string& root)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        auto forLink = m_last.find(link);
        if (forLink == m_last.end()) {
            return false;
        }
        auto found = forLink->second.find(root);
        if (found == forLink->second.end()) {
            return false;
        }
        queue(out, link, found->second);
    }
    deliver(out);
    return true;
}

void LoopbackSessionMeetings::pushHeader(size_t link, const std::string& header, const std::string& content)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        queue(out, link, header, content);
    }
    deliver(out);
}

void LoopbackSessionMeetings::pushToSession(int sessionId, const std::string& header)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        auto found = m_sessions.find(sessionId);
        // An unknown session is no error: the outbox stays empty and nothing is sent.
        if (found != m_sessions.end()) {
            queueToMembers(out, found->second, header);
        }
    }
    deliver(out);
}

// Sends data to one link as a row of SessionData records and returns how many were queued. It
// returns 0 if the link is in no session, or if encryption is wanted and the server holds no key.
size_t LoopbackSessionMeetings::pushData(size_t link, const Bytes& data, const DataScript& script)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        Session* session = sessionOfLink(link, nullptr);
        if (session == nullptr || (script.encrypted && session->serverKey.empty())) {
            return 0;
        }
        // Encrypted before it is cut, so the cuts count in frame bytes and one frame can be spread
        // over several records.
        const Bytes sent = script.encrypted ? Crypto::encryptFrame(session->serverKey, data) : data;
        std::vector<size_t> ends;
        for (size_t cut : script.cuts) {
            // Only cuts inside the data that rise strictly are used. With 10 bytes, the cuts 4, 4,
            // 12, 7 leave 4 and 7, and with the end added the pieces are 4, 3 and 3 bytes.
            if (cut > 0 && cut < sent.size() && (ends.empty() || cut > ends.back())) {
                ends.push_back(cut);
            }
        }
        // Added even for empty data, which then gives one record without content.
        ends.push_back(sent.size());
        size_t begin = 0;
        for (size_t end : ends) {
            Structs::SessionData record;
            record.iSourceClientId = script.sender;
            record.iChannelId = script.channel;
            // A scripted length goes into each piece as it is, whatever the piece's real size, so
            // that a test can declare a false one.
            record.iDataLen = script.declaredLength ? *script.declaredLength : static_cast<int>(end - begin);
            queue(out, link, headerOf(record),
                  std::string(reinterpret_cast<const char*>(sent.data()) + begin, end - begin));
            begin = end;
        }
    }
    deliver(out);
    return out.size();
}

// Sends a header of the caller's making with content that is encrypted on request. The header is
// not adapted: a length it states has to allow for the frame's count and fill.
bool LoopbackSessionMeetings::pushSealed(size_t link, const std::string& header, const Bytes& content, bool encrypted)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        Session* session = sessionOfLink(link, nullptr);
        if (session == nullptr || (encrypted && session->serverKey.empty())) {
            return false;
        }
        const Bytes sent = encrypted ? Crypto::encryptFrame(session->serverKey, content) : content;
        queue(out, link, header, std::string(sent.begin(), sent.end()));
    }
    deliver(out);
    return true;
}

// Queues all records in one turn, so no other push can come between them, and sends them in the
// order given.
void LoopbackSessionMeetings::pushBatch(const std::vector<Outgoing>& records)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        for (const Outgoing& record : records) {
            queue(out, record.link, record.header, record.content);
        }
    }
    deliver(out);
}

void LoopbackSessionMeetings::watch(Watcher* watcher)
{
    // Waiting for the turn means that, on return, no push is running that could still use the
    // former watcher, since admitted, left and closed are called within a turn. Null takes the
    // watcher away.
    FLockGuard<FMutex> turn(m_turn);
    FLockGuard<FMutex> guard(m_lock);
    m_watcher = watcher;
}

// Treats a lost connection as leaving: the others hear of it, but the link itself gets no reply or
// notification. The layer stays attached until detach.
void LoopbackSessionMeetings::dropLink(size_t link)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        // Leaving may close the session: it is looked for again each time.
        while (Session* session = sessionOfLink(link, nullptr)) {
            leave(*session, link, out);
        }
    }
    deliver(out);
    m_changed.notify_all();
}

// Clears what is kept per link apart from its layer and its memberships, which detach and dropLink
// remove. Called after those two; records queued for the link later would start its log again.
void LoopbackSessionMeetings::forgetLink(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_profiles.erase(link);
    m_removedLinks.erase(link);
    m_pushed.erase(link);
    m_last.erase(link);
    forgetItem(link);
}

size_t LoopbackSessionMeetings::linkEntries() const
{
    FLockGuard<FMutex> guard(m_lock);
    // Counts map entries, not records: a link with a thousand logged headers adds one for m_pushed
    // and one for m_last.
    return m_layers.size() + m_profiles.size() + m_removedLinks.size() + m_pushed.size() + m_last.size() +
           m_clientItems.size() + m_memberLinks.size() + m_pending.size();
}

void LoopbackSessionMeetings::setLinkProfile(size_t link, const LinkProfile& profile)
{
    FLockGuard<FMutex> guard(m_lock);
    m_profiles[link] = profile;
    forgetItem(link);
}

void LoopbackSessionMeetings::setLogEntryEcho(LogEcho echo)
{
    FLockGuard<FMutex> guard(m_lock);
    // Read in onLogEntry, where None, Once and the remaining value send the entry back to its
    // sender zero, one or two times.
    m_logEcho = echo;
}

// --- records ---------------------------------------------------------------------------

void LoopbackSessionMeetings::onOpen(size_t link, const std::string& header, Outbox& out)
{
    Structs::SessionOpen open;
    if (!read(header, open)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    // Odd fields are noted as violations for the test to read, but the session is opened all the
    // same.
    if (open.iEncryptionType.Value() != 1) {
        violation("SessionOpen from link " + std::to_string(link) + ": iEncryptionType " +
                  std::to_string(open.iEncryptionType.Value()));
    }
    if (!wideOf(open.strInformation.Value()).empty()) {
        violation("SessionOpen from link " + std::to_string(link) + ": strInformation not empty");
    }
    Structs::SessionOpenReply reply;
    // The checks run from scripted refusal to login to the limit on sessions, and the first that
    // applies sends the only reply. A scripted refusal is used up even when a later check would
    // have refused as well.
    if (const Refusal* refusal = refusalFor(Request::Open)) {
        setReply(reply.base.Value(), false, refusal->code, refusal->text);
        queue(out, link, headerOf(reply));
        return;
    }
    if (m_loginGate && !m_loginGate(link)) {
        setReply(reply.base.Value(), false, 14, L"login required");
        queue(out, link, headerOf(reply));
        return;
    }
    if (m_sessions.size() >= MaxSessions) {
        setReply(reply.base.Value(), false, 3, L"too many sessions");
        queue(out, link, headerOf(reply));
        return;
    }
    Session session;
    const int desired = open.iDesiredSessionId.Value();
    // The wish is met if the number is positive and free. Otherwise the client gets a random
    // five-digit number and learns it from the reply, not from an error.
    if (desired > 0 && m_sessions.count(desired) == 0) {
        session.id = desired;
    } else {
        do {
            session.id = 10000 + m_crypto->randomBelow(90000);
        } while (m_sessions.count(session.id) != 0);
    }
    session.key = 1 + m_crypto->randomBelow(0x7FFFFFFE);
    session.password = wideOf(open.strSessionPassword.Value());
    session.maxClients = open.iMaxClients.Value();
    session.creatorVersion = wideOf(open.strVersion.Value());
    session.creatorClientVersion = wideOf(open.strClientVersion.Value());
    // Opening does not make the link a member; it still has to send SessionConnect. The link is
    // remembered so that onConnect can give it client id 1 and the master role.
    session.creatorLink = link;
    session.created = FTime(true);
    // Without this key the server cannot hand one out, and onConnect has to ask the joined members
    // for it.
    if (m_serverHoldsKey) {
        session.serverKey = m_crypto->random(32);
    }
    setReply(reply.base.Value(), true);
    reply.iSessionId = session.id;
    reply.iMaxClients = session.maxClients;
    m_sessions[session.id] = std::move(session);
    queue(out, link, headerOf(reply));
}

void LoopbackSessionMeetings::onConnect(size_t link, const std::string& header, Outbox& out)
{
    Structs::SessionConnect connect;
    if (!read(header, connect)) {
        return;
    }
    const std::wstring keyText = wideOf(connect.strRSAPK.Value());
    Bytes publicKey;
    // Worked out before the lock is taken, since decoding a key is slow and needs no shared state.
    const bool keyOk = lowerHex(keyText, publicKey) && Crypto::isPublicKey(publicKey);

    FLockGuard<FMutex> guard(m_lock);
    // A bad key is noted but does not stop the join. If the server holds the session key, wrap
    // then usually yields nothing and the key text stays empty.
    if (!keyOk) {
        violation("SessionConnect from link " + std::to_string(link) + ": strRSAPK is no lower-case DER key: " +
                  narrowOf(keyText).substr(0, 64));
    }
    if (!wideOf(connect.strIP.Value()).empty()) {
        violation("SessionConnect from link " + std::to_string(link) + ": strIP not empty");
    }
    auto refuseJoin = [&](const Refusal& refusal) REQUIRES(m_lock) {
        Structs::SessionConnectReply reply;
        setReply(reply.base.Value(), false, refusal.code, refusal.text);
        reply.strUpdateUrl = textOf(refusal.updateUrl);
        queue(out, link, headerOf(reply));
    };
    // A repeated join replaces the one still waiting.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.link == link) {
            // waiting counts the unanswered joins only. An answered one may still be listed until
            // all the asked members have replied, and onPermit has already taken it off the count.
            m_stats.waiting -= it->second.answered ? 0 : 1;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    auto found = m_sessions.find(connect.iSessionId.Value());
    // An update is asked of a client that the number and password let in;
    // other scripted refusals come first.
    const auto scripted = m_refusals.find(Request::Join);
    // Looked up directly and not through refusalFor, because that call uses up one of the
    // refusal's times, and an update refusal may still give way to a wrong number or password.
    const bool updateRefusal = scripted != m_refusals.end() && !scripted->second.updateUrl.empty();
    if (!updateRefusal) {
        if (const Refusal* refusal = refusalFor(Request::Join)) {
            refuseJoin(*refusal);
            return;
        }
    }
    // An unknown number is no password question: the client asks for none.
    if (found == m_sessions.end()) {
        Refusal unknown;
        unknown.code = 1;
        unknown.text = L"unknown session number";
        refuseJoin(unknown);
        return;
    }
    if (found->second.password != wideOf(connect.strSessionPassword.Value())) {
        Refusal wrong;
        wrong.code = 2;
        wrong.text = L"wrong session number or password";
        refuseJoin(wrong);
        return;
    }
    if (updateRefusal) {
        // Now the refusal is really given, so it is counted here.
        if (const Refusal* refusal = refusalFor(Request::Join)) {
            refuseJoin(*refusal);
            return;
        }
    }
    if (m_stats.waiting >= MaxWaitingJoins) {
        Refusal busy;
        busy.code = 3;
        busy.text = L"too many joins waiting";
        refuseJoin(busy);
        return;
    }
    Session& session = found->second;
    Member* member = nullptr;
    // The set answers the usual case, a new member, without a walk through a large meeting. On a
    // repeated join the existing record is used, with its client id, name and role.
    if (m_memberLinks.count({link, session.id}) != 0) {
        for (Member& m : session.members) {
            if (m.link == link) {
                member = &m;
            }
        }
    }
    if (member == nullptr) {
        Member fresh;
        fresh.link = link;
        // Id 1 is reserved for the link that opened the session, even if others joined before it.
        // All others take the next number; as the refusals come earlier, a refused join uses none
        // up.
        const bool creatorFirst =
            session.creatorLink && *session.creatorLink == link &&
            std::none_of(session.members.begin(), session.members.end(), [](const Member& m) { return m.clientId == 1; });
        fresh.clientId = creatorFirst ? 1 : session.nextClientId++;
        fresh.username = wideOf(connect.strSessionUsername.Value()).substr(0, MaxNameChars);
        fresh.version = wideOf(connect.strClientVersion.Value());
        fresh.master = creatorFirst || connect.bJoinAsMaster.Value() || session.firstJoinerMaster;
        // Cleared with the first new member, so that the ones after it become master only by their
        // own request.
        session.firstJoinerMaster = false;
        fresh.connected = FTime(true);
        // The record is in the list before the member is admitted. Until accept sets joined,
        // memberById does not find it and queueToMembers passes over it.
        session.members.push_back(fresh);
        m_memberLinks.insert({link, session.id});
        member = &session.members.back();
    }
    const bool creator = member->clientId == 1 && session.creatorLink && *session.creatorLink == link;
    // The creator is let in at once, with an empty key text, even if the server holds a key.
    if (creator) {
        accept(session, link, std::wstring(), out);
        return;
    }
    if (!session.serverKey.empty()) {
        Bytes plain = session.serverKey;
        if (m_keyFault == KeyFault::WrongSize) {
            // Twenty bytes wrap and unwrap without trouble, but AES knows keys of 16, 24 or 32
            // bytes only, so the client meets the fault at the size.
            plain = m_crypto->random(20);
        }
        const std::string hex = hexOf(m_crypto->wrap(publicKey, plain));
        accept(session, link, std::wstring(hex.begin(), hex.end()), out);
        return;
    }
    Pending pending;
    pending.link = link;
    pending.sessionId = session.id;
    // The corrupt text is "6e6f206b6579", the hexadecimal form of "no key": the digits are in
    // order, yet no key can be decoded from them.
    pending.publicKeyHex = m_corruptRelayedKey ? hexOf(Bytes{'n', 'o', ' ', 'k', 'e', 'y'}) : narrowOf(keyText);
    for (const Member& m : session.members) {
        if (m.joined && m.link != link && (m_relayTo == 0 || m.clientId == m_relayTo)) {
            pending.askedLinks.insert(m.link);
        }
    }
    // Nobody can supply the key, so the joiner is admitted without one and does not wait for a
    // permit that cannot come.
    if (pending.askedLinks.empty()) {
        accept(session, link, std::wstring(), out);
        return;
    }
    // The identifier ties the permits to this join, since one member may be asked about several
    // joins at once.
    const int identifier = m_nextIdentifier++;
    Structs::ClientRequestingJoin request;
    request.identifier = identifier;
    request.strRSAPK = FGStr<wchar_t>(pending.publicKeyHex.c_str());
    const std::string requestHeader = headerOf(request);
    for (size_t asked : pending.askedLinks) {
        queue(out, asked, requestHeader);
        m_stats.requests += 1;
    }
    m_stats.waiting += 1;
    m_pending[identifier] = std::move(pending);
}

// Admits a member that onConnect has listed: sends the reply, then what the newcomer and the
// others need to know. Called from onConnect, from onPermit and from removeMember when the last
// member asked has gone. Does nothing if the link is no longer in the session.
void LoopbackSessionMeetings::accept(Session& session, size_t link, const std::wstring& aesText, Outbox& out)
{
    // The one admitted is mostly the newest member: looked for from the end.
    const auto found = std::find_if(session.members.rbegin(), session.members.rend(),
                                    [link](const Member& m) { return m.link == link; });
    if (found == session.members.rend()) {
        return;
    }
    Member* member = &*found;
    const bool creator = member->clientId == 1 && session.creatorLink && *session.creatorLink == link;
    std::wstring keyText = aesText;
    if (!creator) {
        switch (m_keyFault) {
        case KeyFault::Empty:
            keyText.clear();
            break;
        case KeyFault::Corrupt: {
            // Random bytes take the place of the wrapped key: 128 bytes, or 256 digits, that do
            // not unwrap with the joiner's private key.
            const std::string hex = hexOf(m_crypto->random(128));
            keyText.assign(hex.begin(), hex.end());
            break;
        }
        case KeyFault::WrongSize:  // made where the key is wrapped
        case KeyFault::None:
            break;
        }
    }
    Structs::SessionConnectReply reply;
    setReply(reply.base.Value(), true);
    reply.iSessionKey = session.key;
    reply.iClientId = member->clientId;
    reply.iMaxSendBuffer = m_script.maxSendBuffer;
    reply.iMaxSlotSizeSingle = m_script.maxSlotSizeSingle;
    reply.iMaxSlotSizeAll = m_script.maxSlotSizeAll;
    // A scripted time goes before the session's own, so that a test can expect fixed values. The
    // same holds for the join time and the two version texts below.
    reply.dtSessionCreateTime = m_script.createTime ? *m_script.createTime : session.created;
    reply.dtJoinTime = m_script.joinTime ? *m_script.joinTime : FTime(true);
    reply.strAESEncrypted = textOf(keyText);
    reply.strClientURL = textOf(m_script.clientUrl);
    reply.strWebclientURL = textOf(m_script.webclientUrl);
    reply.strSessioninfoURL = textOf(m_script.sessioninfoUrl);
    const std::array<std::wstring, 5>& fields =
        session.customerFields ? *session.customerFields : m_script.customerFields;
    reply.strCustomerField1 = textOf(fields[0]);
    reply.strCustomerField2 = textOf(fields[1]);
    reply.strCustomerField3 = textOf(fields[2]);
    reply.strCustomerField4 = textOf(fields[3]);
    reply.strCustomerField5 = textOf(fields[4]);
    // Without a server name the three tunnel fields stay unset. A script that leaves the GUID at
    // its default gets one from tunnelGuid, made from the session's number and key.
    if (!m_script.fastTunnelServer.empty()) {
        reply.guidFastTunnel = m_script.fastTunnelGuid == FGUID() ? tunnelGuid(session.id, session.key)
                                                                  : m_script.fastTunnelGuid;
        reply.strFastTunnelServer = textOf(m_script.fastTunnelServer);
        reply.iFastTunnelPort = m_script.fastTunnelPort;
    }
    reply.bUseDirect = m_script.useDirect;
    reply.strSessionAppVersion = textOf(m_script.appVersion ? *m_script.appVersion : session.creatorClientVersion);
    reply.strSessionProtoVersion = textOf(m_script.protoVersion ? *m_script.protoVersion : session.creatorVersion);
    reply.strCreatorCaps = textOf(creatorCaps(session));
    // Noted only on the change from not joined to joined, so a repeated join is not recorded
    // twice.
    if (!member->joined) {
        noteMemberChange(true, session.id, *member);
    }
    member->joined = true;
    ++m_membersVersion;
    // The client gets its reply before the records that build on it. If the reply is withheld, the
    // rest is skipped too, for the others as well, although the member already counts as joined.
    if (queue(out, link, headerOf(reply))) {
        if (m_heldJoinNotices.count(member->clientId) == 0) {
            queue(out, link, notification(4));
        }
        queue(out, link, sessionInfoHeader(session));
        // The newcomer is skipped here, as its own session information went out just above.
        queueToMembers(out, session, clientHeader(*member), link);
        if (m_watcher != nullptr) {
            // The watcher is called under m_lock and m_turn, so it returns its records and does
            // not push them itself. They follow the join's own records.
            for (const Outgoing& record : m_watcher->admitted(session.id, link, member->clientId)) {
                queue(out, record.link, record.header, record.content);
            }
        }
    }
}

void LoopbackSessionMeetings::queueToMembers(Outbox& out, const Session& session, const std::string& header,
                                             std::optional<size_t> skipLink)
{
    // The text is made once and shared by all the pushes, so a long header is not copied for each
    // member.
    const Text text = textFor(header);
    const Text none = textFor(std::string());
    for (const Member& member : session.members) {
        if (member.joined && (!skipLink || member.link != *skipLink)) {
            queueText(out, member.link, text, none);
        }
    }
}

void LoopbackSessionMeetings::announceChange(Outbox& out, const Session& session, const Member& member)
{
    // Has to come before clientHeader, which could otherwise use the item kept from before the
    // change.
    forgetItem(member.link);
    queueToMembers(out, session, clientHeader(member));
}

// Finds joined members only: one that still waits for admission gives null, like an unknown id.
// The pointer holds as long as nobody is added to or removed from the session.
LoopbackSessionMeetings::Member* LoopbackSessionMeetings::memberById(Session& session, int clientId)
{
    for (Member& member : session.members) {
        if (member.joined && member.clientId == clientId) {
            return &member;
        }
    }
    return nullptr;
}

// Takes a member out and tells the others; the member's own notification is up to the caller. The
// session may be closed and destroyed in here, so callers must not touch it, or its members,
// afterwards.
void LoopbackSessionMeetings::leave(Session& session, size_t link, Outbox& out)
{
    ++m_membersVersion;
    Member* member = nullptr;
    for (Member& m : session.members) {
        if (m.link == link) {
            member = &m;
        }
    }
    if (member == nullptr) {
        return;
    }
    if (member->joined) {
        Structs::ClientLeftNotification left;
        left.idClient = member->clientId;
        // Queued before removeMember, which may admit a waiting joiner: the others then hear of
        // the leaving first.
        queueToMembers(out, session, headerOf(left), link);
    }
    // Read now, because the record is gone after removeMember. Only the departure of a master can
    // leave the meeting without one.
    const bool moderated = member->master;
    removeMember(session, link, out);
    if (!moderated ||
        std::any_of(session.members.begin(), session.members.end(), [](const Member& m) { return m.master; })) {
        return;
    }
    // Nobody may end or lead the meeting any more.
    if (!session.creatorLink) {
        // A session without a creator stays open, and if it was opened for it, the next new member
        // becomes master.
        session.firstJoinerMaster = session.joinerModerates;
    } else if (m_closeWithoutModerator) {
        // The last step on purpose: the session reference is dead after this call.
        closeSession(session.id, out);
    }
}

// A scripted text wins. Otherwise the text comes from the first handshake of the creator's layer,
// and it is empty if there is no creator, no attached layer or no handshake yet.
std::wstring LoopbackSessionMeetings::creatorCaps(const Session& session) const
{
    if (m_script.creatorCaps) {
        return *m_script.creatorCaps;
    }
    if (!session.creatorLink) {
        return std::wstring();
    }
    auto layer = m_layers.find(*session.creatorLink);
    if (layer == m_layers.end()) {
        return std::wstring();
    }
    // The layer's own lock is taken inside ours; the layer never calls in
    // here while it holds its lock.
    const auto handshakes = layer->second->handshakes();
    if (handshakes.empty()) {
        return std::wstring();
    }
    const std::string& caps = handshakes.front().capabilities;
    std::wstring out;
    for (char c : caps) {
        // The step through unsigned char keeps bytes from 0x80 up positive: 0xE4 becomes 0x00E4
        // and is not sign-extended.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

void LoopbackSessionMeetings::onPermit(size_t link, const std::string& header, Outbox& out)
{
    Structs::ClientPermitJoin permit;
    if (!read(header, permit)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    const Structs::SessionConnectedBase& base = permit.base.Value();
    checkBase(link, "ClientPermitJoin", base.iSession.Value(), base.iSessionKey.Value(), base.iClientId.Value());
    auto found = m_pending.find(permit.identifier.Value());
    // A permit counts only from a link that was asked and has not yet answered. Others, such as a
    // second one from the same link or one for a join that is over, are only tallied.
    if (found == m_pending.end() || found->second.askedLinks.count(link) == 0) {
        m_stats.strayPermits += 1;
        return;
    }
    // The first permit decides; later ones for the same identifier are
    // answers all the same.
    m_stats.permits += 1;
    Pending& pending = found->second;
    // With links 3 and 5 asked, a permit from 5 admits the joiner and leaves 3 in the list. When 3
    // answers, the entry goes, and a further permit from 3 is a stray one.
    pending.askedLinks.erase(link);
    const bool first = !pending.answered;
    pending.answered = true;
    // Copied out, because the erase below destroys the record that pending refers to.
    const size_t joiner = pending.link;
    const int sessionId = pending.sessionId;
    if (pending.askedLinks.empty()) {
        m_pending.erase(found);
    }
    if (!first) {
        return;
    }
    m_stats.waiting -= 1;
    auto session = m_sessions.find(sessionId);
    if (session != m_sessions.end()) {
        accept(session->second, joiner, wideOf(permit.strAESEncrypted.Value()), out);
    }
}

void LoopbackSessionMeetings::onDisconnect(size_t link, const std::string& header, Outbox& out)
{
    Structs::SessionDisconnect leave;
    if (!read(header, leave)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    const Structs::SessionConnectedBase& base = leave.base.Value();
    if (!checkBase(link, "SessionDisconnect", base.iSession.Value(), base.iSessionKey.Value(),
                   base.iClientId.Value())) {
        return;
    }
    Structs::SessionDisconnectReply reply;
    // A refused leave keeps the member in the session; no notification follows.
    if (const Refusal* refusal = refusalFor(Request::Leave)) {
        setReply(reply.base.Value(), false, refusal->code, refusal->text);
        queue(out, link, headerOf(reply));
        return;
    }
    Session* session = sessionOfLink(link, nullptr);
    setReply(reply.base.Value(), true);
    if (m_leaveNoticeFirst) {
        queue(out, link, notification(1));
        queue(out, link, headerOf(reply));
    } else {
        queue(out, link, headerOf(reply));
        queue(out, link, notification(1));
    }
    // Comes after the leaver's own records are queued, so those are sent before the notices to the
    // others. The local record has the method's name, hence the explicit this.
    this->leave(*session, link, out);
}

void LoopbackSessionMeetings::onClose(size_t link, const std::string& header, Outbox& out)
{
    Structs::SessionClose close;
    if (!read(header, close)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    const Structs::SessionConnectedBase& base = close.base.Value();
    if (!checkBase(link, "SessionClose", base.iSession.Value(), base.iSessionKey.Value(), base.iClientId.Value())) {
        return;
    }
    Structs::SessionCloseReply reply;
    if (const Refusal* refusal = refusalFor(Request::Close)) {
        setReply(reply.base.Value(), false, refusal->code, refusal->text);
        queue(out, link, headerOf(reply));
        return;
    }
    Session* session = sessionOfLink(link, nullptr);
    setReply(reply.base.Value(), true);
    // Queued before closeSession, so the member that asked sees its reply ahead of the closing
    // notifications, which go to it too.
    queue(out, link, headerOf(reply));
    closeSession(session->id, out);
}

// The number is taken by value on purpose: callers pass the session's own id field, which is
// destroyed by the erase below while the number is still needed. All references into the session
// end here.
void LoopbackSessionMeetings::closeSession(int id, Outbox& out)
{
    auto found = m_sessions.find(id);
    if (found == m_sessions.end()) {
        return;
    }
    for (const Member& member : found->second.members) {
        queue(out, member.link, notification(2));
        queue(out, member.link, notification(1));
        // Marks the link so that checkBase does not report records the client sent before it heard
        // of the closing.
        m_removedLinks.insert(member.link);
        m_memberLinks.erase({member.link, id});
        if (member.joined) {
            noteMemberChange(false, id, member);
        }
    }
    // Joins waiting for this session end without a reply of their own; as listed members, the
    // joiners got the two notifications above.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.sessionId == id) {
            m_stats.waiting -= it->second.answered ? 0 : 1;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    if (m_watcher != nullptr) {
        m_watcher->closed(id);
    }
    m_sessions.erase(found);
    m_lists.erase(id);
    ++m_membersVersion;
}

void LoopbackSessionMeetings::onSetPassword(size_t link, const std::string& header, Outbox& out)
{
    Structs::SessionSetPassword change;
    if (!read(header, change)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    const Structs::SessionConnectedBase& base = change.base.Value();
    if (!checkBase(link, "SessionSetPassword", base.iSession.Value(), base.iSessionKey.Value(),
                   base.iClientId.Value())) {
        return;
    }
    Structs::SessionSetPasswordReply reply;
    if (const Refusal* refusal = refusalFor(Request::Password)) {
        setReply(reply.base.Value(), false, refusal->code, refusal->text);
    } else {
        // Not null, since checkBase has just found the session under the same lock. Later joins
        // are checked against the new password; present members stay.
        sessionOfLink(link, nullptr)->password = wideOf(change.pwd.Value());
        setReply(reply.base.Value(), true);
    }
    queue(out, link, headerOf(reply));
}

void LoopbackSessionMeetings::onTunnelConnected(size_t link, const std::string& header, Outbox&)
{
    Structs::SessionTunnelConnected notice;
    if (!read(header, notice)) {
        return;
    }
    FLockGuard<FMutex> guard(m_lock);
    const Structs::SessionConnectedBase& base = notice.base.Value();
    if (!checkBase(link, "SessionTunnelConnected", base.iSession.Value(), base.iSessionKey.Value(),
                   base.iClientId.Value())) {
        return;
    }
    Member* member = nullptr;
    sessionOfLink(link, &member);
    // Nothing is sent back. The notice is only counted at the member, for the tests to read.
    member->tunnelNotices += 1;
}

// A request of a member about its session: the session and the member, or
// null after a violation.
#define KMO_MEMBER_REQUEST(Record, record)                                                                   \
    Structs::Record record;                                                                                  \
    if (!read(header, record)) {                                                                             \
        return;                                                                                              \
    }                                                                                                        \
    FLockGuard<FMutex> guard(m_lock);                                                               \
    const Structs::SessionConnectedBase& base = record.base.Value();                                         \
    if (!checkBase(link, #Record, base.iSession.Value(), base.iSessionKey.Value(), base.iClientId.Value())) { \
        return;                                                                                              \
    }                                                                                                        \
    [[maybe_unused]] Member* self = nullptr;                                                                 \
    Session* session = sessionOfLink(link, &self);

void LoopbackSessionMeetings::onSetUsername(size_t link, const std::string& header, Outbox& out)
{
    // The macro declares change, base, self and session, and takes m_lock until the end of the
    // method. It returns from the method on an unreadable record or a wrong base, so session and
    // self are not null below it.
    KMO_MEMBER_REQUEST(SessionSetUsername, change)
    Structs::SessionSetUsernameReply reply;
    Member* target = memberById(*session, change.iUserClientId.Value());
    const bool done = answerAbout(reply.base.Value(), refusalFor(Request::Username), target);
    // The asker's reply is queued ahead of the change, which is then announced to all joined
    // members, the asker among them.
    queue(out, link, headerOf(reply));
    if (done) {
        // Cut to the same length as a name given at the join.
        target->username = wideOf(change.username.Value()).substr(0, MaxNameChars);
        announceChange(out, *session, *target);
    }
}

void LoopbackSessionMeetings::onSetMaster(size_t link, const std::string& header, Outbox& out)
{
    KMO_MEMBER_REQUEST(SessionSetMaster, change)
    Structs::SessionSetMasterReply reply;
    Member* target = memberById(*session, change.iClientId.Value());
    const bool done = answerAbout(reply.base.Value(), refusalFor(Request::Master), target);
    queue(out, link, headerOf(reply));
    if (done) {
        // The request says whether to take the role away, so the flag is inverted: bRemove false
        // makes the target a master.
        target->master = !change.bRemove.Value();
        announceChange(out, *session, *target);
    }
}

void LoopbackSessionMeetings::onDisconnectClient(size_t link, const std::string& header, Outbox& out)
{
    KMO_MEMBER_REQUEST(SessionDisconnectClient, kick)
    Structs::SessionDisconnectClientReply reply;
    Member* target = memberById(*session, kick.iClientId.Value());
    const bool done = answerAbout(reply.base.Value(), refusalFor(Request::Kick), target);
    queue(out, link, headerOf(reply));
    if (done) {
        // Copied first, as leave destroys the target's record and may destroy the session as well.
        const size_t removed = target->link;
        queue(out, removed, notification(7));
        leave(*session, removed, out);
        // The removed client may still be sending; its late records are then dropped by checkBase
        // and not reported.
        m_removedLinks.insert(removed);
    }
}

void LoopbackSessionMeetings::onLock(size_t link, const std::string& header, Outbox& out)
{
    KMO_MEMBER_REQUEST(SessionLock, lock)
    Structs::SessionLockReply reply;
    if (const Refusal* refusal = refusalFor(Request::Lock)) {
        setReply(reply.base.Value(), false, refusal->code, refusal->text);
        queue(out, link, headerOf(reply));
        return;
    }
    setReply(reply.base.Value(), true);
    queue(out, link, headerOf(reply));
    // Set before sessionInfoHeader is called, so that the record for the members already shows the
    // new state.
    session->locked = lock.lock.Value();
    queueToMembers(out, *session, sessionInfoHeader(*session));
}

void LoopbackSessionMeetings::onLogEntry(size_t link, const std::string& header, Outbox& out)
{
    KMO_MEMBER_REQUEST(SendSessionLogEntry, send)
    // Relayed as the sender wrote it, with the names the server knows.
    // Member by member: assigning the whole record would take its element name.
    const Structs::LogEntry& sent = send.entry.Value();
    Structs::LogEntry entry;
    entry.guidEntry = sent.guidEntry.Value();
    entry.iSourceClientId = sent.iSourceClientId.Value();
    entry.iTargetClientId = sent.iTargetClientId.Value();
    entry.iServiceId = sent.iServiceId.Value();
    entry.iOptionFlags = sent.iOptionFlags.Value();
    entry.strMessageKey = sent.strMessageKey.Value();
    entry.strParam1 = sent.strParam1.Value();
    entry.strParam2 = sent.strParam2.Value();
    entry.strParam3 = sent.strParam3.Value();
    entry.strParam4 = sent.strParam4.Value();
    entry.strParam5 = sent.strParam5.Value();
    // The names come from the server's member list, not from the sender. An id that no joined
    // member has, such as an absent target, gives an empty name.
    Member* source = memberById(*session, send.entry.Value().iSourceClientId.Value());
    Member* target = memberById(*session, send.entry.Value().iTargetClientId.Value());
    entry.strSourceClientName = textOf(source != nullptr ? source->username : std::wstring());
    entry.strTargetClientName = textOf(target != nullptr ? target->username : std::wstring());
    const std::string relayed = headerOf(entry);
    // The others get the entry once; the copies for the sender depend on the echo setting alone.
    queueToMembers(out, *session, relayed, self->link);
    const int echoes = m_logEcho == LogEcho::None ? 0 : m_logEcho == LogEcho::Once ? 1 : 2;
    for (int i = 0; i < echoes; ++i) {
        queue(out, self->link, relayed);
    }
}

void LoopbackSessionMeetings::onSetRecording(size_t link, const std::string& header, Outbox& out)
{
    KMO_MEMBER_REQUEST(SessionSetRecording, change)
    if (refusalFor(Request::Recording) != nullptr) {
        // A refusal is silent, for this request has no reply record. The asker notices it by the
        // missing state record.
        return;
    }
    session->recording = change.bRecord.Value();
    Structs::SessionRecordingState state;
    state.bRecord = session->recording;
    // Goes to all joined members, the asker included, and serves it as the answer.
    queueToMembers(out, *session, headerOf(state));
}

#undef KMO_MEMBER_REQUEST

// --- helpers ---------------------------------------------------------------------------

LoopbackSessionMeetings::Session* LoopbackSessionMeetings::sessionOfLink(size_t link, Member** member)
{
    // Gives the first session that lists the link, joined or still waiting, and null if there is
    // none. The member is handed out only if the caller passes a place for it. Both pointers hold
    // only under m_lock and until the lists change.
    for (auto& [id, session] : m_sessions) {
        for (Member& m : session.members) {
            if (m.link == link) {
                if (member != nullptr) {
                    *member = &m;
                }
                return &session;
            }
        }
    }
    return nullptr;
}

// Compares the session number, session key and client id a client sent with those it was given.
// True also promises that sessionOfLink finds a session and a joined member, which the handlers
// use without a further check.
bool LoopbackSessionMeetings::checkBase(size_t link, const char* root, int session, int key, int client)
{
    Member* member = nullptr;
    Session* found = sessionOfLink(link, &member);
    const std::string where = std::string(root) + " from link " + std::to_string(link);
    if (found == nullptr || !member->joined) {
        // What crossed the removal of its link (the removed participant
        // closes on the removal notice) or the close of its session is let
        // go, as the server let the link go.
        if (m_removedLinks.count(link) == 0) {
            violation(where + ": the link is in no session");
        }
        return false;
    }
    if (session != found->id || key != found->key || client != member->clientId) {
        violation(where + ": base " + std::to_string(session) + "/" + std::to_string(key) + "/" +
                  std::to_string(client) + " where the server gave " + std::to_string(found->id) + "/" +
                  std::to_string(found->key) + "/" + std::to_string(member->clientId));
        return false;
    }
    return true;
}

void LoopbackSessionMeetings::removeMember(Session& session, size_t link, Outbox& out)
{
    ++m_membersVersion;
    // A join that waited on this member alone goes on without a key.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Pending& pending = it->second;
        // Only a join that really asked this link may go on below; one with other members left to
        // ask keeps waiting.
        const bool asked = pending.askedLinks.erase(link) != 0;
        if (pending.link == link) {
            // An answered join is off the count already, so it must not be taken off twice.
            if (!pending.answered) {
                m_stats.waiting -= 1;
            }
            it = m_pending.erase(it);
            continue;
        }
        if (asked && pending.askedLinks.empty()) {
            // A copy, because the entry is erased before accept runs and the loop needs the
            // iterator that follows it.
            const Pending done = pending;
            it = m_pending.erase(it);
            if (!done.answered) {
                m_stats.waiting -= 1;
                accept(session, done.link, std::wstring(), out);
            }
            continue;
        }
        ++it;
    }
    // Done before the record is erased, since both notices read the client id from it. The watcher
    // also hears of a member that was never admitted.
    for (const Member& member : session.members) {
        if (member.link == link) {
            if (member.joined) {
                noteMemberChange(false, session.id, member);
            }
            if (m_watcher != nullptr) {
                m_watcher->left(session.id, link, member.clientId);
            }
        }
    }
    m_memberLinks.erase({link, session.id});
    session.members.erase(std::remove_if(session.members.begin(), session.members.end(),
                                         [&](const Member& m) { return m.link == link; }),
                          session.members.end());
    // Its item may come back on the same link for another member.
    forgetItem(link);
}

// Each call that finds a refusal uses it up once, so it is called only where the refusal will be
// given. With times at 2, two requests are refused and the third passes; at 0 the refusal stays
// until allow.
const LoopbackSessionMeetings::Refusal* LoopbackSessionMeetings::refusalFor(Request request)
{
    auto found = m_refusals.find(request);
    if (found == m_refusals.end()) {
        return nullptr;
    }
    // Kept as a copy, because the entry may be erased right below. The pointer returned is good
    // until the next refusal is found.
    m_used = found->second;
    if (found->second.times > 0 && --found->second.times == 0) {
        m_refusals.erase(found);
    }
    return &m_used;
}

// Adds one record for one link to the outbox; nothing is sent before deliver. False means that the
// root is withheld, which accept uses to stop the records that would follow.
bool LoopbackSessionMeetings::queue(Outbox& out, size_t link, std::string header, std::string content)
{
    return queueText(out, link, textFor(std::move(header)), textFor(std::move(content)));
}

bool LoopbackSessionMeetings::queueText(Outbox& out, size_t link, const Text& headerText, const Text& content)
{
    const std::string& header = *headerText;
    // The root is read only where it is needed: a large meeting pushes many
    // records, and some of them (the participant list) are long.
    if (!m_withheld.empty() || m_keepPushed) {
        const std::string root = rootOf(header);
        if (m_withheld.count(root) != 0) {
            if (m_heldRoots.count(root) != 0) {
                if (m_held.size() >= HeldKept) {
                    // The oldest goes first, whatever its root, so the list keeps the newest
                    // HeldKept records.
                    m_held.erase(m_held.begin());
                }
                m_held.push_back(Push{link, headerText, content});
            }
            return false;
        }
        if (m_keepPushed) {
            // Logged when queued, not when sent: a record for a link without a layer is in the log
            // too, a withheld one is not.
            std::deque<std::string>& log = m_pushed[link];
            if (log.size() >= PushedKept) {
                log.pop_front();
            }
            log.push_back(header);
            m_last[link][root] = header;
        }
    }
    out.push_back(Push{link, headerText, content});
    return true;
}

void LoopbackSessionMeetings::violation(std::string text)
{
    // The list stops growing when full, so the first violations are kept and later ones dropped.
    if (m_violations.size() < LoopbackSessionLayer::ViolationsKept) {
        m_violations.push_back(std::move(text));
    }
}

// Sends the outbox in order. The targets are picked under m_lock, but the sending runs without it,
// so a slow link does not block the state. The caller must hold m_turn and must not hold m_lock.
void LoopbackSessionMeetings::deliver(const Outbox& out, std::optional<size_t> origin)
{
    std::vector<LoopbackSessionLayer::Addressed> targets;
    const LoopbackSessionLayer* prompt = nullptr;
    {
        FLockGuard<FMutex> guard(m_lock);
        if (auto found = origin ? m_layers.find(*origin) : m_layers.end(); found != m_layers.end()) {
            prompt = found->second;
        }
        targets.reserve(out.size());
        for (const Push& push : out) {
            auto found = m_layers.find(push.link);
            if (found != m_layers.end()) {
                // Bare pointers into the texts that the outbox shares, so the outbox has to
                // outlive pushRecords. A link without a layer is passed over in silence.
                targets.push_back({found->second, push.header.get(), push.content.get()});
            }
        }
        // Raised in the same hold of m_lock as the lookup. Otherwise detach could run in between,
        // see no push and let a layer go that is already in targets.
        ++m_delivering;
    }
    LoopbackSessionLayer::pushRecords(targets, prompt);
    {
        FLockGuard<FMutex> guard(m_lock);
        --m_delivering;
    }
    // Wakes a detach that waits for the count to come down to 0.
    m_changed.notify_all();
}

}  // namespace FSpace::Server
