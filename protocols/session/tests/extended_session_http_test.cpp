// Client sessions that reach the server by different transports in one
// meeting: TCP on port 5000, plain HTTP polling through the HTTP relay in
// front of the server, and chunked HTTPS through a TLS relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "HttpRelay.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::vector<int> liveIds(const ExtendedClient& session)
{
    // Works on the list returned by one Clients() call and sorts the ids, so the result can be
    // compared with the server's sorted ids whatever order the clients appeared in.
    std::vector<int> out;
    const FComSession::ClientList clients = session.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        out.push_back(clients[i]->ClientId());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A kind 1 join-V2 text: the number and its check value.
std::wstring joinText(int number)
{
    const std::string text = std::to_string(number);
    // The check value starts at 63 and adds the character codes of the digits. For 10000 that is
    // 63 + 49 + 4 * 48 = 304, which is 48 modulo 256, so the text becomes 1000030.
    unsigned sum = 63;
    for (unsigned char c : text) {
        sum += c;
    }
    // Two hexadecimal digits and the closing zero; the modulo below keeps the value within two
    // digits.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum % 256);
    return wideOf(text + digits);
}

}  // namespace

TEST(ExtendedSessionTransports, TcpHttpAndFastHttpsJoinersMeet)
{
    ExtendedRoom room{};
    HttpRelay plain;
    ASSERT_TRUE(plain.start(false));
    ASSERT_TRUE(plain.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address() + "&poll_ms=200"));
    HttpRelay secure;
    ASSERT_TRUE(secure.start(true));
    ASSERT_TRUE(secure.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address()));
    const int id = room.meetings.openSession(L"pw");

    struct Joiner {
        const char* name;
        int32_t disabled;
        bool fastHttps;
        std::wstring list;
        // Chooses how the session number gets in: as a join text or directly through ID().
        bool byText;
    };
    const std::vector<Joiner> joiners = {
        {"tcp", 0, false, room.defaultList(), false},
        {"http", 6, false, L"10000-99999:127.0.0.1:" + std::to_wstring(plain.port()) + L"\r\n", true},
        {"fast-https", 5, true, L"10000-99999:127.0.0.1:" + std::to_wstring(secure.port()) + L"\r\n", false},
    };
    std::vector<ExtendedMember*> members;
    for (const Joiner& j : joiners) {
        SCOPED_TRACE(j.name);
        FSessionSettings settings = room.settings();
        settings.iDisabledProtocols = j.disabled;
        settings.bFastHttps = j.fastHttps;
        ExtendedMember& m = room.add(true, settings, j.list);
        if (j.byText) {
            ASSERT_TRUE(m.session->JoinV2Text(joinText(id).c_str(), true));
        } else {
            m.session->ID(id);
        }
        m.session->ClientName(wideOf(j.name).c_str());
        m.session->ClientPassword(L"pw");
        ASSERT_TRUE(m.session->initConnection());
        ASSERT_TRUE(m.session->waitForRecord("Joined", 60000));
        // For the joiner by text this shows that the number was read out of the text, since ID()
        // was not called with it.
        EXPECT_EQ(m.session->ID(), id);
        EXPECT_EQ(m.session->State(), FComSession::StateOnline);
        members.push_back(&m);
    }
    // The server's member list is the reference that each client's own list is held against.
    const auto session = room.meetings.session(id);
    ASSERT_TRUE(session);
    std::vector<int> ids;
    for (const auto& member : session->members) {
        ids.push_back(member.clientId);
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 3u);
    for (ExtendedMember* m : members) {
        // The first two clients joined before the session was complete, so they learn of later
        // members only afterwards and have to be waited for.
        EXPECT_TRUE(m->session->waitFor([&] { return liveIds(*m->session) == ids; })) << m->link;
    }
    // Each came in over its own relay.
    EXPECT_FALSE(plain.requests().empty());
    // A relay with no requests would mean that its client had got in by another way.
    EXPECT_FALSE(secure.requests().empty());
    for (const auto& r : plain.requests()) {
        EXPECT_EQ(r.local, "127.0.0.1");
    }
    // Undoes a setting that belongs to the class and would otherwise stay for later tests in this
    // process.
    FComHttpBase::setCaFile("");
}
