// The server's commands against the threads they meet: execution threads
// started one after the other while the earlier still runs, and schedule
// changes while another thread copies both maps under the service lock.

#include <atomic>
#include <thread>

#include "service_link_support.h"

namespace ServiceTest {
namespace {

struct ServiceCommandsThreads : LinkFixture {
    void SetUp() override
    {
        settings("");
        service = makeLink();
    }
    std::unique_ptr<LinkService> service;
};

TEST_F(ServiceCommandsThreads, ExecutionThreadsAndScheduleCopies)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const FMap<FGStr<wchar_t>, int> intervals = service->stateIntervals();
            const FMap<FGStr<wchar_t>, bool> suppressed = service->stateSuppressed();
            (void)intervals.getCount();
            (void)suppressed.getCount();
        }
    });
    std::thread schedule([&] {
        for (int i = 0; i < 200; ++i) {
            const std::wstring key = L"k" + std::to_wstring(i % 7);
            service->KmoHostService::onServiceConnect(L"statereport", (key + L"," + std::to_wstring(i % 2)).c_str());
            service->KmoHostService::onServiceConnect((L"enable(" + std::to_wstring(i) + L"):" + key).c_str(), L"");
        }
    });
    for (int i = 0; i < 20; ++i) {
        service->KmoHostService::onServiceConnect(L"exec:", (std::to_wstring(i) + L",0,prog,a").c_str());
    }
    schedule.join();
    done = true;
    reader.join();
    // The last execution is joined by the next command.
    service->KmoHostService::onServiceConnect(L"exec:", L"99,0,prog,a");
    EXPECT_EQ(service->stateIntervals().getCount(), 7);
    EXPECT_EQ(service->stateSuppressed().getCount(), 7);
}

}  // namespace
}  // namespace ServiceTest
