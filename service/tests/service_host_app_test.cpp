// The daemon's host in the test process: its paths, the shutdown command
// through a stand-in on a temporary root, the program starts of the service
// and the end of its run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "FOSXRemoteServiceApp.h"
#include "FUniqueFd.h"
#include "PlatMainLoop.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

// Keeps the log records the host adds for it.
class RecordsService : public FService {
public:
    explicit RecordsService(FServiceContainer& host) : FService(host) {}
    FGStr<wchar_t> ServiceName() const override { return FGStr<wchar_t>(L"KalmoRemoteService"); }
    int onServiceStart() override { return 0; }
    int onServiceStop() override
    {
        m_container.serviceTerminated(*this, 0);
        return 0;
    }
    void addLogRecord(const FLogRecord& record) override
    {
        std::vector<std::string> items;
        for (long i = 0; i < record.Count(); ++i) {
            items.push_back(record.itemAt(i)->toCString().c_str());
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(items);
    }
    std::vector<std::vector<std::string>> records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }

private:
    std::mutex m_lock;
    std::vector<std::vector<std::string>> m_records;
};

bool install(const std::string& from, const std::string& to)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return !error && ::chmod(to.c_str(), 0755) == 0;
}

struct HostApp : ::testing::Test {
    HostApp()
    {
        const char* argv[] = {"com.kalmo.remote.KmoHostService", "--foreground"};
        app = std::make_unique<FOSXRemoteServiceApp>(FAppContext(2, argv), [this](FServiceContainer& host) {
            auto made = std::make_unique<RecordsService>(host);
            service = made.get();
            return made;
        });
    }
    std::string shutdownTool() const { return root.path() + "/sbin/shutdown"; }
    // The lines CNSLog wrote while the call ran.
    std::string loggedDuring(const std::function<void()>& call)
    {
        ::testing::internal::CaptureStderr();
        call();
        return ::testing::internal::GetCapturedStderr();
    }
    std::string scratch(const std::string& name) const { return root.path() + "/" + name; }

    ServiceRoot root;
    RecordsService* service = nullptr;
    std::unique_ptr<FOSXRemoteServiceApp> app;
};

TEST_F(HostApp, PathsOfTheService)
{
    const std::string config = narrowBytes(app->getServiceConfigFilePath(*service, nullptr));
    EXPECT_EQ(config, root.configFolder() + "/");
    EXPECT_EQ(narrowBytes(app->getServiceConfigFilePath(*service, L"settings.xml")), root.settingsPath());
    EXPECT_EQ(app->Context().ArgCount(), 1);
    EXPECT_TRUE(app->Context().Arg(-1) == L"--foreground");
    EXPECT_EQ(app->performSessionLogout(*service, 7), 0x80000000u);
}

TEST_F(HostApp, ShutdownCommandsAndTheirErrorOutput)
{
    ASSERT_TRUE(install(std::string(KMO_TESTING_DIR) + "/shutdown_stand_in.sh", shutdownTool()));
    const struct {
        bool restart;
        const char* stderrText;  // null: none
        const char* status;
        unsigned int result;
        const char* logged;      // a line of the log, or null
    } cases[] = {
        {true, nullptr, "0", 0u, nullptr},
        {false, nullptr, "0", 0u, nullptr},
        {true, "x", "0", 0x80000000u, "Shutdown task returned error: x"},
        {false, nullptr, "1", 0u, nullptr},  // a failure without text counts as success
    };
    std::vector<std::string> expectedCalls;
    for (const auto& each : cases) {
        ::unlink((shutdownTool() + ".stderr").c_str());
        if (each.stderrText != nullptr) {
            ASSERT_TRUE(writeFile(shutdownTool() + ".stderr", each.stderrText));
        }
        ASSERT_TRUE(writeFile(shutdownTool() + ".status", each.status));
        unsigned int result = 1;
        const std::string log = loggedDuring([&] {
            result = each.restart ? app->performSystemReboot(*service) : app->performSystemShutdown(*service);
        });
        expectedCalls.push_back(each.restart ? "-r now" : "-h now");
        EXPECT_EQ(result, each.result) << expectedCalls.back() << " " << log;
        EXPECT_NE(log.find("Launching shutdown command: " + shutdownTool() + ", with args: " + expectedCalls.back()),
                  std::string::npos)
            << log;
        if (each.logged != nullptr) {
            EXPECT_NE(log.find(each.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("returned error"), std::string::npos) << log;
        }
    }
    std::ifstream calls(shutdownTool() + ".calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(calls, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, expectedCalls);
}

TEST_F(HostApp, MissingShutdownCommandFails)
{
    const std::string log = loggedDuring([&] { EXPECT_EQ(app->performSystemReboot(*service), 0x80000000u); });
    EXPECT_NE(log.find("Failed to launch: " + shutdownTool()), std::string::npos) << log;
}

TEST_F(HostApp, AProgramThatCannotRunFailsAtOnceAlsoWithWait)
{
    ASSERT_TRUE(writeFile(scratch("plain.txt"), "not a program"));
    ::mkdir(scratch("folder").c_str(), 0755);
    const struct {
        std::string program;
        const char* reason;
    } cases[] = {
        {scratch("missing"), "No such file or directory"},
        {scratch("plain.txt"), "Permission denied"},
        {scratch("folder"), "Permission denied"},
    };
    for (const auto& each : cases) {
        for (const bool wait : {false, true}) {
            unsigned int result = 0;
            const std::string log = loggedDuring([&] {
                result = app->startProcessForService(*service, widenBytes(each.program).c_str(), {},
                                                     L"RemoteService Autoupdate:", wait);
            });
            EXPECT_EQ(result, 0x80000000u) << each.program;
            EXPECT_NE(log.find("Failed to launch: " + each.program + ", exception:" + each.reason), std::string::npos)
                << log;
        }
    }
    EXPECT_TRUE(service->records().empty()) << "a failed start adds no record";
}

TEST_F(HostApp, AWaitedProgramEndsBeforeTheCallReturnsWithItsRecords)
{
    const std::string marker = scratch("ended");
    FList<FGStr<wchar_t>> arguments;
    arguments.add(FGStr<wchar_t>(L"-c"));
    arguments.add(widenBytes("sleep 0.2; echo \"$0 $1\" > " + marker));
    arguments.add(FGStr<wchar_t>(L"first word"));
    arguments.add(FGStr<wchar_t>(L"second"));
    EXPECT_EQ(app->startProcessForService(*service, L"/bin/sh", arguments, L"RemoteService Autoupdate:", true), 0u);
    EXPECT_EQ(readText(marker), "first word second\n") << "waited for, arguments kept whole";
    const std::vector<std::vector<std::string>> expected{
        {"RemoteService Autoupdate:", "Executed.", "Waiting."},
        {"RemoteService Autoupdate:", "Terminated."},
    };
    EXPECT_EQ(service->records(), expected);
}

TEST_F(HostApp, ChildrenStartWithoutTheDaemonsMaskDispositionsOrDescriptors)
{
    // What the daemon has: SIGTERM blocked, SIGCHLD ignored, and a stray
    // descriptor without close-on-exec.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    struct sigaction previousChild {};
    ::sigaction(SIGHUP, &ignore, &previous);
    ::sigaction(SIGCHLD, &ignore, &previousChild);
    FSpace::FUniqueFd stray;
    {
        const FSpace::FUniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        stray.reset(::dup2(devNull.get(), 50));
    }
    ASSERT_EQ(stray.get(), 50);
    const std::string report = scratch("report");
    const std::string descriptors = scratch("descriptors");
    unsigned int result = 0;
    for (const std::string& command : {"exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + report,
                                       "exec ls /proc/self/fd > " + descriptors}) {
        FList<FGStr<wchar_t>> arguments;
        arguments.add(FGStr<wchar_t>(L"-c"));
        arguments.add(widenBytes(command));
        result |= app->startProcessForService(*service, L"/bin/sh", arguments, L"t", true);
    }
    stray.reset();
    ::sigaction(SIGCHLD, &previousChild, nullptr);
    ::sigaction(SIGHUP, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(result, 0u);
    // ls's own listing handle is 3.
    EXPECT_EQ(readText(descriptors), "0\n1\n2\n3\n");
    // glibc's own signals (32, 33) aside.
    unsigned long long blockedMask = 1;
    unsigned long long ignoredMask = 1;
    ASSERT_EQ(std::sscanf(readText(report).c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2)
        << readText(report);
    EXPECT_EQ(blockedMask & 0x7fffffffull, 0u);
    EXPECT_EQ(ignoredMask & 0x7fffffffull, 0u);
}

TEST_F(HostApp, UnderSystemdATaskGetsAScopeOfItsOwn)
{
    ASSERT_TRUE(install(std::string(KMO_TESTING_DIR) + "/systemd_run_stand_in.sh", root.path() + "/usr/bin/systemd-run"));
    ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    const std::string marker = scratch("ran");
    FList<FGStr<wchar_t>> arguments;
    arguments.add(FGStr<wchar_t>(L"-c"));
    arguments.add(widenBytes("echo ran > " + marker));
    ASSERT_EQ(app->startProcessForService(*service, L"/bin/sh", arguments, L"t", true), 0u);
    ASSERT_EQ(app->startProcessForService(*service, L"/bin/sh", arguments, L"t", true), 0u);
    EXPECT_EQ(readText(marker), "ran\n");
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(readText(root.path() + "/usr/bin/systemd-run.calls"),
              "--scope --quiet --collect --unit=kmo-task-" + pid + "-1 -- /bin/sh -c echo ran > " + marker + "\n" +
                  "--scope --quiet --collect --unit=kmo-task-" + pid + "-2 -- /bin/sh -c echo ran > " + marker + "\n");
    // A program that cannot run fails before systemd-run is asked.
    EXPECT_EQ(app->startProcessForService(*service, widenBytes(scratch("missing")).c_str(), {}, L"t", true),
              0x80000000u);
}

TEST_F(HostApp, TerminationFromAnotherThreadEndsTheRun)
{
    std::atomic<bool> mainLoopRan{false};
    std::thread stopper([&] {
        // Once the run's loop serves the main queue, the end comes from here.
        ASSERT_TRUE(eventually([&] {
            return Platform::PlatMainLoop::post([&] { mainLoopRan = Platform::PlatMainLoop::isMainThread(); });
        }));
        ASSERT_TRUE(eventually([&] { return mainLoopRan.load(); }));
        app->serviceTerminated(*service, 0);
    });
    EXPECT_EQ(app->run(), 0);
    stopper.join();
    EXPECT_TRUE(app->terminated());
    EXPECT_TRUE(mainLoopRan);
}

TEST_F(HostApp, TerminationBeforeTheRunStillEndsIt)
{
    app->serviceTerminated(*service, 0);
    EXPECT_EQ(app->run(), 0);
}

}  // namespace
