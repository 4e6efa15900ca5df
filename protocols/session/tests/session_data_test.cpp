// Channel data, buffer reports and slots as the dispatcher hands them on:
// the receive FIFOs per (channel, sender), the tunnel's channel, pieces
// encrypted by the sender and cut anywhere, the credit and slot-byte
// arithmetic, slot values of every type and slot deletions.

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "FEncCryptAes.h"
#include "FComSessionService.h"
#include "session_participant_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;
using Line = std::vector<std::string>;

// The length is passed as text so that a test can declare anything, such as "-2147483648",
// whatever the content really holds. Null leaves the element out, which is a different case from
// declaring "0".
std::string dataXml(int sender, int channel, const char* length)
{
    std::string xml = "<SessionData><iSourceClientId>" + std::to_string(sender) + "</iSourceClientId><iChannelId>" +
                      std::to_string(channel) + "</iChannelId>";
    if (length != nullptr) {
        xml += std::string("<iDataLen>") + length + "</iDataLen>";
    }
    return xml + "</SessionData>";
}

// The tests pass -1 here when the whole content is to be taken. A literal 0 as length would not
// compile, because it converts equally well to a null pointer for the overload above.
std::string dataXml(int sender, int channel, long length)
{
    return dataXml(sender, channel, std::to_string(length).c_str());
}

// The generator's sequence is fixed by the C++ standard, so one seed yields the same bytes on each
// run. Different seeds keep senders and channels apart, so mixed-up data shows in a comparison.
std::string bytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

// A match needs the same fields in the same order and number. The position in the log does not
// matter, so other lines may surround it.
bool hasLine(const RecordingLogBook& book, const Line& line)
{
    for (const auto& one : book.lines()) {
        if (one == line) {
            return true;
        }
    }
    return false;
}

// Gives a session that has its identity and is online. The records and tunnel calls made on the
// way there are cleared last, so a test sees only what its own messages cause.
ScriptedSession onlineSession(FComSessionTiming timing = shortTiming(600000))
{
    ScriptedSession s = makeScriptedSession(timing);
    s.session->setIdentity(11, 22, 1);
    s.session->updateState(S::StateOnline);
    s.session->clearRecords();
    s.tunnel->clearCalls();
    return s;
}

// The sender's side of client-to-client encryption, written with the
// cipher library itself: each frame is the length (four bytes, little
// endian), the data and zeros to a whole block, in AES-256-ECB.
class SenderCipher {
public:
    // Reads 32 bytes from the key without checking, so the string must be at least that long.
    explicit SenderCipher(const std::string& key) : m_enc(reinterpret_cast<const unsigned char*>(key.data()), 32) {}

    // Ten bytes of data make 14 with the length and are padded to 16, while 13 bytes make 17 and
    // need 32. ECB carries nothing from one block to the next, so one cipher object can produce
    // any number of independent frames.
    std::string frame(const std::string& plain)
    {
        std::string block(4, '\0');
        const uint32_t n = static_cast<uint32_t>(plain.size());
        for (int i = 0; i < 4; ++i) {
            // Low byte first: a length of 1000, which is 0x3E8, is written as E8 03 00 00.
            block[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        block += plain;
        // Rounds up to whole blocks, as ECB cannot process part of one. For 1000 bytes of data the
        // block holds 1004, and (1004 + 15) / 16 * 16 gives 1008.
        block.resize((block.size() + 15) / 16 * 16, '\0');
        std::string out(block.size(), '\0');
        m_enc.ProcessData(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(block.data()), block.size());
        return out;
    }

private:
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption m_enc;
};

// Builds the decrypting counterpart of SenderCipher for the same key, which again must hold 32
// bytes. The session gets it as a prototype, so a test hands over one stream however many senders,
// channels or slots follow.
FRef<FEncByteStream> prototypeFor(const std::string& key)
{
    return FRef<FEncByteStream>(
        new FEncCryptAesDecStream(false, reinterpret_cast<const unsigned char*>(key.data()), 32, nullptr));
}

TEST(SessionData, StateGateLengthAndLogLine)
{
    struct Case {
        const char* name;
        S::StateType state;
        const char* declared;  // null: no iDataLen element
        size_t content;
        long passed;  // -1: nothing handed on at all
        Line line;
    };
    // The declared length only ever shortens the content: 10 of 60 passes 10, while 100 or a
    // negative value passes all 60. The log line shows the declared length and not the passed one,
    // hence "100" beside 60 passed bytes. A missing element counts as 0.
    const std::vector<Case> cases = {
        {"joining is rejected", S::StateJoining, "60", 60, -1,
         {"SessionManager", "Rejecting a received <SessionData> because the session object is not online", "25"}},
        {"offline is rejected", S::StateOffline, "60", 60, -1,
         {"SessionManager", "Rejecting a received <SessionData> because the session object is not online", "24"}},
        {"claim above content", S::StateOnline, "100", 60, 60,
         {"SessionManager", "<SessionData> notifies incomming data, Length=", "100", "FromClient=", "7", "Channel=",
          "3"}},
        {"negative claim", S::StateOnline, "-1", 60, 60,
         {"SessionManager", "<SessionData> notifies incomming data, Length=", "-1", "FromClient=", "7", "Channel=",
          "3"}},
        {"claim below content", S::StateOnline, "10", 60, 10,
         {"SessionManager", "<SessionData> notifies incomming data, Length=", "10", "FromClient=", "7", "Channel=",
          "3"}},
        {"most negative claim", S::StateOnline, "-2147483648", 60, 60,
         {"SessionManager", "<SessionData> notifies incomming data, Length=", "-2147483648", "FromClient=", "7",
          "Channel=", "3"}},
        {"no claim passes nothing and still notifies", S::StateOnline, nullptr, 60, 0,
         {"SessionManager", "<SessionData> notifies incomming data, Length=", "0", "FromClient=", "7", "Channel=",
          "3"}},
    };
    // Each case gets its own session, so neither FIFOs nor log lines carry over from the one
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietScriptedSession();
        s.session->updateState(c.state);
        // The state change leaves records of its own, which must be gone before the message
        // arrives.
        s.session->clearRecords();
        const std::string content = bytes(c.content, 1);
        receive(s, dataXml(7, 3, c.declared), content);
        EXPECT_TRUE(hasLine(*s.book, c.line));
        const auto calls = s.session->recordsWithPrefix("Call:onClientDataReceived");
        if (c.passed < 0) {
            EXPECT_TRUE(calls.empty());
            // A rejected message must not even create the FIFO. The lookup returns false when
            // there is none for the pair, so the empty callback is enough.
            EXPECT_FALSE(s.session->lockedReceiveFifo(7, 3, [](S::Fifo&) {}));
            continue;
        }
        EXPECT_EQ(calls, std::vector<std::string>{"Call:onClientDataReceived 7 3 " + std::to_string(c.passed)});
        // With a claim of 10 these are the first ten bytes of the content, so the cut is made at
        // the end. With no claim both sides are empty.
        EXPECT_EQ(s.session->takeReceived(7, 3), content.substr(0, static_cast<size_t>(c.passed)));
    }
}

TEST(SessionData, FifoPerChannelAndSenderAndTheTunnelChannel)
{
    ScriptedSession s = onlineSession();
    // Four different lengths and seeds, so that both the counts in the calls and the bytes reveal
    // data filed under the wrong pair.
    const std::string a = bytes(60, 2), b = bytes(40, 3), c = bytes(25, 4), t = bytes(33, 5);
    receive(s, dataXml(7, 3, -1), a);
    receive(s, dataXml(7, 3, -1), b);
    receive(s, dataXml(8, 3, -1), c);
    receive(s, dataXml(7, FComSessionTunnel::iTunnelChannelId, -1), t);
    // The last number is what lies unread in the pair's FIFO, not the size of the message: nothing
    // was taken in between, so the second message reports 60 + 40 = 100. Sender 8 on the same
    // channel starts from its own 25. The tunnel's data causes no such call.
    EXPECT_EQ(s.session->recordsWithPrefix("Call:onClientDataReceived"),
              (std::vector<std::string>{"Call:onClientDataReceived 7 3 60", "Call:onClientDataReceived 7 3 100",
                                        "Call:onClientDataReceived 8 3 25"}));
    EXPECT_EQ(s.session->takeReceived(7, 3), a + b);
    EXPECT_EQ(s.session->takeReceived(8, 3), c);
    // The tunnel's channel has a FIFO that never fills; its bytes go to the tunnel.
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"onSessionData 7 33"});
    EXPECT_EQ(s.tunnel->sessionDataBytes(), t);
    long unread = -1;
    // The lookup succeeds, so the FIFO exists for the tunnel's channel as well. Starting from -1
    // shows that the callback really ran and set the 0.
    EXPECT_TRUE(s.session->lockedReceiveFifo(7, FComSessionTunnel::iTunnelChannelId,
                                             [&](S::Fifo& fifo) { unread = fifo.UnreadSize(); }));
    EXPECT_EQ(unread, 0);
    // Releasing the session data drops the FIFOs.
    s.session->releaseSessionData();
    EXPECT_FALSE(s.session->lockedReceiveFifo(7, 3, [](S::Fifo&) {}));
}

// Pieces of two pairs' ciphertext, cut at points inside cipher blocks and
// interleaved, come out per pair in order; a piece too short to complete a
// block passes nothing on and still notifies.
TEST(SessionData, EncryptedPiecesCutInsideBlocksStayWithTheirPair)
{
    const std::string key = bytes(32, 9);
    // The small size fits into a few pieces, while the large ones need many rounds and so many
    // changes between the two pairs.
    for (size_t size : {size_t(1024), size_t(64 * 1024), size_t(1024 * 1024)}) {
        SCOPED_TRACE(size);
        ScriptedSession s = onlineSession();
        s.session->setDecryptionPrototype(prototypeFor(key));
        // Here at is the offset of the first ciphertext byte not yet sent.
        struct Pair {
            int sender;
            int channel;
            std::string plain;
            std::string cipher;
            size_t at = 0;
        };
        // Both pairs share the channel and differ in sender, so only the sender can keep their
        // decryption apart. The five extra bytes give the two plaintexts different lengths.
        Pair pairs[2] = {{7, 3, bytes(size, 11), {}}, {8, 3, bytes(size + 5, 12), {}}};
        for (Pair& pair : pairs) {
            SenderCipher cipher(key);
            // Several frames, the last one short.
            for (size_t at = 0; at < pair.plain.size(); at += 1000) {
                // For the size 1024 the frames hold 1000 and 24 bytes, which become 1008 and 32
                // bytes of ciphertext. The receiver has to drop four length bytes and the padding
                // of each frame.
                pair.cipher += cipher.frame(pair.plain.substr(at, 1000));
            }
        }
        // Cuts of 5, then 16k + 7 bytes: never on a block edge.
        std::mt19937 random(static_cast<unsigned>(size));
        bool first = true;
        std::vector<long> firstNotice;
        while (pairs[0].at < pairs[0].cipher.size() || pairs[1].at < pairs[1].cipher.size()) {
            // One piece per pair in each round, so a pair's unfinished block is still pending when
            // the other pair's data comes in.
            for (Pair& pair : pairs) {
                // The ciphertexts can run out in different rounds. The finished pair is then
                // skipped while the other one goes on.
                if (pair.at >= pair.cipher.size()) {
                    continue;
                }
                // After the first round the wanted size lies between 16 + 7 = 23 and 11200 + 7 =
                // 11207 bytes, so no such piece is a whole number of blocks.
                const size_t want = first ? 5 : 16 * (1 + random() % 700) + 7;
                const std::string piece = pair.cipher.substr(pair.at, want);
                // Advances by the real size, because substr returns less than wanted at the end of
                // the ciphertext.
                pair.at += piece.size();
                receive(s, dataXml(pair.sender, pair.channel, static_cast<long>(piece.size())), piece);
            }
            if (first) {
                // Five bytes are less than one 16-byte block, so nothing can be decrypted yet and
                // both notices report 0.
                EXPECT_EQ(s.session->recordsWithPrefix("Call:onClientDataReceived"),
                          (std::vector<std::string>{"Call:onClientDataReceived 7 3 0",
                                                    "Call:onClientDataReceived 8 3 0"}));
            }
            first = false;
        }
        // Nothing was taken during the loop, so this compares the whole plaintext at once. A lost,
        // repeated or swapped piece would show, and so would padding left in the data.
        EXPECT_EQ(s.session->takeReceived(7, 3), pairs[0].plain);
        EXPECT_EQ(s.session->takeReceived(8, 3), pairs[1].plain);
    }
}

TEST(SessionData, EncryptedTunnelChannelDecryptsIntoTheTunnel)
{
    const std::string key = bytes(32, 21);
    ScriptedSession s = onlineSession();
    s.session->setDecryptionPrototype(prototypeFor(key));
    SenderCipher cipher(key);
    const std::string plain = bytes(300, 22);
    // The 300 bytes and their length make 304, which is exactly 19 blocks, so this frame has no
    // padding.
    const std::string sealed = cipher.frame(plain);
    // The cut at 100 falls four bytes into the seventh block, which starts at 96. The rest of that
    // block comes with the second message and has to be joined to what was kept.
    receive(s, dataXml(2, FComSessionTunnel::iTunnelChannelId, -1), sealed.substr(0, 100));
    receive(s, dataXml(2, FComSessionTunnel::iTunnelChannelId, -1), sealed.substr(100));
    // The tunnel must receive plaintext without the length bytes, and the ordinary data notice
    // must stay silent for its channel.
    EXPECT_EQ(s.tunnel->sessionDataBytes(), plain);
    EXPECT_TRUE(s.session->recordsWithPrefix("Call:onClientDataReceived").empty());
}

TEST(SessionData, BufferReportsCreditAndSlotBytes)
{
    struct Case {
        const char* name;
        S::StateType state;
        std::string header;
        int slotBytesBefore;
        std::vector<std::string> calls;  // changeAvailableBufferSize and updateClientBufferInfo
        int slotBytesAfter;
        Line line;
    };
    // A negative iMyBufSize is credit and is passed on with its sign turned, so -3000 gives 3000.
    // An iSlotRecvSize is subtracted from the unconfirmed slot bytes, so 5000 - 1200 leaves 3800.
    // Results outside the int range stop at its ends: 10 + 2147483648 gives INT_MAX and -10 -
    // 2147483647 gives INT_MIN. Reports are refused when offline, whereas the two replies are
    // still processed there. Missing elements count as 0 or false, so a reply without bSuccess is
    // a failure.
    const std::vector<Case> cases = {
        {"credit", S::StateOnline, "<SessionBufferInfo><iMyBufSize>-3000</iMyBufSize></SessionBufferInfo>", 0,
         {"Call:changeAvailableBufferSize 3000"}, 0,
         {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"positive size adds nothing", S::StateJoining, "<SessionBufferInfo><iMyBufSize>5</iMyBufSize></SessionBufferInfo>",
         0, {}, 0, {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"most negative size saturates", S::StateOnline,
         "<SessionBufferInfo><iMyBufSize>-2147483648</iMyBufSize></SessionBufferInfo>", 0,
         {"Call:changeAvailableBufferSize 2147483647"}, 0,
         {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"slot bytes lowered", S::StateOnline, "<SessionBufferInfo><iSlotRecvSize>1200</iSlotRecvSize></SessionBufferInfo>",
         5000, {}, 3800, {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"slot bytes may go negative", S::StateOnline,
         "<SessionBufferInfo><iSlotRecvSize>1200</iSlotRecvSize></SessionBufferInfo>", 200, {}, -1000,
         {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"slot bytes saturate", S::StateOnline,
         "<SessionBufferInfo><iSlotRecvSize>-2147483648</iSlotRecvSize></SessionBufferInfo>", 10, {}, INT_MAX,
         {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"participants' buffers in order", S::StateOnline,
         "<SessionBufferInfo><ClientBuffers><ClientBufferInfo><iClientId>5</iClientId><iOutstandingSize>10"
         "</iOutstandingSize><iSendBufferSize>20</iSendBufferSize><bOverflow>true</bOverflow></ClientBufferInfo>"
         "<ClientBufferInfo><iClientId>9</iClientId></ClientBufferInfo></ClientBuffers></SessionBufferInfo>",
         0, {"Call:updateClientBufferInfo 5 10 20 true", "Call:updateClientBufferInfo 9 0 0 false"}, 0,
         {"SessionManager", "<SessionBufferInfo> updates local buffer-reflection of remote clients"}},
        {"report outside the session", S::StateOffline,
         "<SessionBufferInfo><iMyBufSize>-3000</iMyBufSize><iSlotRecvSize>7</iSlotRecvSize></SessionBufferInfo>", 100,
         {}, 100, {"SessionManager", "Rejecting <SessionBufferInfo>, because the session object is not \"online\""}},
        {"failed send reply changes nothing", S::StateOnline,
         "<SessionSendDataReply><base><bSuccess>false</bSuccess><iErrorCode>4</iErrorCode></base><iMyBufSize>-500"
         "</iMyBufSize></SessionSendDataReply>",
         0, {}, 0, {"SessionManager", "<SessionSendDataReply> returns Error:", "4"}},
        {"send reply credit", S::StateOffline,
         "<SessionSendDataReply><base><bSuccess>true</bSuccess></base><iMyBufSize>-500</iMyBufSize>"
         "</SessionSendDataReply>",
         0, {"Call:changeAvailableBufferSize 500"}, 0,
         {"SessionManager", "<SessionSendDataReply> returns success and a buffersize change of:", "-500"}},
        {"slot reply", S::StateOffline,
         "<SessionUpdateSlotReply><base><bSuccess>true</bSuccess></base><iSlotRecvSize>300</iSlotRecvSize>"
         "</SessionUpdateSlotReply>",
         1000, {}, 700, {"SessionManager", "<SessionUpdateSlotReply> has notified a successful slot update"}},
        {"failed slot reply", S::StateOnline,
         "<SessionUpdateSlotReply><base><iErrorCode>9</iErrorCode></base><iSlotRecvSize>300</iSlotRecvSize>"
         "</SessionUpdateSlotReply>",
         1000, {}, 1000,
         {"SessionManager", "<SessionUpdateSlotReply> has notified a failure during slot update", "Error:", "9"}},
        {"slot reply saturates", S::StateOnline,
         "<SessionUpdateSlotReply><base><bSuccess>true</bSuccess></base><iSlotRecvSize>2147483647</iSlotRecvSize>"
         "</SessionUpdateSlotReply>",
         -10, {}, INT_MIN, {"SessionManager", "<SessionUpdateSlotReply> has notified a successful slot update"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietScriptedSession();
        s.session->updateState(S::StateJoining);
        // The participant list is delivered while joining, before the case's own state is set, so
        // each case starts with the same participant.
        receive(s, infoXml({{5}}));
        s.session->updateState(c.state);
        // Brings the counter to the case's starting value. A negative amount is used as well, to
        // get near the lower end of the range.
        s.session->addUnconfirmedSlotBytes(c.slotBytesBefore);
        s.session->clearRecords();
        receive(s, c.header);
        std::vector<std::string> calls;
        // Other calls may be recorded along the way, so only the two kinds under test are kept.
        // Their order is preserved, which is how the case with two participants checks the
        // sequence.
        for (const std::string& record : s.session->recordsWithPrefix("Call:")) {
            if (record.rfind("Call:changeAvailableBufferSize", 0) == 0 ||
                record.rfind("Call:updateClientBufferInfo", 0) == 0) {
                calls.push_back(record);
            }
        }
        EXPECT_EQ(calls, c.calls);
        // Checked in each case, so a message about buffer credit must also leave the slot bytes as
        // they were.
        EXPECT_EQ(s.session->UnconfirmedSlotBytes(), c.slotBytesAfter);
        EXPECT_TRUE(hasLine(*s.book, c.line));
    }
}

TEST(SessionData, ClientBufferInfoReachesTheParticipant)
{
    ScriptedSession s = onlineSession();
    receive(s, infoXml({{5}}));
    s.session->clearRecords();
    // The result says whether the participant is known: 5 was introduced above, 6 was not.
    EXPECT_TRUE(s.session->updateClientBufferInfo(5, 10, 20, true));
    EXPECT_TRUE(s.session->updateClientBufferInfo(5, 10, 20, false));  // sizes unchanged: no update
    EXPECT_FALSE(s.session->updateClientBufferInfo(6, 1, 1, true));
    // Three calls lead to a single hook. The second brings the same sizes and the third an unknown
    // participant, and neither reports an update.
    EXPECT_EQ(s.session->recordsWithPrefix("Hook:onClientUpdated"),
              std::vector<std::string>{"Hook:onClientUpdated 5 4"});
    FRef<S::Client> client = s.session->getClient(5);
    // Still true although the second call passed false: with unchanged sizes the overflow flag is
    // not taken over either.
    EXPECT_TRUE(client->BufferOverflow());
    EXPECT_EQ(client->OutstandingSize(), 10);
    EXPECT_EQ(client->SendBufferSize(), 20);
}

TEST(SessionData, SlotValuesOfEveryTypeInAnyState)
{
    struct Case {
        const char* name;
        std::string members;
        std::string content;
        // The type the stored slot must report. It differs from the sent one where that is unknown
        // or missing, and is then 1.
        int type;
        std::string value;  // the value as text; binary as its bytes
    };
    const std::string ten = bytes(10, 31);
    // The type number alone decides which element is read. Binary values come from the message
    // content and take all ten bytes even when iBinaryDataLength says 3. An unknown type drops the
    // integer sent with it, and a message without a type drops its content.
    const std::vector<Case> cases = {
        {"bool", "<dataType>2</dataType><bBoolValue>true</bBoolValue>", "", 2, "1"},
        {"int", "<dataType>4</dataType><iIntValue>-42</iIntValue>", "", 4, "-42"},
        {"double", "<dataType>8</dataType><dDecimalValue>2.5</dDecimalValue>", "", 8, "2.5"},
        {"text", "<dataType>16</dataType><sStringValue>hello</sStringValue>", "", 16, "hello"},
        {"binary 32", "<dataType>32</dataType>", ten, 32, ten},
        {"binary 64 whatever the length says", "<dataType>64</dataType><iBinaryDataLength>3</iBinaryDataLength>",
         ten, 64, ten},
        {"binary 128 without content", "<dataType>128</dataType>", "", 128, ""},
        {"unknown type", "<dataType>3</dataType><iIntValue>5</iIntValue>", "", 1, ""},
        {"no type", "", ten, 1, ""},
    };
    // Unlike session data, slot values are accepted outside the online state, so each case runs
    // both idle and online.
    for (S::StateType state : {S::StateIdle, S::StateOnline}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(state));
            ScriptedSession s = quietScriptedSession();
            s.session->updateState(state);
            s.session->clearRecords();
            receive(s, "<SessionSlotData><iClientId>7</iClientId><sKey>pic</sKey>" + c.members + "</SessionSlotData>",
                    c.content);
            const auto slots = s.session->updatedSlots();
            // Stops the test here if the count is wrong, because the lines below read the first
            // element.
            ASSERT_EQ(slots.size(), 1u);
            EXPECT_EQ(slots[0].Key().ClientId(), 7);
            EXPECT_EQ(slots[0].Type(), c.type);
            std::string value;
            // Chosen by the expected type, which was compared just before, so that each value is
            // read as the type it should have.
            switch (c.type) {
            case 2: value = slots[0].Value().As<bool>() ? "1" : "0"; break;
            case 4: value = std::to_string(slots[0].Value().As<int>()); break;
            // Comparing with == is exact here, since 2.5 has an exact binary form. Any other value
            // becomes "?" and fails the comparison below.
            case 8: value = slots[0].Value().As<double>() == 2.5 ? "2.5" : "?"; break;
            case 16: {
                const FGStr<wchar_t> text = slots[0].Value().As<FGStr<wchar_t>>();
                for (const wchar_t* p = text.str(); p != nullptr && *p != 0; ++p) {
                    value.push_back(static_cast<char>(*p));
                }
                break;
            }
            case 32:
            case 64:
            case 128: {
                const TFBinary<unsigned char> data = slots[0].Value().As<TFBinary<unsigned char>>();
                // The size is passed along because the random bytes may contain zeros, at which a
                // plain C string would end.
                value.assign(reinterpret_cast<const char*>(data.Data()), static_cast<size_t>(data.Size()));
                break;
            }
            // Type 1 carries nothing to compare, so the text stays empty, as its cases expect.
            default: break;
            }
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(hasLine(*s.book, {"SessionManager", "Receiving a <SessionSlotData> notification", "pic", "7"}));
            // The record names the slot as client id, "#" and key. Exactly one event is expected,
            // also for the slots that end up without a value.
            EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate"),
                      std::vector<std::string>{"Event:SessionSlotUpdate 7#pic"});
        }
    }
}

// Each slot message is decrypted by a fresh stream and is complete in itself.
TEST(SessionData, EncryptedSlotsDecryptPerMessage)
{
    const std::string key = bytes(32, 41);
    ScriptedSession s = onlineSession();
    // Must be set before the first slot message, as all three are sent encrypted.
    s.session->setDecryptionPrototype(prototypeFor(key));
    // The first value fills 44 blocks with its length (704 bytes). The second needs 37 bytes and
    // is padded to 48, which is three blocks.
    const std::string first = bytes(700, 42), second = bytes(33, 43);
    SenderCipher one(key), two(key);
    receive(s, "<SessionSlotData><iClientId>3</iClientId><sKey>a</sKey><dataType>32</dataType></SessionSlotData>",
            one.frame(first));
    // A cut message is no whole value: it is dropped, not stored or
    // announced, and nothing of it reaches the next one.
    const std::string sealed = two.frame(second);
    // Twenty bytes are one whole block and four bytes of the next. The first block already
    // declares 33 bytes of data but holds only 12 of them, so the value cannot be completed.
    receive(s, "<SessionSlotData><iClientId>3</iClientId><sKey>b</sKey><dataType>32</dataType></SessionSlotData>",
            sealed.substr(0, 20));
    // The same ciphertext in full under another key. It can only decrypt correctly if the 20 bytes
    // sent before have left nothing behind.
    receive(s, "<SessionSlotData><iClientId>3</iClientId><sKey>c</sKey><dataType>32</dataType></SessionSlotData>",
            sealed);
    const auto slots = s.session->updatedSlots();
    ASSERT_EQ(slots.size(), 2u);
    // Copies with the explicit size, as the binary value may contain zero bytes.
    auto bin = [](const TFComSessionSlot<FComSessionSlotKey>& slot) {
        const TFBinary<unsigned char> data = slot.Value().As<TFBinary<unsigned char>>();
        return std::string(reinterpret_cast<const char*>(data.Data()), static_cast<size_t>(data.Size()));
    };
    EXPECT_EQ(bin(slots[0]), first);
    // The second stored slot is "c", which shows that "b" was skipped and not stored empty.
    EXPECT_EQ(std::wstring(slots[1].Key().NameText()), L"c");
    EXPECT_EQ(bin(slots[1]), second);
    // The object serves as the key to look for and as the place for a result. The lookup has to
    // fail, so its value is not read.
    TFComSessionSlot<FComSessionSlotKey> cut(FComSessionSlotKey(L"b", 3));
    EXPECT_FALSE(s.session->findSlotData(cut.Key(), cut));
    EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate"),
              (std::vector<std::string>{"Event:SessionSlotUpdate 3#a", "Event:SessionSlotUpdate 3#c"}));
}

TEST(SessionData, SlotDeletionReportsPropertyAndEmptySlot)
{
    // A minimal service that lets startup and shutdown succeed, ignores channel data and collects
    // the names of changed properties in the order they are reported.
    struct Service : FComSessionService {
        Service() : FComSessionService(FGUID(5, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0, 6) {}
        bool onServiceStartup() override { return true; }
        bool onServiceShutdown() override { return true; }
        void onChannelDataNotification(int, long) override {}
        void onSessionPropertyChanged(const wchar_t* name) override
        {
            std::string text;
            // Narrows by cutting each character to a byte, which is enough for the ASCII names
            // used here. A null name is recorded as an empty string.
            for (; name != nullptr && *name != 0; ++name) {
                text.push_back(static_cast<char>(*name));
            }
            properties.push_back(text);
        }
        std::vector<std::string> properties;
    };
    {
        ScriptedSession s = onlineSession();
        FReference<Service> service(new Service());
        s.session->attachService(service);
        // Attaching may leave records of its own, so they are cleared before the deletion is
        // received.
        s.session->clearRecords();
        // A negative client id and a key with an asterisk must both come through unchanged: the
        // call, the property and the event all name "-4#img*".
        receive(s, "<SessionClearSlotNotification><iClientId>-4</iClientId><sKey>img*</sKey>"
                   "</SessionClearSlotNotification>");
        EXPECT_EQ(s.session->recordsWithPrefix("Call:removeLocalSlotData"),
                  std::vector<std::string>{"Call:removeLocalSlotData -4#img*"});
        EXPECT_EQ(service->properties, std::vector<std::string>{"-4#img*"});
        EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate"),
                  std::vector<std::string>{"Event:SessionSlotUpdate -4#img*"});
        EXPECT_TRUE(hasLine(*s.book, {"SessionManager",
                                      "<SessionClearSlotNotification> has notified a successful deletion of the "
                                      "following slot",
                                      "-4", "img*"}));
        // The service is detached while both it and the session still exist, since both go away at
        // the end of this block.
        s.session->detachService(service);
    }
    {
        ScriptedSession s = onlineSession();
        s.session->clearRecords();
        // Without sKey there is no slot to name, so nothing is removed or announced and only an
        // error is logged.
        receive(s, "<SessionClearSlotNotification><iClientId>4</iClientId></SessionClearSlotNotification>");
        EXPECT_TRUE(s.session->recordsWithPrefix("Call:removeLocalSlotData").empty());
        EXPECT_TRUE(s.session->recordsWithPrefix("Event:SessionSlotUpdate").empty());
        std::vector<Line> added;
        for (const Line& line : s.book->lines()) {
            // Skips the log entry written for the received message itself. The size is tested
            // first, because a line with fewer than two fields has no line[1].
            if (line.size() >= 2 && line[1] != "Processing received message: ") {
                added.push_back(line);
            }
        }
        const std::vector<Line> expected = {
            {"SessionManager", "<SessionClearSlotNotification> has raised a critical error"}};
        // The whole list is compared, so the error must be the only thing logged besides the
        // skipped entry. The success line would make this fail.
        EXPECT_EQ(added, expected);
    }
}

}  // namespace

namespace {

// What a server can make the session keep is bounded: participants,
// (channel, sender) pairs and the unread bytes of all FIFOs together.
TEST(SessionData, BoundOnParticipants)
{
    {
        ScriptedSession s = onlineSession();
        Structs::SessionInfo info;
        // Ids run from 1 to five beyond the limit, and all of them arrive in one update, so the
        // limit has to hold within a single list.
        for (int id = 1; id <= S::MaxParticipants + 5; ++id) {
            Structs::Client client;
            client.iClientId = id;
            info.clients.ArrayAdd(client);
        }
        s.session->updateClientObjects(info, true);
        EXPECT_EQ(s.session->getClientCount(), S::MaxParticipants);
        // One line is logged for each refused participant, not one for the whole update.
        EXPECT_EQ(s.book->linesStarting("SessionManager", "Ignoring a participant beyond the limit").size(), 5u);
    }
}

TEST(SessionData, BoundOnChannelAndSenderPairs)
{
    {
        FComSessionTiming timing = shortTiming(600000);
        // Lowered so that the limit is reached with about two thousand one-byte messages. It has
        // to be set before the session is made from this timing.
        timing.maxReceivePairs = 2000;
        ScriptedSession s = onlineSession(timing);
        const int pairs = static_cast<int>(timing.maxReceivePairs);
        // Channels 0 to 2002 are used. The first 2000 create their pairs, and the messages for
        // 2000, 2001 and 2002 are dropped.
        for (int channel = 0; channel < pairs + 3; ++channel) {
            receive(s, dataXml(7, channel, -1), "x");
        }
        EXPECT_EQ(s.book->linesStarting("SessionManager", "Dropping <SessionData> beyond the channel limit").size(), 3u);
        // Channel 2000 is the first one refused. The dropped message must not leave an empty FIFO
        // behind.
        EXPECT_FALSE(s.session->lockedReceiveFifo(7, pairs, [](S::Fifo&) {}));
        // A getDataSize on a new pair creates nothing past the bound either.
        EXPECT_EQ(s.session->getDataSize(7, pairs + 5), 0);
        EXPECT_FALSE(s.session->lockedReceiveFifo(7, pairs + 5, [](S::Fifo&) {}));
        // Known pairs still take data, whichever was first or last.
        receive(s, dataXml(7, 0, -1), "y");
        // The limit concerns new pairs only: channel 1999, the last one admitted, keeps accepting
        // data while the table is full.
        receive(s, dataXml(7, pairs - 1, -1), "z");
        EXPECT_EQ(s.session->takeReceived(7, 0), "xy");
        EXPECT_EQ(s.session->takeReceived(7, pairs - 1), "xz");
        // Released data frees the pairs.
        s.session->releaseSessionData();
        // A channel not used before is accepted now, which shows that the count of pairs went back
        // along with the data.
        receive(s, dataXml(7, pairs + 7, -1), "w");
        EXPECT_EQ(s.session->takeReceived(7, pairs + 7), "w");
    }
}

TEST(SessionData, BoundOnUnreadBytes)
{
    {
        FComSessionTiming timing = shortTiming(600000);
        // Eight pieces of one MiB fill this exactly, so the test needs little memory to reach the
        // limit.
        timing.maxUnreadBytes = 8L * 1024 * 1024;
        ScriptedSession s = onlineSession(timing);
        const std::string mib(1024 * 1024, 'z');
        const long pieces = timing.maxUnreadBytes / static_cast<long>(mib.size());
        // Ten pieces go round four channels. The first eight leave two MiB in each, and the last
        // two, for channels 0 and 1, are dropped. No single channel comes near the limit, so it
        // must be the sum that counts.
        for (long i = 0; i < pieces + 2; ++i) {
            receive(s, dataXml(7, static_cast<int>(i % 4), -1), mib);
        }
        EXPECT_EQ(s.book->linesStarting("SessionManager", "Dropping <SessionData>: receive buffers full").size(), 2u);
        long unread = 0;
        for (int channel = 0; channel < 4; ++channel) {
            s.session->lockedReceiveFifo(7, channel, [&](S::Fifo& fifo) { unread += fifo.UnreadSize(); });
        }
        // Equality shows that a piece reaching the limit exactly is still taken, and that a
        // dropped piece leaves no part of itself behind.
        EXPECT_EQ(unread, timing.maxUnreadBytes);
        // Once read, there is room again.
        s.session->takeReceived(7, 0);
        receive(s, dataXml(7, 0, -1), mib);
        // The count is still two, so this piece was accepted: reading channel 0 had freed two MiB
        // and the new piece needs one.
        EXPECT_EQ(s.book->linesStarting("SessionManager", "Dropping <SessionData>: receive buffers full").size(), 2u);
    }
}

}  // namespace
