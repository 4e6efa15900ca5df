// The Status reply through the real pipe: its bytes, and the list of the
// client processes that still run.

#include <sys/wait.h>

#include "pipe_support.h"

using namespace ServiceTest;

namespace {

using StatusReply = PipeFixture;

// A child that has ended and been collected: its pid names no process.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process.
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Adds the record directly, without the checks that a ClientLauched message goes through, so tests
// can store pids and sessions that the pipe would refuse.
void record(KmoHostService& service, uint64_t pid, int session, const std::wstring& user,
            SubProcess::SubProcessType type = SubProcess::ClientInSession)
{
    _KmoProcessInfo info;
    info.m_value = pid;
    service.addSubProcess(info, type, session, user.c_str(), L"");
}

TEST_F(StatusReply, TheBytesOfTheReply)
{
    auto client = peer();
    client->write("<GetStatus RequestData=\"12\"/>");
    // RequestData is echoed from the request. Facts that are not set, such as the server and the
    // last error, leave their attributes out instead of sending them empty.
    EXPECT_EQ(client->readReplies(1), "<Status RequestData=\"12\" Value=\"offline\" Version=\"3.20.0062\"></Status>");

    auto bare = peer();
    bare->write("<GetStatus/>");
    EXPECT_EQ(bare->readReplies(1), "<Status Value=\"offline\" Version=\"3.20.0062\"></Status>");

    service->setStatusFacts(L"srv1.example:443", L"No route & no \"luck\"", L"Desk <7>");
    auto online = peer();
    online->write("<GetStatus/>");
    // The ampersand is written as a named entity, the quotes and angle brackets as decimal
    // character references.
    EXPECT_EQ(online->readReplies(1),
              "<Status Value=\"online\" Server=\"srv1.example:443\" LastError=\"No route &amp; no &#34;luck&#34;\" "
              "Version=\"3.20.0062\" RemoteRegistrationName=\"Desk &#60;7&#62;\"></Status>");

    service->pauseService();
    auto paused = peer();
    paused->write("<GetStatus RequestData=\"p\"/>");
    const std::string reply = paused->readReplies(1);
    // Pausing changes the Value although the server is still known and still listed. Only the
    // start is compared, since the attributes after it are covered above.
    EXPECT_EQ(reply.rfind("<Status RequestData=\"p\" Value=\"paused\" Server=\"srv1.example:443\"", 0), 0u) << reply;
}

TEST_F(StatusReply, RunningClientsAreListedInOrderAndEndedOnesGo)
{
    // The test's own pid is certain to be running while the reply is made.
    const pid_t live = ::getpid();
    const pid_t ended = endedProcess();
    record(*service, static_cast<uint64_t>(ended), 257, L"admin");
    record(*service, static_cast<uint64_t>(live), 501, L"guest");
    // Commas separate the entries of the list, so the one in this name has to be replaced, here by
    // a hash sign.
    record(*service, static_cast<uint64_t>(live), 502, L"a,b");
    record(*service, static_cast<uint64_t>(live), -1, L"", SubProcess::ExecutedProgram);
    record(*service, static_cast<uint64_t>(live), 503, L"\u0141x");  // U+0141 is sent as its low byte, 'A'.
    // 0, and an id above the largest, name no process.
    record(*service, 0, 504, L"zero");
    record(*service, static_cast<uint64_t>(KmoMaxProcessId()) + 1, 505, L"beyond");

    auto client = peer();
    client->write("<GetStatus/>");
    const std::string reply = client->readReplies(1);
    EXPECT_NE(reply.find(" SubProcessSessions=\"501:guest,502:a#b,503:Ax\">"), std::string::npos) << reply;
    // Seven records went in and three named no running process. The executed program stays as the
    // fourth record although the list doesn't show it.
    EXPECT_EQ(service->subProcesses().getCount(), 4) << "the ended, 0 and out-of-range records are gone";
    // The ended record stood first and is gone, so index 1 is now session 502.
    EXPECT_EQ(narrowBytes(service->subProcesses()[1]->m_name), "a#b") << "the record keeps the replaced name";
}

TEST_F(StatusReply, OnlyExecutedProgramsLeaveTheListOut)
{
    record(*service, static_cast<uint64_t>(::getpid()), -1, L"", SubProcess::ExecutedProgram);
    auto client = peer();
    client->write("<GetStatus/>");
    // With no client to list the whole attribute is missing, not just its content.
    EXPECT_EQ(client->readReplies(1), "<Status Value=\"offline\" Version=\"3.20.0062\"></Status>");
}

TEST_F(StatusReply, ClientLauchedTwiceIsListedTwiceAndTheRecordsAreBounded)
{
    platform.sessions(rootName, {"501"});
    auto agent = peer();
    const std::string launched =
        "<ClientLauched ProcessID=\"" + ownPid() + "\" SessionID=\"501\" UserID=\"" + rootName + "\"/>";
    // Both messages go out in one write and name the same process and session; the records are not
    // merged.
    const std::string reply = statusAfter(*agent, launched + launched);
    EXPECT_NE(reply.find("SubProcessSessions=\"501:" + rootName + ",501:" + rootName + "\""), std::string::npos)
        << reply;

    // Starts at 2 because the two launched records already take up places, which brings the count
    // exactly to the maximum.
    for (long i = 2; i < KmoHostService::MaxSubProcesses; ++i) {
        record(*service, static_cast<uint64_t>(::getpid()), 7, L"filler");
    }
    ASSERT_EQ(service->subProcesses().getCount(), KmoHostService::MaxSubProcesses);
    statusAfter(*agent, launched + launched, "full");
    EXPECT_EQ(service->subProcesses().getCount(), KmoHostService::MaxSubProcesses);
    // Two messages were dropped on the full list, but the log has one line for them.
    EXPECT_EQ(linesStarting({"KmoHostService", "Too many client processes, ClientLauched dropped"}), 1u);
}

TEST_F(StatusReply, AClientLauchedForAProcessOfAnotherUidIsRefused)
{
    platform.sessions(rootName, {"501"});
    auto agent = peer();
    // pid 1 runs as root too: the check is of the uid, so take a pid no
    // process has.
    const std::string reply = statusAfter(
        *agent, "<ClientLauched ProcessID=\"" + std::to_string(endedProcess()) + "\" SessionID=\"501\" UserID=\"" +
                    rootName + "\"/><ClientLauched ProcessID=\"" + ownPid() + "\" SessionID=\"77\" UserID=\"" +
                    rootName + "\"/>");
    EXPECT_EQ(reply.find("SubProcessSessions"), std::string::npos) << reply;
    // The first message names a process that has ended, the second a running one in session 77,
    // which the platform doesn't list. Each refusal gets its own log line.
    EXPECT_EQ(linesStarting({"KmoHostService", "Refused ClientLauched"}), 2u);
}

}  // namespace
