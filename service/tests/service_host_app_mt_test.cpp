// The host's end of the run under threads: several service threads report
// the end at once while the main loop runs.

#include "FOSXRemoteServiceApp.h"
#include "PlatMainLoop.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

class QuietService : public FService {
public:
    explicit QuietService(FServiceContainer& host) : FService(host) {}
    FGStr<wchar_t> ServiceName() const override { return FGStr<wchar_t>(L"KalmoRemoteService"); }
    int onServiceStart() override { return 0; }
    int onServiceStop() override { return 0; }
};

TEST(HostAppThreads, FourThreadsReportingTheEndEndTheRunOnce)
{
    ServiceRoot root;
    FService* service = nullptr;
    FOSXRemoteServiceApp app(FAppContext(), [&](FServiceContainer& host) {
        auto made = std::make_unique<QuietService>(host);
        service = made.get();
        return made;
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i) {
        reporters.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            app.serviceTerminated(*service, 0);
        });
    }
    std::thread starter([&] {
        // Once the loop runs, all four at once.
        ASSERT_TRUE(eventually([] { return Platform::PlatMainLoop::post([] {}); }));
        go = true;
    });
    EXPECT_EQ(app.run(), 0);
    starter.join();
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    EXPECT_TRUE(app.terminated());
}

}  // namespace
