// The service connector against an in-test service on loopback Unix sockets:
// request ids and the blocks they complete on the main loop, failures, the
// agent's registration and the service's request to start the client, which
// is a test program at the client's path that writes down how it was
// started.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "RemoteAppSuitePrefs.h"
#include "RemoteServiceConnector.h"
#include "ServiceSocket.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;
using remotetest::CtrlEvents;

namespace {

using Reply = ServiceSocket::Reply;

// One block call as the test saw it.
struct Completion {
    // The order of the fields matters, because Completions fills this struct by position.
    std::thread::id thread;
    size_t kind = 0;  // index into OKRReply: 0 none, 1 status, 2 proxy, 3 result
    uint32_t requestID = 0;
    int error = 0;
    std::string text;  // status description or proxy status
};

// The blocks capture this object by pointer, so it has to outlive each call the connector may
// still make.
class Completions {
public:
    // May be called repeatedly: the blocks share one list, and the request ids in the replies tell
    // the calls apart.
    RemoteServiceConnector::CompletionBlock block()
    {
        return [this](const OKRReply& reply, int error) {
            // An empty reply matches none of the branches below, so a failed request is recorded
            // with kind 0, request id 0 and no text, and only the error says more.
            Completion c{std::this_thread::get_id(), reply.index(), 0, error, {}};
            if (const auto* info = std::get_if<OKRServiceInfo>(&reply)) {
                c.requestID = info->requestID;
                c.text = info->description();
            } else if (const auto* proxy = std::get_if<OKRProxyStatus>(&reply)) {
                c.requestID = proxy->requestID;
                c.text = proxy->status;
            } else if (const auto* result = std::get_if<OKRRequestResult>(&reply)) {
                c.requestID = result->requestID;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_calls.push_back(c);
            }
            m_changed.notify_all();
        };
    }
    // Returns at count or more calls. A case that wants an exact number therefore drains the loop
    // afterwards and compares the size, which also catches a block called twice.
    bool wait(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, remotetest::kWait, [&] { return m_calls.size() >= count; });
    }
    std::vector<Completion> calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Completion> m_calls;
};

// The status agent's part, recorded.
class AgentDelegate : public RemoteServiceConnectorDelegate {
public:
    // Paths accumulate over the calls, while the arguments are those of the latest call.
    bool shouldHandleLaunchRequest(RemoteServiceConnector&, const std::string& executable,
                                   const std::vector<std::string>& arguments) override
    {
        std::lock_guard<std::mutex> guard(lock);
        launchPaths.push_back(executable);
        launchArguments = arguments;
        return allowLaunch;
    }
    void failedWithError(RemoteServiceConnector&, int code, const std::string& description) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // The thread is kept because some failures are reported on the main loop and others on the
        // caller's thread, and the cases tell them apart.
        failures.push_back({code, description, std::this_thread::get_id()});
    }
    void receivedAgentRegistrationResult(RemoteServiceConnector&, const OKRRequestResult& result) override
    {
        std::lock_guard<std::mutex> guard(lock);
        registrations.push_back(result);
    }
    void updateStatus() override { ++statusUpdates; }

    struct Failure {
        int code;
        std::string description;
        std::thread::id thread;
    };
    std::mutex lock;
    bool allowLaunch = true;
    std::vector<std::string> launchPaths;
    std::vector<std::string> launchArguments;
    std::vector<Failure> failures;
    std::vector<OKRRequestResult> registrations;
    // Atomic, so the cases read it without taking the lock.
    std::atomic<int> statusUpdates{0};
};

// Holds the main loop in one job until released, so that what a case posts
// meanwhile is known not to have run yet.
class LoopLatch {
public:
    // Returns once the job is running, so whatever is posted after that queues behind it. It must
    // be made off the loop's thread, since the loop could not enter the job while its own thread
    // waits here.
    explicit LoopLatch(Testing::TestMainLoop& loop) : m_state(std::make_shared<State>())
    {
        // The job holds the state: it may still be waking when the latch goes.
        loop.post([state = m_state] {
            std::unique_lock<std::mutex> guard(state->lock);
            state->entered = true;
            state->changed.notify_all();
            // Waiting releases the mutex, which lets the constructor see entered and the
            // destructor set open. The time limit frees the loop even if the latch is never
            // opened.
            state->changed.wait_for(guard, remotetest::kWait, [&] { return state->open; });
        });
        std::unique_lock<std::mutex> guard(m_state->lock);
        m_state->changed.wait_for(guard, remotetest::kWait, [this] { return m_state->entered; });
    }
    // Opens the latch without waiting for the job to end. A case that needs the queued work done
    // drains the loop after the latch's scope.
    ~LoopLatch()
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->open = true;
        m_state->changed.notify_all();
    }
    LoopLatch(const LoopLatch&) = delete;
    LoopLatch& operator=(const LoopLatch&) = delete;

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> m_state;
};

// An empty server leaves the attribute out altogether instead of sending it empty.
std::string status(const std::string& requestData, const std::string& value, const std::string& server = "")
{
    std::vector<std::pair<std::string, std::string>> attributes{{"RequestData", requestData}, {"Value", value}};
    if (!server.empty()) {
        attributes.push_back({"Server", server});
    }
    return ServiceSocket::element("Status", attributes);
}

// Answers status and proxy requests with their own RequestData, a
// registration with status code 0.
std::vector<Reply> echoScript(const ServiceSocket::Request& request)
{
    // The connector finds the block for a reply by this id, so the answer has to carry the
    // request's own value back.
    const std::string id = request.attribute("RequestData");
    if (request.tag == "GetStatus") {
        return {{status(id, "online", "srv.example"), Reply::Whole, 0}};
    }
    if (request.tag == "GetServerStatus") {
        return {{ServiceSocket::element("ServerStatus", {{"RequestData", id}, {"Value", "connected"}}), Reply::Whole, 0}};
    }
    if (request.tag == "RegisterAgent") {
        return {{ServiceSocket::element("RequestResult", {{"RequestData", id}, {"StatusCode", "0"}}), Reply::Whole, 0}};
    }
    // Other requests, such as Pause, Continue and RebootSystem, get no answer. Pause and Continue
    // still complete, through the GetStatus the connector sends right after them.
    return {};
}

class Connector : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = remotetest::ownUserName();
        // Type 7 is a user process in utmp. The pid 1234 and the user name come back later as
        // SessionID and UserID in the report of a started client.
        ASSERT_TRUE(remotetest::writeLoginRecords(
            root.file("/var/run/utmp"),
            remotetest::loginRecord(7, 1234, ":0", user, ":0", "2026-12-17T05:01:00,000000+00:00")));
        connector = RemoteServiceConnector::create();
        // Subscribed after the connector's own handlers: once these see an
        // event, the connector has handled it.
        events.reset(new CtrlEvents(connector->serviceCtrl()));
    }
    void TearDown() override
    {
        // The recorder unsubscribes through the connector's pipe client, so it goes while the
        // connector still exists. Draining after close() lets jobs already posted run before the
        // members they may use are destroyed.
        events.reset();
        connector->close();
        loop->drain();
        // The handler is static and would otherwise carry over into the next case.
        RemoteServiceConnector::setUserActivityHandler(nullptr);
    }

    bool startEchoService()
    {
        // The script is in place before the service listens, so the first request already meets
        // it.
        service.setScript(echoScript);
        return service.start();
    }

    // Declared first so that the root prefix is set before the other members are built and cleared
    // after they are destroyed.
    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    ServiceSocket service;
    std::string user;
    std::shared_ptr<RemoteServiceConnector> connector;
    std::unique_ptr<CtrlEvents> events;
};

}  // namespace

TEST_F(Connector, IdsCountEveryRequestAndRepliesCompleteOnTheMainLoop)
{
    ASSERT_TRUE(startEchoService());
    // The proxy status is asked on the service's second pipe.
    ServiceSocket proxyPipe("Kmo30RemoteServer");
    proxyPipe.setScript(echoScript);
    ASSERT_TRUE(proxyPipe.start());
    Completions done;
    connector->requestServiceStatus(done.block());            // 1
    // Pause sends its command and then a GetStatus with id 2. The block is completed by that
    // status, as the expected bytes below show.
    connector->sendServicePauseRequest(done.block());         // 2
    EXPECT_EQ(connector->sendSystemRebootRequest(), 0u);      // 3, no block
    connector->sendServiceContinueRequest(done.block());      // 4
    connector->requestProxyStatus(done.block());              // 5
    // Four, not five: the reboot request uses up id 3 but has no block.
    ASSERT_TRUE(done.wait(4));
    ASSERT_TRUE(loop->drain());

    const auto calls = done.calls();
    ASSERT_EQ(calls.size(), 4u);
    std::vector<uint32_t> ids;
    for (const Completion& call : calls) {
        EXPECT_EQ(call.thread, loop->threadId());
        EXPECT_EQ(call.error, 0);
        ids.push_back(call.requestID);
    }
    // Answers from two pipes may arrive in either order, so the ids are sorted before they are
    // compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 5}));
    for (const Completion& call : calls) {
        // Only id 5 went to the proxy pipe, so it alone yields the proxy kind. Pause and Continue
        // complete with an ordinary service status.
        EXPECT_EQ(call.kind, call.requestID == 5 ? 2u : 1u);
        EXPECT_EQ(call.text, call.requestID == 5 ? "connected" : "ServiceStatus: StatusOnline server: srv.example");
    }
    // Id 3 does not appear: RebootSystem is sent without RequestData. Comparing the whole stream
    // also fixes the order of each command and its status request.
    EXPECT_EQ(service.connections().at(0).received,
              "<GetStatus RequestData=\"1\" /><Pause /><GetStatus RequestData=\"2\" /><RebootSystem />"
              "<Continue /><GetStatus RequestData=\"4\" />");
    EXPECT_EQ(proxyPipe.connections().at(0).received, "<GetServerStatus RequestData=\"5\" />");
}

TEST_F(Connector, RepliesWithoutABlockAndRepliesAfterCloseCallNothing)
{
    // Every status comes back twice, the second time under an id nobody
    // asked for; id 0 has no block either.
    service.setScript([](const ServiceSocket::Request& request) -> std::vector<Reply> {
        // One request produces four statuses: two with its id, one with 0 and one with 77. Only
        // the first can find a block.
        const std::string id = request.attribute("RequestData");
        return {{status(id, "online"), Reply::Whole, 0}, {status(id, "online"), Reply::Whole, 0},
                {status("0", "paused"), Reply::Whole, 0}, {status("77", "paused"), Reply::Whole, 0}};
    });
    ASSERT_TRUE(service.start());
    Completions done;
    connector->requestServiceStatus(done.block());
    // The recorder subscribed after the connector, so once it has four statuses the connector has
    // dealt with them too, and draining runs whatever it posted.
    ASSERT_TRUE(events->waitStatuses(4));
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(done.calls().size(), 1u);

    // A reply already posted when the connector closes reaches no block.
    Completions late;
    {
        // Holds the loop so that the reply is handled and its completion queued, but not yet run,
        // when close() is called.
        LoopLatch latch(*loop);
        connector->requestServiceStatus(late.block());
        // Eight is cumulative: four statuses from the first request and four from this one.
        ASSERT_TRUE(events->waitStatuses(8));
        // Closes while the latch still holds the loop; the queued completion runs only after this
        // scope ends. TearDown closes again, so close() has to accept a second call.
        connector->close();
    }
    ASSERT_TRUE(loop->drain());
    EXPECT_TRUE(late.calls().empty());
    EXPECT_EQ(done.calls().size(), 1u);
}

TEST_F(Connector, FailedSendsCompleteAtOnceOrOnTheMainLoop)
{
    // Nobody listens.
    Completions done;
    // With no listener the send itself fails, and the block is called before this returns. That is
    // why the calls are read right away, without a wait.
    connector->requestServiceStatus(done.block());
    auto calls = done.calls();
    ASSERT_EQ(calls.size(), 1u);  // before the call returned
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].kind, 0u);
    EXPECT_LT(calls[0].error, 0);

    auto agent = std::make_shared<AgentDelegate>();
    connector->setDelegate(agent);
    {
        // With the loop held, a failure seen by the delegate now could only have come from the
        // caller's thread, so the empty list shows that the report was posted.
        LoopLatch latch(*loop);
        // The result is unsigned, so an error code shows up as negative only after the cast.
        EXPECT_LT(static_cast<int>(connector->registerServiceAgent()), 0);
        // Declared after the latch and so released before it, which keeps the delegate's lock free
        // by the time the loop moves on.
        std::lock_guard<std::mutex> guard(agent->lock);
        EXPECT_TRUE(agent->failures.empty()) << "the delegate heard of it before the call returned";
    }
    ASSERT_TRUE(loop->drain());
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        ASSERT_EQ(agent->failures.size(), 1u);
        EXPECT_EQ(agent->failures[0].description, "registerServiceAgent failed.");
        EXPECT_LT(agent->failures[0].code, 0);
        EXPECT_EQ(agent->failures[0].thread, loop->threadId());
    }

    // The reboot request's failure goes to the delegate on the caller's
    // thread; its id is used up all the same.
    EXPECT_LT(static_cast<int>(connector->sendSystemRebootRequest()), 0);
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        ASSERT_EQ(agent->failures.size(), 2u);
        EXPECT_EQ(agent->failures[1].description, "sendSystemRebootRequest request failed.");
        EXPECT_EQ(agent->failures[1].thread, std::this_thread::get_id());
    }
    // Failed requests use up their ids: the status took 1, the registration 2 and the reboot 3, so
    // the next one is 4.
    EXPECT_EQ(connector->prepareRequest(nullptr), 4u);
}

TEST_F(Connector, FailedSendFailsTheBlocksWaitingOnItsPipe)
{
    // A failed send has released its pipe's connection, which then reports
    // no break of its own: a block stored as if its request had gone out on
    // that connection hears of it from the failed send, one waiting on the
    // other pipe keeps waiting. Nobody listens on either pipe.
    using Pipe = RemoteServiceConnector::Pipe;
    // send makes a request that must fail, and pipe is the one it goes out on, so the case knows
    // which of the two stored blocks should hear of it.
    struct Case {
        const char* name;
        std::function<void(RemoteServiceConnector&)> send;
        Pipe pipe;
    };
    const Case cases[] = {
        {"status", [](RemoteServiceConnector& c) { c.requestServiceStatus(nullptr); }, Pipe::Client},
        {"proxy status", [](RemoteServiceConnector& c) { c.requestProxyStatus(nullptr); }, Pipe::Server},
        {"reboot", [](RemoteServiceConnector& c) { c.sendSystemRebootRequest(); }, Pipe::Client},
        {"registration", [](RemoteServiceConnector& c) { c.registerServiceAgent(); }, Pipe::Client},
        {"unregistration", [](RemoteServiceConnector& c) { c.unregisterServiceAgent(); }, Pipe::Client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pipe other = c.pipe == Pipe::Client ? Pipe::Server : Pipe::Client;
        Completions waiting;
        // prepareRequest stores a block and hands out its id without sending, which stands for a
        // request already on its way when the next send fails.
        const uint32_t onPipe = connector->prepareRequest(waiting.block(), c.pipe);
        const uint32_t onOther = connector->prepareRequest(waiting.block(), other);
        c.send(*connector);
        // The blocks of both pipes write to the same list. Waiting for one call, draining and then
        // expecting exactly one shows that the other pipe's block was left alone.
        ASSERT_TRUE(waiting.wait(1));
        ASSERT_TRUE(loop->drain());
        const auto calls = waiting.calls();
        ASSERT_EQ(calls.size(), 1u);
        // Unlike the failing request's own block, which is called on the caller's thread, the
        // blocks that were waiting hear of the failure on the main loop.
        EXPECT_EQ(calls[0].thread, loop->threadId());
        EXPECT_EQ(calls[0].kind, 0u);
        EXPECT_EQ(calls[0].error, RemoteServiceConnector::ErrorFailed);
        // False means that no block is stored under the id any more; true for the other pipe means
        // that its block was still waiting.
        EXPECT_FALSE(connector->requestCompleted(onPipe));
        EXPECT_TRUE(connector->requestCompleted(onOther));
    }
}

TEST_F(Connector, BrokenConnectionCompletesEveryWaitingBlockOnce)
{
    // A service that reads but does not answer, so the requests stay open until the connection
    // breaks.
    service.setScript([](const ServiceSocket::Request&) { return std::vector<Reply>{}; });
    ASSERT_TRUE(service.start());
    Completions done;
    for (int i = 0; i < 3; ++i) {
        connector->requestServiceStatus(done.block());
    }
    // Closing earlier could catch a request before it was sent, and that one would fail on the
    // caller's thread instead of through the break.
    ASSERT_TRUE(service.waitForRequests("GetStatus", 3));
    service.closeAll();
    ASSERT_TRUE(done.wait(3));
    ASSERT_TRUE(events->waitErrors(1));
    // Lets a second completion of the same block run, if there is one, before the count is
    // compared.
    ASSERT_TRUE(loop->drain());
    const auto calls = done.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const Completion& call : calls) {
        EXPECT_EQ(call.thread, loop->threadId());
        EXPECT_EQ(call.kind, 0u);
        EXPECT_EQ(call.error, RemoteServiceConnector::ErrorFailed);
    }
    // A late answer to one of them finds nothing to complete.
    EXPECT_FALSE(connector->requestCompleted(1));

    // The next request opens a new connection and is answered.
    service.setScript(echoScript);
    Completions next;
    connector->requestServiceStatus(next.block());
    ASSERT_TRUE(next.wait(1));
    // The break does not restart the numbering: the three failed requests had 1 to 3, so this one
    // is 4.
    EXPECT_EQ(next.calls()[0].requestID, 4u);
    EXPECT_EQ(next.calls()[0].error, 0);
}

TEST_F(Connector, ABrokenConnectionThatCarriedTheRegistrationIsAFailureOnce)
{
    // A status poll on a fresh connection would be answered by a restarted
    // service that no longer knows the agent: the break itself tells.
    auto agent = std::make_shared<AgentDelegate>();
    connector->setDelegate(agent);
    ASSERT_TRUE(startEchoService());
    // Returns a copy taken under the lock, since the delegate may be called on the loop's thread
    // meanwhile.
    auto failures = [&] {
        std::lock_guard<std::mutex> guard(agent->lock);
        return agent->failures;
    };
    struct Case {
        const char* name;
        bool registered;
        bool unregistered;
    };
    const Case cases[] = {
        {"registered", true, false},
        {"registered, then unregistered", true, true},
        {"never registered", false, false},
    };
    // The service counts requests over its whole life, so the second registering case has to wait
    // for 2, not 1.
    size_t registrations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Delegate and recorder are shared by the three cases, so each compares against the counts
        // at its start.
        const size_t before = failures().size();
        const size_t errors = events->read(events->errors).size();
        if (c.registered) {
            ASSERT_EQ(connector->registerServiceAgent(), 0u);
            ASSERT_TRUE(service.waitForRequests("RegisterAgent", ++registrations));
        }
        if (c.unregistered) {
            ASSERT_EQ(connector->unregisterServiceAgent(), 0u);
        }
        // Gives the unregistered case a connection to break. Requests on a pipe are sent in order,
        // so the answer also shows that the registration or unregistration before it went out on
        // this connection.
        Completions poll;
        connector->requestServiceStatus(poll.block());
        ASSERT_TRUE(poll.wait(1));
        ASSERT_TRUE(loop->drain());
        service.closeAll();
        // The break has reached the connector once the recorder sees the error; the drain that
        // follows then runs the failure posted to the loop.
        ASSERT_TRUE(events->waitErrors(errors + 1));
        ASSERT_TRUE(loop->drain());
        const auto after = failures();
        // Only a registration still in force when its connection breaks is reported. Unregistering
        // first makes the same break silent, and so does a connection that carried none.
        if (c.registered && !c.unregistered) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back().description, "Connection to the service lost.");
            EXPECT_EQ(after.back().code, RemoteServiceConnector::ErrorFailed);
            EXPECT_EQ(after.back().thread, loop->threadId());
        } else {
            EXPECT_EQ(after.size(), before);
        }
    }
}

TEST_F(Connector, AgentRegistersAndStartsTheClientTheServiceAsksFor)
{
    // The client inside an application folder; the configured client path
    // is a link to it.
    const std::string bundle = root.file("/opt/Kalmo Desk.app");
    const std::string out = root.file("/launched.txt");
    std::filesystem::create_directories(bundle + "/bin");
    ASSERT_TRUE(Testing::writeFile(bundle + "/bin/KalmoDesk",
                                   "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + out + ".part' && mv '" + out +
                                       ".part' '" + out + "'\n"));
    ASSERT_EQ(::chmod((bundle + "/bin/KalmoDesk").c_str(), 0755), 0);
    std::filesystem::create_directories(root.file("/usr/bin"));
    std::filesystem::create_symlink(bundle + "/bin/KalmoDesk", root.file("/usr/bin/KalmoDesk"));

    std::filesystem::create_directories(root.file("/var/lib/com.kalmo.remote/registry"));
    std::atomic<int> activity{0};
    RemoteServiceConnector::setUserActivityHandler([&] {
        ++activity;
        return true;
    });
    auto agent = std::make_shared<AgentDelegate>();
    connector->setDelegate(agent);
    ASSERT_TRUE(startEchoService());

    EXPECT_EQ(connector->registerServiceAgent(), 0u);
    Completions polls;
    connector->requestServiceStatus(polls.block());
    // Pause and Continue complete through their own status requests, so three blocks are awaited.
    // The registration has none; its result goes to the delegate.
    connector->sendServicePauseRequest(polls.block());
    connector->sendServiceContinueRequest(polls.block());
    ASSERT_TRUE(polls.wait(3));
    ASSERT_TRUE(loop->drain());
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        ASSERT_EQ(agent->registrations.size(), 1u);
        EXPECT_EQ(agent->registrations[0].requestID, 1u);
        EXPECT_EQ(agent->registrations[0].statusCode, 0u);
    }

    // Delayed jobs now wait for fireHeld(), so the case can look at the state between the
    // delegate's consent and the actual start.
    loop->holdDelayed(true);
    ASSERT_TRUE(service.sendToRegistered(ServiceSocket::element(
        "ServiceCommand", {{"Command", "ExecuteProcess"},
                           {"Executable", "\"" + bundle + "\""},
                           {"Parameters", "/sessionid:123456  /remoteuser:\"Jane Doe\""}})));
    // The recorder sees the command after the connector has handled it, so by now the delegate has
    // been asked and the launch is scheduled.
    ASSERT_TRUE(events->wait([&] { return events->commands.size() == 1; }));
    EXPECT_EQ(loop->heldCount(), 1u);
    EXPECT_EQ(activity.load(), 1);
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        EXPECT_EQ(agent->launchPaths, std::vector<std::string>{bundle});
        // The parameters are rewritten before the delegate sees them: /sessionid:123456 becomes
        // -sid:123456, and /remoteuser:"Jane Doe" becomes -sessionclientname:Jane Doe as one
        // argument without quotes. The double space between them yields no empty argument.
        EXPECT_EQ(agent->launchArguments, (std::vector<std::string>{"-sid:123456", "-sessionclientname:Jane Doe"}));
    }
    EXPECT_EQ(loop->fireHeld(), 1u);
    ASSERT_TRUE(service.waitForRequests("ClientLauched", 1));
    ASSERT_TRUE(loop->drain());

    // The client ran with the rewritten arguments, as the remote-access
    // client; the service and the store were told its process id.
    std::string launched;
    const auto deadline = std::chrono::steady_clock::now() + remotetest::kWait;
    // The client is a separate process and may write its file after the connector has reported the
    // start, so the file is polled up to a deadline.
    while ((launched = Testing::readFile(out)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string pid = launched.substr(0, launched.find('\n'));
    // The last argument, -remoteaccess, was not in the list the delegate saw: it is added for the
    // start itself.
    EXPECT_EQ(launched, pid + "\n-sid:123456\n-sessionclientname:Jane Doe\n-remoteaccess\n");
    const auto requests = service.requests();
    const ServiceSocket::Request& report = requests.back();
    EXPECT_EQ(report.tag, "ClientLauched");
    // The process id matches the one the program wrote, so the report names the client itself and
    // not an intermediate shell. 1234 is the pid of the login record made in SetUp.
    EXPECT_EQ(report.bytes, "<ClientLauched ProcessID=\"" + pid + "\" SessionID=\"1234\" UserID=\"" + user +
                                "\" RequestData=\"0\"></ClientLauched>");
    // The store keeps the same three values joined by bars: process id, session and user.
    EXPECT_EQ(RemoteAppSuitePrefs("com.kalmo.remote").stringForKey("LastClientProcessInfo"), pid + "|1234|" + user);
    EXPECT_EQ(agent->statusUpdates.load(), 1);
}

TEST_F(Connector, OnlyTheClientProgramStarts)
{
    Testing::LogCapture log;
    std::filesystem::create_directories(root.file("/usr/bin"));
    // A runnable client exists at the configured path, so the refusals below cannot come from its
    // absence.
    ASSERT_TRUE(Testing::writeFile(root.file("/usr/bin/KalmoDesk"), "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod(root.file("/usr/bin/KalmoDesk").c_str(), 0755), 0);
    auto agent = std::make_shared<AgentDelegate>();
    connector->setDelegate(agent);
    ASSERT_TRUE(startEchoService());
    EXPECT_EQ(connector->registerServiceAgent(), 0u);
    // sendToRegistered needs a connection that has registered, so the command waits for the
    // registration's result.
    ASSERT_TRUE(events->wait([&] { return events->results.size() == 1; }));

    loop->holdDelayed(true);
    // A copy of the client elsewhere is not the client either.
    const std::string copy = root.file("/tmp-client");
    // The copy has the same contents under another path, which shows that matching contents are
    // not enough.
    std::filesystem::copy_file(root.file("/usr/bin/KalmoDesk"), copy);
    for (const std::string& executable : {std::string("/bin/sh"), copy}) {
        const size_t before = events->read(events->commands).size();
        ASSERT_TRUE(service.sendToRegistered(ServiceSocket::element(
            "ServiceCommand",
            {{"Command", "ExecuteProcess"}, {"Executable", executable}, {"Parameters", "-c \"touch x\""}})));
        ASSERT_TRUE(events->wait([&] { return events->commands.size() == before + 1; }));
        // The delegate agrees and a delayed job is scheduled even here; the refusal comes when
        // that job runs.
        EXPECT_EQ(loop->fireHeld(), 1u);
        ASSERT_TRUE(loop->drain());
        EXPECT_TRUE(log.contains("Refused launch of " + executable + ": not the client program")) << executable;
    }
    // The registration is still the last request received, so no start was reported to the
    // service.
    EXPECT_EQ(service.requests().back().tag, "RegisterAgent");
    EXPECT_EQ(agent->statusUpdates.load(), 0);
}

TEST_F(Connector, WithoutDelegateOrForAnotherCommandNothingStarts)
{
    Testing::LogCapture log;
    ASSERT_TRUE(startEchoService());
    // No delegate is set in this case; registering works without one.
    EXPECT_EQ(connector->registerServiceAgent(), 0u);
    ASSERT_TRUE(events->wait([&] { return events->results.size() == 1; }));
    loop->holdDelayed(true);

    ASSERT_TRUE(service.sendToRegistered(ServiceSocket::element(
        "ServiceCommand", {{"Command", "ExecuteProcess"}, {"Executable", "/x/KalmoDesk"}, {"Parameters", "/sessionid:1"}})));
    ASSERT_TRUE(service.sendToRegistered(
        ServiceSocket::element("ServiceCommand", {{"Command", "Restart"}, {"Executable", "/x/KalmoDesk"}})));
    // Two commands in a row, one known and one not. Waiting for both makes sure that the connector
    // has logged them before the log is searched.
    ASSERT_TRUE(events->wait([&] { return events->commands.size() == 2; }));
    EXPECT_TRUE(log.contains("Delegate handled launch request: /x/KalmoDesk args: (-sid:1)"));
    EXPECT_TRUE(log.contains("RemoteServiceConnector: Processing command: Restart"));
    EXPECT_TRUE(log.contains("Received unknown service command: Restart"));
    // Neither command left a delayed job behind, so there is no launch that could still run.
    EXPECT_EQ(loop->heldCount(), 0u);
}

TEST(ServiceStateText, KeysAndTheTextHook)
{
    struct Case {
        int state;
        const char* key;
    };
    // A state outside the known ones, such as -7, reads as offline.
    const Case cases[] = {{0, "StatusOnline"}, {1, "StatusOffline"}, {2, "StatusPaused"}, {3, "StatusInitial"}, {-7, "StatusOffline"}};
    for (const Case& c : cases) {
        EXPECT_EQ(OKRServiceInfo::serviceStateAsString(c.state), c.key);
    }
    // The hook is static. An empty answer means that it has no text, and the key is used instead.
    // It is taken out again at the end so that later cases see plain keys.
    OKRServiceInfo::setLocalizedTextHandler([](const std::string& key) { return key == "StatusPaused" ? "Paused" : ""; });
    EXPECT_EQ(OKRServiceInfo::serviceStateAsString(2), "Paused");
    EXPECT_EQ(OKRServiceInfo::serviceStateAsString(0), "StatusOnline");  // no text: the key
    OKRServiceInfo info;
    info.status = 2;
    EXPECT_EQ(info.description(), "ServiceStatus: Paused");
    info.server = "s1";
    // The server part appears only once a server is set; with an empty one the description ends
    // after the state.
    EXPECT_EQ(info.description(), "ServiceStatus: Paused server: s1");
    OKRServiceInfo::setLocalizedTextHandler(nullptr);
}

TEST(LaunchPath, ApplicationFolderMeansItsProgram)
{
    // A path ending in .app gets the program's place inside the folder appended, while other paths
    // come back unchanged.
    EXPECT_EQ(RemoteServiceConnector::launchPath("/opt/Kalmo Desk.app"), "/opt/Kalmo Desk.app/bin/KalmoDesk");
    EXPECT_EQ(RemoteServiceConnector::launchPath("/usr/bin/KalmoDesk"), "/usr/bin/KalmoDesk");
    // Shorter than the suffix itself, so this covers the length check that a comparison of the
    // last four characters needs.
    EXPECT_EQ(RemoteServiceConnector::launchPath(".ap"), ".ap");
}
