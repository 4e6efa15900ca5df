// Session log entries both ways, the flush and automatic-update notices,
// the server-side recording state and the presenter and controller choices.

#include <gtest/gtest.h>

#include "FComSessionService.h"
#include "session_participant_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Builds the parameter list in the order of the literals; `texts({})` gives an empty list, which
// the log entry tests use for an entry without parameters.
FList<FGStr<wchar_t>> texts(std::initializer_list<const wchar_t*> items)
{
    FList<FGStr<wchar_t>> out;
    for (const wchar_t* item : items) {
        out.add(FGStr<wchar_t>(item));
    }
    return out;
}

// Gives a session that is online as client 3 of session 11 with key 22. The member info is
// received while joining and names client 3 "Me" but gives client 4 no name, which is why later
// tests expect "{Client 4}" for it. Records and sent frames are cleared last, so a test compares
// only its own traffic.
ScriptedSession memberSession()
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 3);
    s.session->updateState(S::StateJoining);
    receive(s, infoXml({{3, L"Me"}, {4}}));
    s.session->updateState(S::StateOnline);
    s.session->clearRecords();
    s.packager->clearSent();
    return s;
}

// Each case runs on a fresh session, because the whole list of sent headers is compared and a
// frame left from an earlier case would break the match.
TEST(SessionNotices, SentLogEntryGoldenXmlAndNames)
{
    struct Case {
        const char* name;
        int target;
        // Up to five parameters go on the wire. The case with seven expects strParam1 to strParam5
        // and nothing of "6" and "7"; the case with none expects no strParam element at all, not
        // empty ones.
        FList<FGStr<wchar_t>> params;
        std::string paramXml;
        // The name expected back for the target: client 3 has its own name, client 4 gets the
        // placeholder built from its id, and the unknown id 99 gives an empty text.
        const char* targetName;
    };
    const std::vector<Case> cases = {
        {"three parameters", 4, texts({L"a", L"b", L"c"}),
         "<strParam1>a</strParam1><strParam2>b</strParam2><strParam3>c</strParam3>", "{Client 4}"},
        {"seven are cut to five", 99, texts({L"1", L"2", L"3", L"4", L"5", L"6", L"7"}),
         "<strParam1>1</strParam1><strParam2>2</strParam2><strParam3>3</strParam3><strParam4>4</strParam4>"
         "<strParam5>5</strParam5>",
         ""},
        {"none", 3, texts({}), "", "Me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = memberSession();
        const FGUID guid(0x01020304, 0x0506, 0x0708, 0x090a, 11, 12, 13, 14, 15, 16);
        int source = -1;
        // Both names start with a text that must be overwritten. For target 99 the expected name
        // is empty, so a call that merely left the argument alone would fail here.
        FGStr<wchar_t> sourceName(L"stale"), targetName(L"stale");
        s.session->sendLogEntry(guid, FComSessionLogManager::ServiceDesktopSharing, source, c.target,
                                FGStr<wchar_t>(L"LOG_KEY"), FComSessionLogManager::FlagWindowSharing, sourceName,
                                targetName, c.params);
        // The source is an output as well: it goes in as -1 and comes back as 3, the client id set
        // by memberSession.
        EXPECT_EQ(source, 3);
        EXPECT_EQ(narrowText(sourceName), "Me");
        EXPECT_EQ(narrowText(targetName), c.targetName);
        // The base element carries the identity 11, 22, 3 from memberSession. In the entry,
        // ServiceDesktopSharing must appear as 4 and FlagWindowSharing as 128, so a changed
        // constant shows up here as a changed wire format.
        const std::string expected =
            "<SendSessionLogEntry><base><iSession>11</iSession><iSessionKey>22</iSessionKey><iClientId>3</iClientId>"
            "</base><entry><guidEntry>" +
            std::string(guid.toCString().c_str()) + "</guidEntry><iSourceClientId>3</iSourceClientId><iTargetClientId>" +
            std::to_string(c.target) +
            "</iTargetClientId><iServiceId>4</iServiceId><iOptionFlags>128</iOptionFlags><strMessageKey>LOG_KEY"
            "</strMessageKey>" +
            c.paramXml + "</entry></SendSessionLogEntry>";
        // Comparing with a one-element list checks the number of frames together with the text: a
        // second frame fails the test too.
        EXPECT_EQ(sentHeaders(*s.packager), std::vector<std::string>{expected});
    }
}

// Source and names are results for the caller and must not depend on whether the packager accepts
// the frame.
TEST(SessionNotices, LogEntryNamesAreReturnedEvenWhenTheSendFails)
{
    ScriptedSession s = memberSession();
    s.packager->refuseSends(true);
    // Client 4 leaves before the entry is made, so its name has to be found for a member that is
    // no longer present.
    receive(s, leftXml(4));
    int source = 0;
    FGStr<wchar_t> sourceName, targetName;
    s.session->sendLogEntry(FGUID(), FComSessionLogManager::ServiceDesktopSharing, source, 4, FGStr<wchar_t>(L"K"),
                            FComSessionLogManager::FlagWindowSharing, sourceName, targetName, texts({}));
    EXPECT_EQ(source, 3);
    EXPECT_EQ(narrowText(sourceName), "Me");
    EXPECT_EQ(narrowText(targetName), "{Client 4}");  // gone, still in the map
}

// Flattens each entry the log manager writes into one line, so that a test can compare order,
// fields and direction in a single vector. Empty texts leave their separators behind: an entry
// without key and names reads "0 0 0  3200   [" with two and three spaces.
class RecordingLogger : public FComSessionLogger {
public:
    void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FGStr<wchar_t> messageKey,
                       uint32_t flags, FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                       FList<FGStr<wchar_t>> parameters, bool received) override
    {
        std::string line = std::to_string(serviceId) + " " + std::to_string(sourceClientId) + " " +
                           std::to_string(targetClientId) + " " + narrowText(messageKey) + " " + std::to_string(flags) +
                           " " + narrowText(sourceName) + " " + narrowText(targetName) + " [";
        // The bar goes before every parameter but the first, so empty slots stay visible: five
        // empty parameters print as "||||".
        for (long i = 0; i < parameters.getCount(); ++i) {
            line += (i > 0 ? "|" : "") + narrowText(parameters[i]);
        }
        lines.push_back(line + "]" + (received ? " received" : " local"));
    }
    std::vector<std::string> lines;
};

TEST(SessionNotices, ReceivedLogEntryReachesTheLogManagerWithItsNames)
{
    ScriptedSession s = memberSession();
    // The plain pointer is kept to read the lines after the reference has been handed to the
    // session; the test must not delete it.
    auto* logger = new RecordingLogger();
    s.session->attachLogger(FRef<FComSessionLogger>(logger));
    // Only strParam2 is present, and the expected "[|two|||]" shows that it stays in the second of
    // five slots instead of moving to the front.
    receive(s, "<LogEntry><guidEntry>{00000001-0000-0000-0000-000000000000}</guidEntry><iSourceClientId>4"
               "</iSourceClientId><iTargetClientId>3</iTargetClientId><iServiceId>4</iServiceId><iOptionFlags>128"
               "</iOptionFlags><strMessageKey>KEY</strMessageKey><strParam2>two</strParam2><strSourceClientName>Ann"
               "</strSourceClientName><strTargetClientName>Bob</strTargetClientName></LogEntry>");
    // An entry with nothing but its GUID is still logged: missing numbers read as 0 and missing
    // texts as empty.
    receive(s, "<LogEntry><guidEntry>{00000002-0000-0000-0000-000000000000}</guidEntry></LogEntry>");
    // The flags carry the manager's own bits beside the entry's (128).
    EXPECT_EQ(logger->lines, (std::vector<std::string>{"4 4 3 KEY 1152 Ann Bob [|two|||] received",
                                                       "0 0 0  3200   [||||] received"}));
}

TEST(SessionNotices, FlushAndAutoupdateNotices)
{
    // Acts both as an attached service and as the target of the session's events. Both paths
    // append to the same vector, so its order tells whether the service call came before the
    // event.
    struct Flushes : FComSessionService {
        explicit Flushes(std::vector<std::string>& out)
            : FComSessionService(FGUID(9, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0, 6), seen(out)
        {
        }
        bool onServiceStartup() override { return true; }
        bool onServiceShutdown() override { return true; }
        void onChannelDataNotification(int, long) override {}
        void onSessionDataFlushed(bool first, bool second) override
        {
            seen.push_back(std::string("service ") + (first ? "true " : "false ") + (second ? "true" : "false"));
        }
        void flushed(S*, S::SessionFlushedArg& arg)
        {
            seen.push_back(std::string("event ") + (arg.first ? "true " : "false ") + (arg.second ? "true" : "false"));
        }
        void autoupdate(S*, S::ClientPerformingAutoupdateArg&) { seen.push_back("event autoupdate"); }
        // Refers to the vector of the test, which therefore has to be declared before the service
        // and outlive it.
        std::vector<std::string>& seen;
    };
    struct Case {
        int code;
        std::vector<std::string> order;  // service calls and events
        bool line;
    };
    // Code 9 sets only the first flag and code 10 only the second, each reaching the service
    // before the event. Code 8 raises only the automatic-update event and is the one case that
    // also writes a log line.
    const Case cases[] = {
        {9, {"service true false", "event true false"}, false},
        {10, {"service false true", "event false true"}, false},
        {8, {"event autoupdate"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedSession s = memberSession();
        std::vector<std::string> seen;
        FReference<Flushes> service(new Flushes(seen));
        s.session->attachService(service);
        s.session->clearRecords();
        s.session->SessionFlushed.add(
            new FEventDelegate<Flushes, FComSession, S::SessionFlushedArg>(service.get(), &Flushes::flushed));
        s.session->ClientPerformingAutoupdate.add(
            new FEventDelegate<Flushes, FComSession, S::ClientPerformingAutoupdateArg>(service.get(),
                                                                                      &Flushes::autoupdate));
        receive(s, "<SessionNotification><code>" + std::to_string(c.code) + "</code></SessionNotification>");
        EXPECT_EQ(seen, c.order);
        const auto lines = s.book->linesStarting(
            "SessionManager", "<SessionNotification> has notified, that a joining client is performing autoupdate");
        EXPECT_EQ(lines.size(), c.line ? 1u : 0u);
        // Removal is given newly made delegates that name the same object and method as the ones
        // added. The service is declared after the session and its reference goes first at the end
        // of the round, so the session should not be left with delegates that point to it.
        s.session->SessionFlushed.remove(
            new FEventDelegate<Flushes, FComSession, S::SessionFlushedArg>(service.get(), &Flushes::flushed));
        s.session->ClientPerformingAutoupdate.remove(
            new FEventDelegate<Flushes, FComSession, S::ClientPerformingAutoupdateArg>(service.get(),
                                                                                      &Flushes::autoupdate));
        s.session->detachService(service);
    }
}

// The state has two sources, a request that was sent and a message from the server, and the last
// one to take effect wins.
TEST(SessionNotices, RecordingStateFollowsRequestsThatWentOutAndTheServer)
{
    ScriptedSession s = memberSession();
    EXPECT_FALSE(s.session->getServerSideRecordState());
    s.session->setServerSideRecordState(true);
    // The state changes as soon as the request has gone out, without waiting for an answer from
    // the server.
    EXPECT_TRUE(s.session->getServerSideRecordState());
    EXPECT_EQ(sentHeaders(*s.packager),
              std::vector<std::string>{"<SessionSetRecording><base><iSession>11</iSession><iSessionKey>22"
                                       "</iSessionKey><iClientId>3</iClientId></base><bRecord>true</bRecord>"
                                       "</SessionSetRecording>"});
    receive(s, "<SessionRecordingState><bRecord>false</bRecord></SessionRecordingState>");
    EXPECT_FALSE(s.session->getServerSideRecordState());
    // A request the packager refused leaves the state.
    s.packager->refuseSends(true);
    s.session->setServerSideRecordState(true);
    EXPECT_FALSE(s.session->getServerSideRecordState());
    receive(s, "<SessionRecordingState><bRecord>true</bRecord></SessionRecordingState>");
    EXPECT_TRUE(s.session->getServerSideRecordState());
    // A message without bRecord counts as false and replaces the true received just before.
    receive(s, "<SessionRecordingState></SessionRecordingState>");
    EXPECT_FALSE(s.session->getServerSideRecordState());
    // Three events match the three messages from the server. The local request that succeeded and
    // the one that was refused both leave no event, or the list would be longer.
    EXPECT_EQ(s.session->recordsWithPrefix("Event:ServerRecordStateChanged"),
              (std::vector<std::string>{"Event:ServerRecordStateChanged false", "Event:ServerRecordStateChanged true",
                                        "Event:ServerRecordStateChanged false"}));
    // Outside a session too: no state is checked.
    s.packager->refuseSends(false);
    s.session->updateState(S::StateOffline);
    s.session->setServerSideRecordState(true);
    EXPECT_TRUE(s.session->getServerSideRecordState());
    // Whether recording was requested is a separate matter.
    EXPECT_FALSE(s.session->ServerSideRecording());
}

// The ids pass through unchecked: a negative controller id keeps its sign, and a message without
// an id still raises its event, with 0.
TEST(SessionNotices, PresenterAndControllerReachTheirEvents)
{
    ScriptedSession s = quietScriptedSession();
    receive(s, "<RPCSetPresentator><iPresentatorId>5</iPresentatorId></RPCSetPresentator>");
    receive(s, "<RPCSetController><iControllerId>-2</iControllerId></RPCSetController>");
    receive(s, "<RPCSetController></RPCSetController>");
    EXPECT_EQ(s.session->recordsWithPrefix("Event:RPC"),
              (std::vector<std::string>{"Event:RPCSetPresentatorReceived 5", "Event:RPCSetControllerReceived -2",
                                        "Event:RPCSetControllerReceived 0"}));
}

}  // namespace
