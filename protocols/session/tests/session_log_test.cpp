// Session log entries: the flags the manager adds, the swallowed echo, the
// bound on remembered entries, and sending without loggers.

#include "FComSessionLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using namespace FSpace;
using Manager = FComSessionLogManager;

namespace {

// Holds owned copies of one writeLogEntry call, so a test can compare them after the call has
// returned. RecordingLogger fills it by position, so the member order has to stay in step with the
// initializer there.
struct Written {
    int32_t service;
    int source;
    int target;
    std::wstring key;
    uint32_t flags;
    std::wstring sourceName;
    std::wstring targetName;
    std::vector<std::wstring> parameters;
    bool received;
};

class RecordingLogger : public FComSessionLogger {
public:
    void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FGStr<wchar_t> messageKey,
                       uint32_t flags, FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                       FList<FGStr<wchar_t>> parameters, bool received) override
    {
        // The empty braces stand for the parameters, which are appended one by one below.
        Written w{serviceId, sourceClientId, targetClientId, messageKey.c_str(), flags, sourceName.c_str(),
                  targetName.c_str(), {}, received};
        for (const auto& p : parameters) {
            w.parameters.push_back(p.c_str());
        }
        // Taken only for the push: the copy is already complete, so the lock is held briefly.
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(w);
    }
    std::vector<Written> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Moving out leaves the member vector empty, so a call returns just what was written since
        // the previous one. The tests rely on this when they call taken() twice and expect an
        // empty result the second time.
        return std::move(entries);
    }

    std::mutex lock;
    std::vector<Written> entries;
};

// Sends as the session does: its own id and names filled in.
class TestManager : public Manager {
public:
    // Stands in for the network send. The source id and both names are references, and what is
    // stored in them is what log() hands to the loggers afterwards: the first SessionLog test gets
    // 5, "me" and "them" back from here. With target 0 the target name is left as it came in.
    void sendLogEntry(FGUID id, LogEntryServiceId, int& sourceClientId, int targetClientId, FGStr<wchar_t>,
                      LogEntryOptionFlags flags, FGStr<wchar_t>& sourceName, FGStr<wchar_t>& targetName,
                      FList<FGStr<wchar_t>>) override
    {
        sent.push_back(id);
        sentFlags.push_back(flags);
        sourceClientId = ownId;
        sourceName = L"me";
        if (targetClientId != 0) {
            targetName = L"them";
        }
    }
    using Manager::seenEntryCount;

    // Separate from setLocalClientId(): this is the id the send fills in, the other is the id the
    // manager compares against.
    int ownId = 0;
    std::vector<FGUID> sent;
    std::vector<uint32_t> sentFlags;
};

// Only the first field varies, so the same n gives an equal id again, which is how a test repeats
// an entry.
FGUID guid(unsigned n)
{
    return FGUID(n, 1, 2, 3, 4, 5, 6, 7, 8, 9);
}

FList<FGStr<wchar_t>> params(std::initializer_list<const wchar_t*> texts)
{
    FList<FGStr<wchar_t>> out;
    for (const wchar_t* t : texts) {
        out.add(FGStr<wchar_t>(t));
    }
    return out;
}

// Everything but the id, the two clients and the flags is fixed. The cast lets a case pass a raw
// bit pattern such as 0x1.
void receive(Manager& manager, const FGUID& id, int source, int target, uint32_t flags = 0)
{
    manager.onLogEntryReceived(id, Manager::ServiceDesktopSharing, source, target, FGStr<wchar_t>(L"KEY"),
                               static_cast<Manager::LogEntryOptionFlags>(flags), FGStr<wchar_t>(L"src"),
                               FGStr<wchar_t>(L"dst"), params({}));
}

// One row of the flag table: the entry as it arrives, and in the last member the flags the logger
// has to be given.
struct FlagCase {
    const char* name;
    int local;  // 0: never set
    int source;
    int target;
    uint32_t given;
    uint32_t passed;
};

// gtest finds this by argument lookup and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionLogFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SessionLogFlags, AddsTheLocalBits)
{
    const FlagCase& c = GetParam();
    TestManager manager;
    auto logger = FRef<RecordingLogger>(new RecordingLogger);
    manager.attachLogger(logger);
    // An id of 0 is not passed on, so these cases run with the manager as it was constructed.
    if (c.local != 0) {
        manager.setLocalClientId(c.local);
    }
    receive(manager, guid(1), c.source, c.target, c.given);
    const auto written = logger->taken();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].flags, c.passed) << std::hex << written[0].flags;
    EXPECT_TRUE(written[0].received);
}

// The bits add up: a source equal to the local id gives 0x200, a target equal to it 0x400, and a
// zero source or target 0x800. So 5 to 0 with local id 5 is 0x200 + 0x800 = 0xA00. An unset local
// id gives 0x480 whatever the ids are, and a source of 0 does not then count as the local client,
// hence 0xC80 without 0x200.
const FlagCase kFlagCases[] = {
    {"LocalIdUnknown", 0, 3, 7, 0, 0x480},
    {"LocalIdUnknownKeepsProducerBits", 0, 3, 7, 0x1, 0x481},
    {"FromThisClient", 5, 5, 7, 0, 0x200},
    {"ToThisClient", 5, 7, 5, 0, 0x400},
    {"ToItself", 5, 5, 5, 0, 0x600},
    {"BetweenOthers", 5, 6, 7, 0x80, 0x80},
    {"NoTarget", 5, 6, 0, 0, 0x800},
    {"NoSourceFromUnknownLocal", 0, 0, 7, 0, 0xC80},
    {"FromThisClientToNobody", 5, 5, 0, 0, 0xA00},
};

// The names become part of the test names, which gtest limits to letters, digits and underscores
// and requires to be unique.
INSTANTIATE_TEST_SUITE_P(Entries, SessionLogFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLog, LocalEntryIsSentShownOnceAndItsEchoSwallowed)
{
    TestManager manager;
    manager.ownId = 5;
    manager.setLocalClientId(5);
    auto logger = FRef<RecordingLogger>(new RecordingLogger);
    manager.attachLogger(logger);

    manager.log(Manager::ServiceDesktopSharing, 7, FGStr<wchar_t>(L"WINDOW_SHARED"), Manager::FlagWindowSharing,
                params({L"a", L"b"}));
    ASSERT_EQ(manager.sent.size(), 1u);
    // The send carries the caller's flag alone. The 0x200 for a local source shows up only in what
    // the logger gets, 0x280.
    EXPECT_EQ(manager.sentFlags[0], 0x80u);
    auto written = logger->taken();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].service, 4);
    EXPECT_EQ(written[0].source, 5);
    EXPECT_EQ(written[0].target, 7);
    EXPECT_EQ(written[0].key, L"WINDOW_SHARED");
    EXPECT_EQ(written[0].flags, 0x280u);
    EXPECT_EQ(written[0].sourceName, L"me");
    EXPECT_EQ(written[0].targetName, L"them");
    EXPECT_EQ(written[0].parameters, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_FALSE(written[0].received);

    // The server's echo is swallowed and forgotten; a second echo shows again.
    const FGUID id = manager.sent[0];
    receive(manager, id, 5, 7);
    EXPECT_TRUE(logger->taken().empty());
    EXPECT_EQ(manager.seenEntryCount(), 0);
    receive(manager, id, 5, 7);
    written = logger->taken();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].received);
}

// The server's echo of a local entry can come back while the entry is still
// being sent: it is swallowed, and the entry is shown once, as local.
TEST(SessionLog, AnEchoArrivingDuringTheSendIsSwallowed)
{
    // Delivers the echo from inside the send, before log() has gone on to the loggers. The id must
    // therefore be remembered before sending, and a non-recursive lock held across the send would
    // deadlock here.
    class EchoingManager : public TestManager {
    public:
        void sendLogEntry(FGUID id, LogEntryServiceId service, int& sourceClientId, int targetClientId,
                          FGStr<wchar_t> key, LogEntryOptionFlags flags, FGStr<wchar_t>& sourceName,
                          FGStr<wchar_t>& targetName, FList<FGStr<wchar_t>> parameters) override
        {
            TestManager::sendLogEntry(id, service, sourceClientId, targetClientId, key, flags, sourceName, targetName,
                                      parameters);
            receive(*this, id, ownId, targetClientId);
        }
    } manager;
    manager.ownId = 5;
    manager.setLocalClientId(5);
    auto logger = FRef<RecordingLogger>(new RecordingLogger);
    manager.attachLogger(logger);

    manager.log(Manager::ServiceDesktopSharing, 7, FGStr<wchar_t>(L"WINDOW_SHARED"), Manager::FlagWindowSharing,
                params({}));
    const auto written = logger->taken();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(written[0].received);
    EXPECT_EQ(written[0].flags, 0x280u);
    // Zero also shows that the id is not remembered again once the send returns.
    EXPECT_EQ(manager.seenEntryCount(), 0);
}

TEST(SessionLog, EntriesFromOthersReachEveryLoggerOnceInAttachOrder)
{
    TestManager manager;
    std::vector<int> order;
    std::mutex lock;
    // Both instances append to the same vector, so it holds the interleaving of the two loggers
    // and not just a count for each.
    struct Ordered : RecordingLogger {
        Ordered(std::vector<int>& o, std::mutex& l, int n) : order(o), orderLock(l), number(n) {}
        void writeLogEntry(int32_t s, int a, int b, FGStr<wchar_t> k, uint32_t f, FGStr<wchar_t> sn,
                           FGStr<wchar_t> tn, FList<FGStr<wchar_t>> p, bool r) override
        {
            RecordingLogger::writeLogEntry(s, a, b, k, f, sn, tn, p, r);
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back(number);
        }
        std::vector<int>& order;
        std::mutex& orderLock;
        int number;
    };
    manager.attachLogger(FRef<FComSessionLogger>(new Ordered(order, lock, 1)));
    manager.attachLogger(FRef<FComSessionLogger>(new Ordered(order, lock, 2)));
    receive(manager, guid(10), 3, 4);
    receive(manager, guid(11), 3, 4);
    // Entry 10 visits both loggers before entry 11 reaches the first.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

TEST(SessionLog, WithoutLoggersEntriesAreStillSentAndRecorded)
{
    TestManager manager;
    manager.ownId = 2;
    manager.log(Manager::ServiceDesktopSharing, 0, FGStr<wchar_t>(L"K"), static_cast<Manager::LogEntryOptionFlags>(0),
                params({}));
    receive(manager, guid(20), 9, 2);
    EXPECT_EQ(manager.sent.size(), 1u);
    // One from log() and one from the received entry: both kinds are remembered even though no
    // logger was there to show them.
    EXPECT_EQ(manager.seenEntryCount(), 2);

    // Attached later, a logger does not see the echo of the recorded entry.
    auto logger = FRef<RecordingLogger>(new RecordingLogger);
    manager.attachLogger(logger);
    receive(manager, manager.sent[0], 2, 0);
    EXPECT_TRUE(logger->taken().empty());
}

TEST(SessionLog, RemembersAtMostTheNewestEntries)
{
    TestManager manager;
    auto logger = FRef<RecordingLogger>(new RecordingLogger);
    manager.attachLogger(logger);
    // One more than the bound, so exactly the first id, guid(100), has to go.
    const unsigned total = Manager::MaxSeenEntries + 1;
    for (unsigned n = 0; n < total; ++n) {
        receive(manager, guid(100 + n), 3, 4);
    }
    EXPECT_EQ(manager.seenEntryCount(), static_cast<long>(Manager::MaxSeenEntries));
    // Forgetting an old id does not affect what was shown: every entry reached the logger once.
    EXPECT_EQ(logger->taken().size(), total);
    // The oldest was dropped: its echo shows again. The newest is still swallowed.
    receive(manager, guid(100), 3, 4);
    EXPECT_EQ(logger->taken().size(), 1u);
    receive(manager, guid(100 + total - 1), 3, 4);
    EXPECT_TRUE(logger->taken().empty());
}

}  // namespace
