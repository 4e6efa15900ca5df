// The state reader, one tick at a time on a stepped clock: which keys are
// probed when, what each probe reports, the update error's forwarding, and
// the schedule's changes by the server's commands.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "state_report_support.h"

using namespace StateReportTest;

namespace {

// Steps the reader's thread through its passes: it blocks on the clock until tick() lets it go on,
// so between ticks a test can read the platform's probe counters and the states sent. A test calls
// start() first, then schedules keys through the settings or by commands, then ticks. The
// platform's probes are values that the test sets, which separates the schedule and the reports
// from the real system.
struct StateReader : ::testing::Test {
    // A service with these settings children whose reader waits for its first tick.
    void start(const std::string& children)
    {
        ASSERT_TRUE(root.writeSettings(
            ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n" + children)));
        platform.setStateReaderClock(&clock);
        service = std::make_unique<ReportingService>(host, platform);
        service->replyGood();
        ASSERT_TRUE(clock.waitForReader());
        service->takeUpdates();
    }
    // The ticks (1-based, counted from now) after which count had grown.
    std::vector<int> growingTicks(int ticks, const std::function<int()>& count)
    {
        std::vector<int> grown;
        // Taken before the first tick, so probes made earlier don't count. It moves on with every
        // tick: counts of 0, 1, 1, 2 after one another give ticks 1 and 3.
        int before = count();
        for (int tick = 1; tick <= ticks; ++tick) {
            EXPECT_TRUE(clock.tick());
            const int now = count();
            if (now != before) {
                grown.push_back(tick);
            }
            before = now;
        }
        return grown;
    }
    void command(const wchar_t* text, const wchar_t* parameters = L"")
    {
        service->onServiceConnect(text, parameters);
    }

    ServiceRoot root;
    ProbePlatform platform;
    ServiceTestContainer host{root};
    SteppedClock clock;
    std::unique_ptr<ReportingService> service;
};

}  // namespace

TEST_F(StateReader, SettingsIntervalIsProbedOnTheFirstTickThenEvery31Seconds)
{
    start("<State key=\"os-version\" interval=\"30\"/>");
    // A key is due when more than its interval has passed, so 30 gives a period of 31 ticks: 1,
    // 32, 63, 94, and the next would be 125.
    EXPECT_EQ(growingTicks(100, [&] { return platform.calls().os; }), (std::vector<int>{1, 32, 63, 94}));
    // Four probes gave the same name, and only the first was a difference.
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{L"+OS-version=Linux 6.1.0"});
}

TEST_F(StateReader, SettingsFloorZeroAndNegativeIntervals)
{
    start("<State key=\"memory-status\" interval=\"5\"/><State key=\"disk-status\" interval=\"0\"/>"
          "<State key=\"cpu-usage\" interval=\"-5\"/><State key=\"OS-Version\" interval=\"40\"/>");
    // The settings' interval of 5 is raised to 30, hence tick 32 and not tick 7. The intervals 0
    // and -5 leave their keys unprobed for all 40 ticks.
    EXPECT_EQ(growingTicks(40, [&] { return platform.calls().memory; }), (std::vector<int>{1, 32}));
    const ProbePlatform::Calls calls = platform.calls();
    EXPECT_EQ(calls.disk, 0);
    EXPECT_EQ(calls.cpu, 0);
    // Keys are exact: "OS-Version" is no key of the schedule.
    EXPECT_EQ(calls.os, 0);
}

TEST_F(StateReader, EnabledIntervalHasNoFloorAndDisableStops)
{
    start("");
    command(L"enable(10):os-version");
    // An interval of 10 from a command is used as it is, giving a period of 11 ticks.
    EXPECT_EQ(growingTicks(30, [&] { return platform.calls().os; }), (std::vector<int>{1, 12, 23}));
    command(L"disable:os-version");
    // Without the disable command the next probe would fall on the fourth of these ticks, 34
    // counted from the start.
    EXPECT_TRUE(growingTicks(30, [&] { return platform.calls().os; }).empty());
}

TEST_F(StateReader, SuppressedKeyIsProbedOnceLiftedWhenItsOldStampMakesItDue)
{
    start("");
    command(L"enable(10):disk-status");
    ASSERT_TRUE(clock.tick());
    EXPECT_EQ(platform.calls().disk, 1);
    command(L"statereport", L"disk-status,0");
    // Suppression stops the probe itself, not just the sending, although the key stays enabled and
    // comes due during these ticks.
    EXPECT_TRUE(growingTicks(20, [&] { return platform.calls().disk; }).empty());
    command(L"statereport", L"disk-status,1");
    // The stamp is still that of the first tick, 21 seconds back, so the key is due at once. Had
    // the suppressed passes renewed it at tick 12, it would be only 10 seconds old here and the
    // key would have to wait.
    EXPECT_EQ(growingTicks(1, [&] { return platform.calls().disk; }), std::vector<int>{1});
}

TEST_F(StateReader, UpdateErrorIsForwardedOnChangeOnlyWithNoKeyScheduled)
{
    start("");
    FAppSuiteConfig& store = platform.preferences();
    ASSERT_TRUE(clock.tick());
    EXPECT_TRUE(service->takeUpdates().empty());
    struct Step {
        const wchar_t* value;  // null: cleared
        bool sent;
    };
    // The stored error is compared with the one last forwarded. A cleared error goes out as an
    // empty text, so the empty value and the second clearing after it are no change.
    const Step steps[] = {{L"Executing failed: -2147483648", true},
                          {L"Executing failed: -2147483648", false},
                          {L"Download failed - empty response", true},
                          {nullptr, true},
                          {L"", false},
                          {nullptr, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value ? step.value : L"(cleared)");
        if (step.value) {
            ASSERT_EQ(store.setData(L"AutoupdateError", step.value), 0u);
        } else {
            store.clearData(L"AutoupdateError");
        }
        ASSERT_TRUE(clock.tick());
        const auto updates = service->takeUpdates();
        ASSERT_EQ(updates.size(), step.sent ? 1u : 0u);
        if (step.sent) {
            EXPECT_TRUE(updates[0].online);
            // With no key scheduled the error travels in an update of its own, whose state is
            // empty.
            EXPECT_EQ(updates[0].state, L"");
            EXPECT_EQ(updates[0].error, step.value ? step.value : L"");
        }
    }
}

TEST_F(StateReader, MemoryPrefixesResendPhysicalValuesWhileDiskIsSentOnlyOnChange)
{
    start("");
    command(L"enable(1):memory-status");
    command(L"enable(1):disk-status");
    ASSERT_TRUE(clock.tick());
    EXPECT_EQ(service->takeStates(),
              (std::vector<std::wstring>{L"+MEM-status-total=2147483648", L"+MEM-status-free=1073741824",
                                         L"+MEM-status-total-physical=17179869184",
                                         L"+MEM-status-free-physical=8589934592", L"+DISK-status-total=500107862016",
                                         L"+DISK-status-free=250053931008"}));
    ASSERT_TRUE(clock.tick(2));
    // Each memory value is reported under its own key as the prefix. MEM-status-total is also the
    // start of MEM-status-total-physical, so its report withdraws the physical key, and the
    // physical report then finds it gone and adds it again. The same happens with the free values.
    // No disk key starts with another, so the disk stays silent.
    EXPECT_EQ(service->takeStates(),
              (std::vector<std::wstring>{L"-MEM-status-total-physical", L"-MEM-status-free-physical",
                                         L"+MEM-status-total-physical=17179869184",
                                         L"+MEM-status-free-physical=8589934592"}));
    platform.change([](ProbePlatform::Probes& p) { p.diskFree = 0; });
    ASSERT_TRUE(clock.tick(2));
    const auto states = service->takeStates();
    // The four memory lines come again as above; the fifth is the disk's free space, while its
    // unchanged total is not sent.
    ASSERT_EQ(states.size(), 5u);
    // Zero is a value like any other and is reported, not taken for a failed probe.
    EXPECT_EQ(states.back(), L"+DISK-status-free=0");
}

TEST_F(StateReader, FailedProbesReportNothingAndWaitAnInterval)
{
    start("");
    platform.change([](ProbePlatform::Probes& p) {
        p.memoryResult = 0x80000000u;
        p.diskResult = 0x80000000u;
        // The name has no result code; an empty one counts as the failure.
        p.osName.clear();
    });
    command(L"enable(10):memory-status");
    command(L"enable(10):disk-status");
    command(L"enable(10):os-version");
    // A failed probe is stamped like a good one, so the next try comes at tick 12 and not on the
    // very next tick.
    EXPECT_EQ(growingTicks(12, [&] { return platform.calls().memory; }), (std::vector<int>{1, 12}));
    EXPECT_EQ(platform.calls().disk, 2);
    EXPECT_EQ(platform.calls().os, 2);
    EXPECT_TRUE(service->takeUpdates().empty());
}

TEST_F(StateReader, ProcessorLoadRoundsHalfUpAndRefusesWhatIsNoPercentage)
{
    start("");
    command(L"enable(1):cpu-usage");
    struct Case {
        double load;
        const wchar_t* text;  // null: nothing sent
    };
    // A value equal to the last one sent is silent, so neighbouring cases need different texts.
    // The refused loads leave the memory at 13%, which is why the closing 0.0 is a difference and
    // is sent. The load -0.01 is refused although it would round to 0.
    const Case cases[] = {{99.5, L"+CPU-Usage=100%"},
                          {0.49, L"+CPU-Usage=0%"},
                          {12.5, L"+CPU-Usage=13%"},
                          {-0.01, nullptr},
                          {std::numeric_limits<double>::quiet_NaN(), nullptr},
                          {1e300, nullptr},
                          {std::numeric_limits<double>::infinity(), nullptr},
                          {0.0, L"+CPU-Usage=0%"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load);
        platform.change([&c](ProbePlatform::Probes& p) { p.cpuLoad = c.load; });
        // With interval 1 the key is due every second tick, so each case gets one probe.
        ASSERT_TRUE(clock.tick(2));
        const auto states = service->takeStates();
        if (c.text == nullptr) {
            EXPECT_TRUE(states.empty());
        } else {
            EXPECT_EQ(states, std::vector<std::wstring>{c.text});
        }
    }
}

TEST_F(StateReader, RdpListenerIsReportedAndWithdrawn)
{
    start("");
    command(L"enable(1):rdp-enabled");
    ASSERT_TRUE(clock.tick());
    // Without a listener there is no line at all, since a key that was not reported has nothing to
    // withdraw.
    EXPECT_TRUE(service->takeUpdates().empty());
    platform.change([](ProbePlatform::Probes& p) { p.ports = {22, 3389}; });
    ASSERT_TRUE(clock.tick(2));
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{L"+RDP-enabled=1"});
    platform.change([](ProbePlatform::Probes& p) { p.ports = {22}; });
    ASSERT_TRUE(clock.tick(2));
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{L"-RDP-enabled"});
}

TEST_F(StateReader, ClockSetBackProbesAtOnce)
{
    start("");
    command(L"enable(60):os-version");
    ASSERT_TRUE(clock.tick());
    EXPECT_EQ(platform.calls().os, 1);
    // One hour back, in milliseconds. The key's stamp now lies in the future, and waiting for the
    // clock to pass it would silence the key for more than an hour.
    clock.advance(-3600 * 1000);
    ASSERT_TRUE(clock.tick());
    EXPECT_EQ(platform.calls().os, 2);
    ASSERT_TRUE(clock.tick(5));
    // The probe after the jump took a stamp from the new time, so the interval of 60 holds again
    // and five more ticks bring no probe.
    EXPECT_EQ(platform.calls().os, 2);
}

TEST_F(StateReader, ReconnectionKeepsStampsAndResendsAfterTheMemoryIsEmptied)
{
    start("");
    command(L"enable(10):os-version");
    ASSERT_TRUE(clock.tick());
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{L"+OS-version=Linux 6.1.0"});
    // The reader is stopped here, yet the stamps outlive it, so a quick reconnection doesn't cause
    // a new round of probes.
    service->onOffline();
    EXPECT_FALSE(service->stateReaderRunning());
    service->onOnline();
    // The memory of reported values is emptied by onOnline, so the next probe sends its value in
    // full although the name is the same as before.
    EXPECT_EQ(service->reportedStateCount(), 0u);
    service->replyGood();
    ASSERT_TRUE(clock.waitForReader());
    // Probed one interval after the last probe, not at once, then in full.
    EXPECT_EQ(growingTicks(11, [&] { return platform.calls().os; }), std::vector<int>{11});
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{L"+OS-version=Linux 6.1.0"});
}
