// The state reader over the system's own probes on a temporary root whose
// /proc files and login records come from tables: what each key reports
// from them, an unchanged processor table reporting nothing, and a
// listener that only tcp6 shows.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>
#include <vector>

#include "FSysInfoSystem.h"
#include "PeerProcess.h"
#include "ProbeRoot.h"
#include "state_report_support.h"

using namespace StateReportTest;

namespace {

// Runs the service's real probes over files in a temporary root, so a test writes a table, lets
// the reader make one probe and compares the states it sent. SetUp puts the settings and the
// default probe files in place before the service is built. It then waits until the reader stands
// at its clock and throws away the updates sent so far, so a test sees only what its own keys
// report.
struct StateProbes : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n")));
        ASSERT_TRUE(probes.writeDefaults());
        platform.setStateReaderClock(&clock);
        service = std::make_unique<ReportingService>(host, platform);
        service->replyGood();
        ASSERT_TRUE(clock.waitForReader());
        service->takeUpdates();
    }
    void enable(const wchar_t* key) { service->onServiceConnect((std::wstring(L"enable(1):") + key).c_str(), L""); }
    // The states of the next probe of keys enabled with interval 1.
    std::vector<std::wstring> nextProbe()
    {
        // A key is due once more than its interval has passed, so interval 1 means every second
        // tick: probes fall on ticks 1, 3, 5. Two ticks at a time therefore hold exactly one probe
        // of each enabled key.
        EXPECT_TRUE(clock.tick(2));
        return service->takeStates();
    }

    // No system bus: the login records alone list the sessions.
    ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kmo-no-bus"};
    ServiceRoot root;
    ProbeRoot probes{root.path()};
    ServiceTestPlatform platform;
    ServiceTestContainer host{root};
    SteppedClock clock;
    // Declared last so that it is destroyed first, while the clock, host, platform and root it was
    // built on still exist.
    std::unique_ptr<ReportingService> service;
};

std::vector<ProbeRoot::CpuTimes> idleCpus(size_t count)
{
    // Each call gives the same counters, so a test can start again from the table it wrote earlier
    // and add the ticks of one interval.
    return std::vector<ProbeRoot::CpuTimes>(count, ProbeRoot::CpuTimes{1000, 0, 500, 100000});
}

}  // namespace

TEST_F(StateProbes, MemoryDiskAndSystemFromTheRoot)
{
    // Each reported number is its argument times 1024: 16384 gives 16777216 as the physical total,
    // and 2048 gives 2097152 as MEM-status-total.
    ASSERT_TRUE(probes.writeMeminfo(ProbeRoot::memInfo(16384, 4096, 2048, 1024)));
    enable(L"memory-status");
    enable(L"disk-status");
    enable(L"os-version");
    struct statvfs facts {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &facts), 0);
    const auto states = nextProbe();
    // Four memory lines, two disk lines and one system line, each sent as a state of its own in
    // this order.
    ASSERT_EQ(states.size(), 7u);
    EXPECT_EQ(states[0], L"+MEM-status-total=2097152");
    EXPECT_EQ(states[1], L"+MEM-status-free=1048576");
    EXPECT_EQ(states[2], L"+MEM-status-total-physical=16777216");
    EXPECT_EQ(states[3], L"+MEM-status-free-physical=4194304");
    EXPECT_EQ(states[4], L"+DISK-status-total=" + std::to_wstring(uint64_t(facts.f_blocks) * facts.f_frsize));
    // Free space on the real file system can change between the statvfs call and the probe, so
    // only the key is compared.
    EXPECT_EQ(states[5].rfind(L"+DISK-status-free=", 0), 0u);
    EXPECT_EQ(states[6], L"+OS-version=" + std::wstring(FSysInfoSystem::getOSFullName().c_str()));
    // The line above would also pass if the name were empty on both sides; this one demands a real
    // Linux name.
    EXPECT_EQ(states[6].rfind(L"+OS-version=Linux ", 0), 0u);
}

TEST_F(StateProbes, UnchangedProcessorTableReportsNothing)
{
    enable(L"cpu-usage");
    ASSERT_TRUE(probes.writeStat(idleCpus(8)));
    nextProbe();  // the first sample
    // The load comes from the difference of two samples. Equal counters span no ticks, so there is
    // no percentage to form and nothing is sent, not even 0%.
    EXPECT_TRUE(nextProbe().empty());
    EXPECT_TRUE(nextProbe().empty());
    // One of eight processors busy for 199 of 200 ticks over the interval,
    // the others idle: 99.5 / 8 is 12.4375, reported as 12%.
    std::vector<ProbeRoot::CpuTimes> cpus = idleCpus(8);
    cpus[0].user += 199;
    cpus[0].idle += 1;
    for (size_t i = 1; i < 8; ++i) {
        // The idle processors move on by the same 200 ticks, so all eight cover one interval.
        cpus[i].idle += 200;
    }
    ASSERT_TRUE(probes.writeStat(cpus));
    EXPECT_EQ(nextProbe(), std::vector<std::wstring>{L"+CPU-Usage=12%"});
    // Every processor 199 of 200 busy: 99.5, reported as 100%.
    for (auto& cpu : cpus) {
        // The vector still holds the previous counters, so this adds a further 200 ticks to each
        // processor, 199 of them in system and 1 in iowait.
        cpu.system += 199;
        cpu.iowait += 1;
    }
    ASSERT_TRUE(probes.writeStat(cpus));
    EXPECT_EQ(nextProbe(), std::vector<std::wstring>{L"+CPU-Usage=100%"});
}

TEST_F(StateProbes, RdpListenerOfEitherTable)
{
    enable(L"rdp-enabled");
    EXPECT_TRUE(nextProbe().empty());
    ASSERT_TRUE(probes.writeTcp6({ProbeRoot::TcpEntry{ProbeRoot::tcp6("::", 3389), ProbeRoot::tcp6("::", 0)}}));
    EXPECT_EQ(nextProbe(), std::vector<std::wstring>{L"+RDP-enabled=1"});
    ASSERT_TRUE(probes.writeTcp6({}));
    // A connection whose local port is 3389 is not a listener. With tcp6 emptied first, nothing
    // listens any more and the key is withdrawn.
    ASSERT_TRUE(probes.writeTcp({ProbeRoot::TcpEntry{ProbeRoot::tcp4("127.0.0.1", 3389), ProbeRoot::tcp4("10.0.0.2", 50000),
                                                     ProbeRoot::Established}}));
    EXPECT_EQ(nextProbe(), std::vector<std::wstring>{L"-RDP-enabled"});
    ASSERT_TRUE(probes.writeTcp({ProbeRoot::TcpEntry{ProbeRoot::tcp4("0.0.0.0", 3389), ProbeRoot::tcp4("0.0.0.0", 0)}}));
    EXPECT_EQ(nextProbe(), std::vector<std::wstring>{L"+RDP-enabled=1"});
}

TEST_F(StateProbes, SessionsFromTheLoginRecords)
{
    ASSERT_TRUE(probes.writeLoginRecords(ProbeRoot::loginRecord(7, 501, ":0", "alice", ":0") +
                                         ProbeRoot::loginRecord(7, 733, "pts/3", "bob", "10.1.1.1") +
                                         ProbeRoot::loginRecord(7, 802, ":1", "carol", ":1")));
    enable(L"session");
    auto states = nextProbe();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].rfind(L"+Session[501].ID=501\r\n+Session[501].Username=alice\r\n", 0), 0u);
    EXPECT_NE(states[0].find(L"+Session[802].Username=carol"), std::wstring::npos);
    // The record on pts/3 is a terminal login and yields no session, unlike those on the displays
    // :0 and :1.
    EXPECT_EQ(states[0].find(L"Session[733]"), std::wstring::npos);
    ASSERT_TRUE(probes.writeLoginRecords(ProbeRoot::loginRecord(7, 501, ":0", "alice", ":0")));
    states = nextProbe();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].rfind(L"-Session[802].ID\r\n", 0), 0u);
    // Session 501 is unchanged, so the report holds removal lines alone.
    EXPECT_EQ(states[0].find(L"+"), std::wstring::npos);
}
