#pragma once

// What the bridge-session suites share: the fixture configuration and the
// bridge's waits shortened for one test.

#include <chrono>
#include <string>

#include "FOCSession.h"
#include "FOCSettings.h"
#include "settings_test_kit.h"

namespace kmo_bridge_test {

inline FSpace::FRef<FSpace::FOCSettings> fixtureSettings()
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/moduleconfig.xml");
    return FSpace::FOCSettings::fromData(file.data(), file.size());
}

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
