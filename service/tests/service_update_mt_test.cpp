// Update notifications from two threads at once: one runs, the other is
// logged as still running, and the flag is clear again at the end.

#include <thread>

#include "update_support.h"

namespace ServiceTest {
namespace {

using ServiceUpdateRace = UpdateFixture;

TEST_F(ServiceUpdateRace, TwoRacingNotificationsStartOneUpdate)
{
    for (int round = 0; round < 3; ++round) {
        // A new name each round, because the gate file written in an earlier round is still there
        // and would let the download through at once.
        const std::string gate = "open" + std::to_string(round);
        const std::string url = updates.url("missing.zip") + "?gate=" + gate;
        const FGStr<wchar_t> wide = widenBytes(url);
        std::thread first([&] { service->onServiceAutoUpdateNotification(wide.c_str()); });
        std::thread second([&] { service->onServiceAutoUpdateNotification(wide.c_str()); });
        first.join();
        second.join();
        // The closed gate keeps the winner's download waiting, so the flag is still set after both
        // joins. Without it the first run could end before the second call, and both would start.
        EXPECT_TRUE(service->autoupdateRunning());
        ASSERT_TRUE(Testing::writeFile(updates.path(gate), ""));
        EXPECT_TRUE(eventually([&] { return !service->autoupdateRunning(); }));
        size_t started = 0;
        size_t refused = 0;
        for (const auto& line : service->log()) {
            // The URL holds the round's gate name, so lines from earlier rounds don't match and
            // each count stays at 1.
            started += line == std::vector<std::string>{"RemoteService", "Autoupdate thread started", url} ? 1 : 0;
            refused += line == std::vector<std::string>{"RemoteService", "Autoupdate still running", url} ? 1 : 0;
        }
        EXPECT_EQ(started, 1u) << round;
        EXPECT_EQ(refused, 1u) << round;
        EXPECT_TRUE(eventually([&] {
            FGStr<wchar_t> text;
            platform.preferences().getData(L"AutoupdateError", text);
            return narrowBytes(text) == "Download failed - HTTP Error 404";
        }));
    }
}

}  // namespace
}  // namespace ServiceTest
