/*
 * Drives a loopback server with hand-built records instead of real client sessions. Room gives a
 * client a link number, connects its packager and sends the capability handshake; after that, send
 * delivers one record and blocks until the server's layer has counted it. What the server pushed
 * is read from the meetings, while RawClient can also keep what arrived at the client's end. The
 * free functions turn structures into XML headers and back, and openAndJoin chains them into a
 * creator that has opened and joined a session.
 */
#pragma once

// Raw clients of one loopback server: packagers on loopback TCP that send the
// records a client would send, with the server's meetings and one session
// layer per link, and the headers of the records that make a member.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComMessage.h"
#include "FComPackager.h"
#include "FComStructs.h"
#include "FEncCryptRsa.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "QuietPackagerListener.h"

namespace FSpace::Testing::RawMeetings {
using FSpace::Server::Bytes;
using FSpace::Server::LoopbackSessionLayer;
using FSpace::Server::LoopbackSessionMeetings;
using FSpace::Server::LoopbackSessionServer;

using M = LoopbackSessionMeetings;

const char* const CreatorCaps = "kmo.engine.canpresent=true;kmo.session.requestserverrecording=false;";

template <class Record>
inline std::string xmlOf(const Record& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

// A header that does not parse adds a test failure showing its text, but the record is still
// returned, so the test runs on.
template <class Record>
inline Record parse(const std::string& header)
{
    Record record;
    EXPECT_TRUE(FEncXmlTools<char>::deserializeStructure(record, header.c_str())) << header;
    return record;
}

// Returns an empty string when the XML does not load or has no root, so such a header matches no
// record name.
inline std::string rootOf(const std::string& header)
{
    FEncXmlDocument<char> document;
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        return std::string();
    }
    const FMStr<char> tag = document.m_root->TagName();
    return std::string(tag.c_str(), static_cast<size_t>(tag.length()));
}

inline FGStr<wchar_t> wide(const std::string& text)
{
    // Turns each byte into one wide character, which is right for ASCII but would split a
    // multi-byte UTF-8 character.
    std::wstring out(text.begin(), text.end());
    return FGStr<wchar_t>(out.c_str());
}

// "0aff" gives the bytes 10 and 255. A last digit without a partner is dropped, so "0af" gives
// just 10, and a pair such as "zz" makes std::stoi throw.
inline M::Bytes unhex(const std::string& text)
{
    M::Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One key pair per test program: making them is slow under the sanitizers.
inline FEncCryptRsa& keyPair(int which)
{
    // The first call makes all three pairs, whichever is asked for, and later calls reuse them.
    // The index must be 0, 1 or 2.
    static FEncCryptRsa pairs[3] = {FEncCryptRsa(1024), FEncCryptRsa(1024), FEncCryptRsa(1024)};
    return pairs[which];
}

inline std::string publicKeyHex(int which)
{
    const TFBinary<unsigned char> der = keyPair(which).PublicKey().serialize();
    return M::hexOf(M::Bytes(der.Data(), der.Data() + der.Size()));
}

// A client's package link and nothing above it; it keeps the records it
// reads (header and content) when asked to.
class RawClient : public FTest::QuietPackagerListener {
public:
    struct Record {
        std::string header;
        std::string content;
    };

    std::atomic<bool> connected{false};
    // Off at first, and records that arrive meanwhile are dropped for good, so set it before
    // sending whatever brings the wanted answer.
    std::atomic<bool> keep{false};
    void onPackagerConnected(IFComPackager*) override { connected = true; }
    void onPackageReceived(IFComPackager* packager, int) override
    {
        FRef<FComPackage> package = packager->getPackage(0);
        if (!keep || !package || package->ContentLength() <= 0 || package->content == nullptr) {
            return;
        }
        TFBinary<unsigned char> buffer(package->content, package->ContentLength());
        FComMessage message(FComMessage::EncodingPlain);
        // A message that cannot be deserialized is still stored, as a record with empty header and
        // content, so it shows in the count.
        Record record;
        if (message.deserializeBin(buffer)) {
            const TFBinary<unsigned char> header = message.Header();
            const char* text = reinterpret_cast<const char*>(header.Data());
            // The header may end in a NUL inside its buffer; strnlen stops there and does not run
            // past the buffer when there is none.
            record.header.assign(text, header.Size() > 0 ? strnlen(text, static_cast<size_t>(header.Size())) : 0);
            if (message.ContentLength() > 0) {
                // The inner cast picks the message's conversion to a content pointer, and the
                // outer one makes it a character pointer.
                record.content.assign(static_cast<const char*>(static_cast<void const*>(message)),
                                      static_cast<size_t>(message.ContentLength()));
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(std::move(record));
    }
    // Hands out a copy made under the lock, so a caller can walk it while more records arrive.
    std::vector<Record> kept() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }
    // Members die in reverse order, so the lock and the records would go before the packager. Room
    // therefore resets the packager itself first, while a callback could still use them.
    std::unique_ptr<FComPackager> packager;

private:
    mutable std::mutex lock;
    std::vector<Record> records;
};

// The server, its meetings and one layer per raw client.
class Room {
public:
    Room() { EXPECT_TRUE(server.start()); }
    ~Room()
    {
        // Each client is unregistered before its packager goes, so closing the link raises no
        // event on it. The layers follow, as they refer to the server, and the violations are read
        // last so that those from closing count too.
        for (RawClient& client : clients) {
            client.packager->unregisterEventHandler(&client);
            client.packager.reset();
        }
        layers.clear();
        EXPECT_EQ(server.violations(), std::vector<std::string>());
    }

    // A connected client whose capability handshake the server has; its link.
    size_t add(const std::string& caps = CreatorCaps)
    {
        // The link number is the index into both layers and clients, which holds because each add
        // appends one entry to both.
        const size_t link = layers.size();
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, link));
        layers.back()->useMeetings(&meetings);
        // A deque keeps its elements in place as it grows, which matters because the packager
        // holds this client's address as its event handler.
        RawClient& client = clients.emplace_back();
        const Bytes key = server.signerPublicKey();
        FEncCryptRsa::PublicKeyType signer;
        signer.deserialize(key.data(), static_cast<long>(key.size()));
        client.packager = std::make_unique<FComPackager>(sessionTransporter(server.port()),
                                                         FRef<FEncProvider>(new FEncCryptRsaSigner(signer)));
        const Bytes iv = server.iv();
        client.packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        // Must come before connect; otherwise the connected event could pass unheard and the wait
        // below would run out.
        client.packager->registerEventHandler(&client);
        client.packager->connect(L"127.0.0.1");
        EXPECT_TRUE(meetings.waitFor([&] { return client.connected.load(); }));
        Structs::CapabilityHandshake handshake;
        handshake.strCapabilities = wide(caps);
        handshake.strPlatform = L"Linux";
        send(link, xmlOf(handshake));
        return link;
    }

    // Sends a header (and content) and waits until the server has handled it.
    void send(size_t link, const std::string& header, const std::string& content = std::string())
    {
        // Read before sending, since the server may handle the record at once. With 4 messages
        // handled so far, the wait below is for the fifth; a count read later could be 5 already
        // and the wait would be for a sixth.
        const size_t before = layers.at(link)->messageCount();
        FComMessage message(FComMessage::EncodingPlain);
        message.Header(header.c_str());
        message.Content(content.data(), static_cast<long>(content.size()));
        FRef<TFBinary<unsigned char>> frame = message.serialize();
        EXPECT_GT(clients.at(link).packager->sendPackage(frame->Data(), frame->Size(), 0), 0);
        EXPECT_TRUE(layers.at(link)->waitForMessages(before + 1));
    }

    // The headers pushed to the link once there are at least count.
    // What the meetings pushed to the link but the participant records
    // ("SessionInfo", "ClientUpdateNotification"), which the participants
    // tests follow.
    std::vector<std::string> records(size_t link) const
    {
        // Filters afresh on each call, so positions in the result count just the records that
        // pass, not everything pushed.
        std::vector<std::string> out;
        for (const std::string& header : meetings.pushed(link)) {
            const std::string root = rootOf(header);
            if (root != "SessionInfo" && root != "ClientUpdateNotification") {
                out.push_back(header);
            }
        }
        return out;
    }

    // Returns the whole filtered list, which may be longer than count. If the wait runs out, a
    // failure is recorded and the shorter list is still returned, so indexing into it needs care.
    std::vector<std::string> pushed(size_t link, size_t count)
    {
        EXPECT_TRUE(meetings.waitFor([&] { return records(link).size() >= count; }))
            << "link " << link << " has " << records(link).size() << " of " << count;
        return records(link);
    }

    // Does not wait; call pushed first when records are still on their way.
    std::vector<std::string> roots(size_t link)
    {
        std::vector<std::string> out;
        for (const std::string& header : records(link)) {
            out.push_back(rootOf(header));
        }
        return out;
    }

    LoopbackSessionServer server;
    LoopbackSessionMeetings meetings;
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    std::deque<RawClient> clients;
};

inline std::string openHeader(int desired = 0, const std::string& password = "pw", int maxClients = 25)
{
    Structs::SessionOpen open;
    open.strVersion = L"4.1";
    open.strClientVersion = L"3.30.0001";
    open.iMaxClients = maxClients;
    open.strSessionPassword = wide(password);
    open.iDesiredSessionId = desired;
    open.iEncryptionType = 1;
    return xmlOf(open);
}

// The client's public key travels in the header as hex. Use another keyPairIndex, up to 2, for a
// client that must have a key of its own.
inline std::string connectHeader(int session, const std::string& password, int keyPairIndex = 0)
{
    Structs::SessionConnect connect;
    connect.iSessionId = session;
    connect.strSessionPassword = wide(password);
    connect.strSessionUsername = L"user";
    connect.strVersion = L"4.1";
    connect.strClientVersion = L"3.30.0002";
    connect.strRSAPK = wide(publicKeyHex(keyPairIndex));
    return xmlOf(connect);
}

inline std::string baseXml(int session, int key, int client)
{
    return "<base><iSession>" + std::to_string(session) + "</iSession><iSessionKey>" + std::to_string(key) +
           "</iSessionKey><iClientId>" + std::to_string(client) + "</iClientId></base>";
}

// The aes text goes in as given; nothing is encrypted here.
inline std::string permitHeader(int session, int key, int client, int identifier, const std::string& aes)
{
    Structs::ClientPermitJoin permit;
    permit.base.Value().iSession = session;
    permit.base.Value().iSessionKey = key;
    permit.base.Value().iClientId = client;
    permit.identifier = identifier;
    permit.strAESEncrypted = wide(aes);
    permit.bUseDirect = true;
    return xmlOf(permit);
}

// A creator that opened and joined: its link, the session number and key.
struct Opened {
    size_t link = 0;
    int id = 0;
    int key = 0;
};

// Works by position in the filtered list, so nothing else may be sent on this link in between.
inline Opened openAndJoin(Room& room, const std::string& password = "pw")
{
    Opened out;
    out.link = room.add();
    // Records may be there already after the handshake. If before is 1, the open reply is the
    // second record (index 1), the connect reply the third (index 2), and the wait after
    // connecting is for four.
    const size_t before = room.records(out.link).size();
    room.send(out.link, openHeader(0, password));
    out.id = parse<Structs::SessionOpenReply>(room.pushed(out.link, before + 1).back()).iSessionId.Value();
    room.send(out.link, connectHeader(out.id, password));
    // Waits for one record beyond the connect reply, so that a test which counts from here does
    // not meet it late.
    const auto replies = room.pushed(out.link, before + 3);
    out.key = parse<Structs::SessionConnectReply>(replies[before + 1]).iSessionKey.Value();
    return out;
}

}  // namespace FSpace::Testing::RawMeetings
