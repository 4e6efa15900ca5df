#pragma once

// The warden suites' fixture: a temporary root with the warden installed by
// its own tool, the test client recorded as its one client, and the helper
// launched by hand or under systemd-socket-activate.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HelperTestKit.h"

namespace FSpace::Testing {

constexpr const char* WardenLabel = "com.kalmo.remote.KmoServiceWarden";

inline size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class WardenFixture {
public:
    // client: the program the warden serves (the test client unless said).
    explicit WardenFixture(const std::string& client = KMO_HELPER_TEST_CLIENT)
        : root(KMO_HELPER_FILES, KMO_HELPER_BUNDLES)
    {
        installed = root.carry(WardenLabel, KMO_SERVICE_WARDEN, client) &&
                    root.runInstallTool(KMO_HELPER_INSTALL, {WardenLabel}) == 0;
    }

    bool launch(HelperLauncher::Mode mode, const std::string& timing = "idle=60000")
    {
        launcher = std::make_unique<HelperLauncher>(root.installedHelper(WardenLabel), socketPath(), mode, timing);
        return launcher->start();
    }
    std::string socketPath() const { return root.at(std::string("/run/") + WardenLabel + ".socket"); }
    std::unique_ptr<HelperClientRun> client(const std::vector<std::string>& steps, int uid = -1) const
    {
        return std::make_unique<HelperClientRun>(KMO_HELPER_TEST_CLIENT, socketPath(), steps, uid);
    }
    // Every line of one client run.
    std::vector<std::string> talk(const std::vector<std::string>& steps, int uid = -1) const
    {
        return client(steps, uid)->rest();
    }
    std::string log() const { return root.logText("KmoServiceWarden"); }
    bool waitForLog(const std::string& part, size_t count = 1, int timeoutMs = 30000) const
    {
        return waitUntil([&] { return countOf(log(), part) >= count; }, timeoutMs, 5);
    }

    HelperTestRoot root;
    bool installed = false;
    std::unique_ptr<HelperLauncher> launcher;
};

inline std::string modeName(const testing::TestParamInfo<HelperLauncher::Mode>& info)
{
    return info.param == HelperLauncher::Mode::ByHand ? "ByHand" : "SocketActivated";
}

}  // namespace FSpace::Testing
