// What other clients can do to the window list: malformed properties, more
// windows than the list keeps, a client dying while the list is read, and the
// X server itself going away.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "FOCWindowElements.h"
#include "FX11EventThread.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

class Client {
public:
    bool start(XvfbSession& session, const std::vector<std::string>& args, int timeoutMs = 120000)
    {
        std::vector<std::string> argv{KMO_XWINDOW};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string line;
        if (!session.spawn(process, argv, true) || !process.readLine(line, timeoutMs) || line.rfind("ready", 0) != 0) {
            return false;
        }
        std::istringstream in(line.substr(5));
        unsigned long id = 0;
        while (in >> id) {
            ids.push_back(static_cast<uint32_t>(id));
        }
        return true;
    }
    ChildProcess process;
    std::vector<uint32_t> ids;
};

// Every element is whole: bounded geometry, bounded names.
void expectConsistent(const FOCWindowList& windows)
{
    EXPECT_LE(windows.size(), kFOCMaxWindows);
    std::set<uint32_t> seen;
    for (const auto& e : windows) {
        EXPECT_TRUE(seen.insert(e->windowId()).second) << "listed twice: " << e->windowId();
        const FOCRect b = e->bounds();
        EXPECT_FALSE(b.isNull());
        for (const double v : {b.x, b.y, b.width, b.height}) {
            EXPECT_LE(std::abs(v), kFOCMaxCoordinate);
        }
        if (const auto name = e->name()) {
            EXPECT_LE(name->size(), kFOCMaxNameBytes);
        }
        EXPECT_LE(e->windowOwner().size(), kFOCMaxNameBytes);
    }
}

long residentKiB()
{
    const std::string status = readFile("/proc/self/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace

TEST(WindowListFaultsTest, MalformedPropertiesAreReadWithinTheirBounds)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    Client client;
    // The manager takes seconds over a 1 MiB title: the big name goes on
    // the unmanaged window.
    ASSERT_TRUE(client.start(session, {"--huge-extents", "--window", "managed", "--malformed", "--geometry",
                                       "300x200+100+100", "--window", "override", "--override", "--malformed",
                                       "--big-name", "--geometry", "300x200+600+100"}))
        << session.logs();
    FOCWindowElements list(session.display());
    ASSERT_TRUE(waitUntil(
        [&] {
            list.updateWindowsAndLastChangedTag(nullptr);
            return list.findWindow(client.ids[0]) && list.findWindow(client.ids[1]);
        },
        10000))
        << session.logs();
    expectConsistent(list.currentWindows());
    // _NET_WM_NAME is a CARDINAL: WM_NAME is taken, the 1 MiB one cut.
    EXPECT_EQ(list.findWindow(client.ids[0])->name(), std::optional<std::string>("managed"));
    EXPECT_EQ(list.findWindow(client.ids[1])->name(), std::optional<std::string>(std::string(kFOCMaxNameBytes, 'N')));
    for (const uint32_t id : client.ids) {
        const auto e = list.findWindow(id);
        EXPECT_EQ(e->backgroundAlpha(), 1.0);  // opacity of the wrong type
        EXPECT_EQ(e->processId(), client.process.pid());
    }
    // The type list of format 8 is no type.
    EXPECT_EQ(list.findWindow(client.ids[0])->windowLevel(), 0);
    EXPECT_EQ(list.findWindow(client.ids[1])->windowLevel(), 101);
    // The unmanaged window keeps its own geometry whatever extents it claims.
    EXPECT_EQ(list.findWindow(client.ids[1])->bounds(), (FOCRect{600, 100, 300, 200}));
}

TEST(WindowListFaultsTest, TenThousandWindowsAreListedUpToTheBoundInBoundedMemory)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    Client client;
    ASSERT_TRUE(client.start(session, {"--many", "10000"}, 300000)) << session.logs();
    FOCWindowElements list(session.display());
    const long before = residentKiB();
    const auto windows = list.updateWindowsAndLastChangedTag(nullptr);
    EXPECT_EQ(windows.size(), kFOCMaxWindows);
    expectConsistent(windows);
    // 4,096 elements of small names: far below what 10,000 full names would take.
    EXPECT_LT(residentKiB() - before, 64 * 1024);
    const auto descriptions = list.copyWindowDescriptions(true);
    EXPECT_EQ(descriptions.size(), kFOCMaxWindows);
}

TEST(WindowListFaultsTest, ClientDyingDuringRefreshesLeavesAConsistentList)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    Client dying;
    ASSERT_TRUE(dying.start(session, {"--many", "300", "--window", "managed", "--geometry", "200x100+10+10"}))
        << session.logs();
    Client staying;
    ASSERT_TRUE(staying.start(session, {"--window", "stays", "--geometry", "200x100+500+500"}));
    FOCWindowElements list(session.display());
    // The window manager takes the client's windows in its own time.
    ASSERT_TRUE(waitUntil(
        [&] {
            list.updateWindowsAndLastChangedTag(nullptr);
            return list.findWindow(dying.ids.back()) != nullptr;
        },
        30000));
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::thread refresher([&] {
        while (!stop) {
            expectConsistent(list.updateWindowsAndLastChangedTag(nullptr));
            ++refreshes;
        }
    });
    // Killed while the refresher is between its requests.
    ASSERT_TRUE(waitUntil([&] { return refreshes > 0; }, 20000));
    ::kill(dying.process.pid(), SIGKILL);
    const pid_t deadPid = dying.process.pid();
    dying.process.wait(10000);
    const int at = refreshes;
    ASSERT_TRUE(waitUntil([&] { return refreshes > at + 2; }, 30000));
    stop = true;
    refresher.join();
    const auto windows = list.updateWindowsAndLastChangedTag(nullptr);
    expectConsistent(windows);
    for (const auto& e : windows) {
        EXPECT_NE(e->processId(), deadPid);
    }
    EXPECT_TRUE(list.findWindow(staying.ids[0]));
}

TEST(WindowListFaultsTest, KilledServerEndsOnlyTheConnection)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    Client client;
    ASSERT_TRUE(client.start(session, {"--many", "200", "--window", "managed", "--geometry", "200x100+10+10"}));
    auto list = std::make_unique<FOCWindowElements>(session.display());
    // The window manager takes the client's windows in its own time.
    ASSERT_TRUE(waitUntil(
        [&] {
            list->updateWindowsAndLastChangedTag(nullptr);
            return list->findWindow(client.ids.back()) != nullptr;
        },
        30000));
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::thread refresher([&] {
        while (!stop) {
            list->updateWindowsAndLastChangedTag(nullptr);
            list->frontProcessId();
            ++refreshes;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return refreshes > 0; }, 20000));
    session.killServer();
    const int at = refreshes;
    ASSERT_TRUE(waitUntil([&] { return refreshes > at + 2; }, 30000));
    stop = true;
    refresher.join();
    // The process lives on: empty answers, no windows, the event thread
    // still takes work.
    EXPECT_TRUE(list->updateWindowsAndLastChangedTag(nullptr).empty());
    EXPECT_TRUE(list->copyWindowDescriptions(false).empty());
    EXPECT_EQ(list->frontProcessId(), 0);
    list->didChangeScreenParameters();
    EXPECT_TRUE(list->currentScreens().empty());
    bool ran = false;
    ASSERT_TRUE(list->eventThread());
    EXPECT_TRUE(list->eventThread()->runAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
    list->updateScreenMarker(kFOCMarkerScreens, {0, 0, 10, 10}, nullptr);
    list->hideSharedWindowMarkers();
    list.reset();
    // A new list for the dead display is empty from the start.
    FOCWindowElements late(session.display());
    EXPECT_TRUE(late.updateWindowsAndLastChangedTag(nullptr).empty());
}
