// First calls of the system probes from many threads at once: the identity
// caches are filled once, under their lock, and every caller sees the same
// texts; the processor-load sample is replaced under its own.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FSysInfoSystem.h"
#include "FSysRoot.h"
#include "FXSysInfo.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

std::string narrow(const FGStr<wchar_t>& text) { return FGStr<char>(text.c_str()).c_str(); }

}  // namespace

TEST(SystemProbesThreads, FirstCallsAtOnceFillTheCachesOnce)
{
    Testing::TempDir dir;
    Testing::ScopedEnv root(FSysRoot::EnvironmentVariable, dir.path().c_str());
    std::filesystem::create_directories(dir.path() + "/proc/sys/kernel");
    ASSERT_TRUE(Testing::writeFile(dir.path() + "/proc/sys/kernel/hostname", "host.example.org\n"));
    ASSERT_TRUE(Testing::writeFile(dir.path() + "/proc/stat", "cpu0 1 0 1 10 0 0 0 0\ncpu1 2 0 2 20 0 0 0 0\n"));

    constexpr int kThreads = 8;
    std::vector<std::string> seen(kThreads);
    std::vector<double> loads(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            FGStr<wchar_t> name, domain, user, fqdn;
            FSysInfoSystem::getComputerInfo(name, domain, user);
            FSysInfoSystem::getComputerFQDN(fqdn);
            seen[i] = narrow(name) + "|" + narrow(domain) + "|" + narrow(fqdn) + "|" +
                      narrow(FSysInfoSystem::getOSFullName());
            loads[i] = FXSysInfo::getCPUAverageLoad();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string expected = "host|example.org|host.example.org|" + narrow(FSysInfoSystem::getOSFullName());
    int first = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], expected);
        // One call measured since boot; every later one saw no counter move.
        first += std::isnan(loads[i]) ? 0 : 1;
    }
    EXPECT_EQ(first, 1);
}
