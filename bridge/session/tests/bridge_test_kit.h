#pragma once

// What the bridge-session suites share: the fixture configuration and the
// bridge's waits shortened for one test.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComSessionService.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "settings_test_kit.h"

namespace kmo_bridge_test {

inline FSpace::FRef<FSpace::FOCSettings> fixtureSettings()
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/moduleconfig.xml");
    return FSpace::FOCSettings::fromData(file.data(), file.size());
}

// The fixture configuration and a window manager; every session closed in a
// case has finished when the case ends.
class FacadeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        manager = FSpace::FOCWindowManager::windowManagerFor({});
    }
    void TearDown() override
    {
        EXPECT_TRUE(FSpace::FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(60)));
    }

    FSpace::FRef<FSpace::FOCSettings> settings;
    std::shared_ptr<FSpace::FOCWindowManager> manager;
};

// The window manager's round shortened while it lives.
class ShortRounds {
public:
    explicit ShortRounds(std::chrono::milliseconds round)
    {
        FSpace::FOCBridgeTiming timing;
        timing.windowManagerRound = round;
        FSpace::FOCBridgeTiming::replace(timing);
    }
    ~ShortRounds() { FSpace::FOCBridgeTiming::replace(FSpace::FOCBridgeTiming()); }
    ShortRounds(const ShortRounds&) = delete;
    ShortRounds& operator=(const ShortRounds&) = delete;
};

// Polls until done holds; false when the time ran out first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a window manager's delegate heard, in order per kind of call.
class RecordingWindowDelegate : public FSpace::FOCWindowManagerDelegate {
public:
    void windowManager_stateChanged(const Manager&, const FSpace::FOCDictionary& state) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_states.push_back(state);
    }
    void windowManager_sessionDestroyed(const Manager&, int32_t sessionId) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_destroyed.push_back(sessionId);
    }
    void windowManager_error(const Manager&, const FSpace::FOCDictionary& error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_errors.push_back(error);
    }

    std::vector<FSpace::FOCDictionary> states() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_states;
    }
    std::vector<int32_t> destroyed() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_destroyed;
    }
    std::vector<FSpace::FOCDictionary> errors() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_errors;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_states.clear();
        m_destroyed.clear();
        m_errors.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<FSpace::FOCDictionary> m_states;
    std::vector<int32_t> m_destroyed;
    std::vector<FSpace::FOCDictionary> m_errors;
};

// A service that only rides on its session, under a GUID of its own.
class ParkedService : public FSpace::FComSessionService {
public:
    explicit ParkedService(uint32_t n)
        : FComSessionService(FSpace::FGUID(0x5eed0000u + n, 1, 2, 3, 4, 5, 6, 7, 8, 9), 40, 6)
    {
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
};

// A session facade answering from fixed values, as the bridge answers from
// its core session.
class FixedSession : public FSpace::FOCSession {
public:
    int type = 1;
    unsigned localId = 7;
    bool localIsMaster = true;
    long clients = 1;
    int32_t number = 4711;

    int getSessionType() const override { return type; }
    unsigned getLocalClientId() const override { return localId; }
    bool isClientMaster(unsigned clientId) const override { return clientId == localId && localIsMaster; }
    long numberOfClients() const override { return clients; }
    int32_t sessionId() const override { return number; }
};

}  // namespace kmo_bridge_test
