// Participant updates on their way to the user interface: 100,000
// ClientUpdated events of a real moderator session (online on the loopback
// session server) through the bridge, the session controller and the test
// main loop to a user interface that counts them; beside it as many
// std::function jobs through a plain mutex, condition variable and deque to
// a consumer thread. Both end when the last notice has been handled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../testing/LoopbackSessionLayer.h"
#include "../testing/LoopbackSessionMeetings.h"
#include "../testing/LoopbackSessionServer.h"
#include "../testing/TestMainLoop.h"
#include "../testing/TransportTestKit.h"
#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "FComTransporterTcp.h"
#include "FEncSettings.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int Events = 100000;

std::wstring wideOf(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Takes the participant notices only; counts the updates.
class CountingUI : public FOCSessionUIController {
public:
    std::atomic<long> updated{0};

    void setSessionInfoUID(int32_t) override {}
    int32_t getSessionInfoUID() override { return 0; }
    void setSessionController(const Controller& controller) override { m_controller = controller; }
    Controller getSessionController() override { return m_controller; }
    void windowManager_stateChanged(const Manager&, const FOCDictionary&) override {}
    void windowManager_sessionDestroyed(const Manager&, int32_t) override {}
    void windowManager_error(const Manager&, const FOCDictionary&) override {}
    void client_joinedSession(const Client&, const Session&) override {}
    void client_updatedInSession(const Client&, const Session&) override { updated.fetch_add(1); }
    void client_leftSession_sessionWillClose(const Client&, const Session&, bool) override {}
    void session_stateChanged(const Session&, int32_t) override {}
    void session_sessionClosure_reason_description(const Session&, int32_t, int32_t, const std::string&) override {}
    void session_errorReason_description(const Session&, int32_t, const std::string&) override {}
    void permissionsChangedForSession(const Session&) override {}
    void session_tabWindow_visible(const Session&, int32_t, bool) override {}

private:
    Controller m_controller;
};

// A support moderator online on the loopback server, with his controller,
// user interface and the test main loop.
class OnlineModerator {
public:
    OnlineModerator()
        : m_portLock(FComTransporterSocket::DefaultPort, "127.0.0.1"), m_server(options(m_portLock.address()))
    {
        const Bytes iv = m_server.iv();
        FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
        if (!m_server.start()) {
            throw std::runtime_error("the loopback server did not start");
        }
        m_layer = std::make_unique<LoopbackSessionLayer>(m_server, 0);
        m_layer->useMeetings(&m_meetings);
        m_layer->answerHandshake("12.0.1", "");

        FOCBridgeTiming timing;
        timing.windowManagerRound = std::chrono::milliseconds(20);
        FOCBridgeTiming::replace(timing);
        const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
        Customization& config = settings->getSettingsClass();
        config.strServerList = FGStr<wchar_t>((L"10000-99999:" + wideOf(m_server.address()) + L"\r\n").c_str());
        config.strServerListURL = FGStr<wchar_t>();
        config.strRestrictedServerListURL = FGStr<wchar_t>();
        config.strStartParametersMaster = FGStr<wchar_t>(L"/transport:tcp");
        config.strServerSignPK =
            FGStr<wchar_t>(wideOf(LoopbackSessionMeetings::hexOf(m_server.signerPublicKey())).c_str());

        controller = AbstractSessionController::initWithFeatures_settings(1, settings);
        controller->setUIController(ui);
        session = controller->createMasterSessionFor_password_type_connection("moderator", "", 1, "");
        controller->setupSession_withAppFilter(session, nullptr);
        controller->startSession();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Online, and the own entry in the participant list (the updates
        // name it).
        while (!session->isOnline() || !session->getLocalClient()) {
            if (std::chrono::steady_clock::now() >= end) {
                throw std::runtime_error("the moderator did not get online");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        core = session->getFComSession();
        clientId = core->ClientId();
    }
    ~OnlineModerator()
    {
        core = FReference<FComExtendedSession>();
        controller->shutdownSession();
        FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        loop->drain();
        m_layer.reset();
        m_server.stop();
        FEncSettings::set(FEncSettings::PackagerIv, nullptr);
        FOCBridgeTiming::replace(FOCBridgeTiming());
    }

    ScopedTestMainLoop loop;
    std::shared_ptr<CountingUI> ui = std::make_shared<CountingUI>();
    std::shared_ptr<AbstractSessionController> controller;
    std::shared_ptr<FOCSession> session;
    FReference<FComExtendedSession> core;
    int clientId = 0;

private:
    static LoopbackSessionServer::Options options(const std::string& address)
    {
        LoopbackSessionServer::Options o;
        o.address = address;
        o.port = FComTransporterSocket::DefaultPort;
        return o;
    }

    FTest::FPortLock m_portLock;
    LoopbackSessionServer m_server;
    LoopbackSessionMeetings m_meetings;
    std::unique_ptr<LoopbackSessionLayer> m_layer;
};

void BM_ClientUpdated_ThroughController(benchmark::State& state)
{
    OnlineModerator room;
    for (auto _ : state) {
        room.ui->updated.store(0);
        int id = room.clientId;
        // As the core's receive thread raises it.
        for (int i = 0; i < Events; ++i) {
            room.core->ClientUpdated.raise(room.core.get(), id);
        }
        const bool drained = room.loop->drain(std::chrono::minutes(5));
        // The server may update the entry itself meanwhile: at least ours.
        if (!drained || room.ui->updated.load() < Events) {
            std::fprintf(stderr, "drained %d, updates heard %ld of %d\n", drained ? 1 : 0, room.ui->updated.load(),
                         Events);
            state.SkipWithError("not every update reached the user interface");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Events);
}
BENCHMARK(BM_ClientUpdated_ThroughController)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain hand-over: a producer queues, one consumer thread runs the jobs.
void BM_StdFunction_MutexQueue(benchmark::State& state)
{
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    long done = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
            if (jobs.empty()) {
                idle.notify_all();
            }
        }
    });
    std::atomic<long> counted{0};
    for (auto _ : state) {
        counted.store(0);
        for (int i = 0; i < Events; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock);
                jobs.emplace_back([&counted] { counted.fetch_add(1); });
            }
            wake.notify_one();
        }
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [&] { return jobs.empty() && counted.load() == Events; });
        done += counted.load();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    consumer.join();
    benchmark::DoNotOptimize(done);
    state.SetItemsProcessed(state.iterations() * Events);
}
BENCHMARK(BM_StdFunction_MutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Debug lines off, and none to the system log.
    CNSInitLog(0x1, -1, "bench", nullptr);
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& times) {
        const auto ratio = times.ratio("BM_StdFunction_MutexQueue", "BM_ClientUpdated_ThroughController");
        std::printf("\nThroughput ours/plain queue (plain time / ours; target at least 0.5)\n");
        if (ratio) {
            std::printf("  %-36s vs %-28s %8.3f\n", "BM_ClientUpdated_ThroughController", "BM_StdFunction_MutexQueue",
                        *ratio);
        }
    });
}
