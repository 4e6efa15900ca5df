// The facade's threads: the control's events change the stream set and the
// controlled state on a core thread while the main thread stops the facade
// and answers the consent questions the engine asks on a third.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FComSettingsFile.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FOCWindowManager.h"
#include "PeerProcess.h"
#include "TestMainLoop.h"
#include "bridge_test_kit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Counts callbacks instead of keeping them. The counters are atomic because the core thread drives
// the events while the test thread owns the delegate.
class CountingDelegate : public FOCDesktopSharingDelegate {
public:
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing&, const RemoteStream&) override { ++added; }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing&, const RemoteStream&) override { ++removed; }
    void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override {}
    void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override {}
    void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing&, int, int,
                                                             const std::shared_ptr<FOCClient>&, int) override
    {
        ++cursors;
    }
    void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing&) override {}
    void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing&, int) override {}
    std::atomic<int> added{0};
    std::atomic<int> removed{0};
    std::atomic<int> cursors{0};
};

TEST(DesktopSharingFacadeThreads, ControlEventsChangeTheStreamSetWhileTheFacadeStops)
{
    ScopedEnv display("DISPLAY", nullptr);
    ScopedTestMainLoop loop;
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    auto session = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                               FComSettingsFile::SessionSupport, "");
    FOCDesktopSharingOptions options;
    options.hooks = FOCDesktopSharingHooks{};
    const auto sharing = FOCDesktopSharing::objectWithSession_applicationFilter(session, nullptr, options);
    const auto delegate = std::make_shared<CountingDelegate>();
    sharing->setDelegate(delegate);
    // An own reference lets the asker thread raise events on the engine without going through the
    // facade that the main thread is stopping.
    FReference<FComSessionEngine> engine = sharing->control().engine();

    constexpr int kStreams = 400;
    std::atomic<bool> done{false};
    std::thread core([&] {
        for (int i = 0; i < kStreams; ++i) {
            // The instance number i makes each key different, so none of the 400 streams equals
            // another, while i % 7 spreads them over clients 100 to 106.
            FRef<FComSessionEngineRemoteStream> stream(new FComSessionEngineRemoteStream(
                {}, {}, FEngineKey(100 + i % 7, FComSessionEngineStreamConference, i), FReference<FComSessionEngine>()));
            sharing->remoteStreamAdded(FOCFactory::createRemoteStreamWith(&stream));
            sharing->showCursorAt(i, i, 100 + i % 7, i % 3);
            sharing->controlledChanged(i % 2 == 0);
            // True for i = 0, 3, ... 399, which is 134 removals. Each uses a new viewer object
            // around the same engine stream, so the facade has to find the added one by its key.
            if (i % 3 == 0) {
                sharing->remoteStreamRemoved(FOCFactory::createRemoteStreamWith(&stream));
            }
            // The status runs through -1, 0 and 1.
            sharing->setElevationStatus(i % 3 - 1, 100 + i % 7);
        }
        done.store(true);
    });
    // Raises the consent question without pause until the core thread is done, so the handler
    // reads the two consents while the main thread sets and clears them.
    std::thread asker([&] {
        while (!done.load()) {
            FComSessionEngine::BeforeShareControlArg arg;
            engine->BeforeShareControl.raise(engine.get(), arg);
        }
    });
    // Consent is given and withdrawn in each round, and the set is read between the two, to
    // overlap with as many core events as possible.
    while (!done.load()) {
        sharing->setShareConsent_control(true, true);
        (void)sharing->remoteStreams();
        sharing->stop();
        (void)sharing->remoteClientElevationRequired();
    }
    core.join();
    asker.join();
    // Drained after both joins, when neither thread can post anything more, and before the counts
    // are read.
    EXPECT_TRUE(loop->drain());

    EXPECT_EQ(delegate->added.load(), kStreams);
    EXPECT_EQ(delegate->cursors.load(), kStreams);
    // An upper bound, (400 + 2) / 3 = 134, because a stop may have emptied the set before a
    // removal arrives, and a stream that is not found is not reported.
    EXPECT_LE(delegate->removed.load(), (kStreams + 2) / 3);
    // The last stop in the loop may have run before the last streams were added, so the set is
    // certain to be empty only after this one.
    sharing->stop();
    EXPECT_TRUE(sharing->remoteStreams().empty());
    EXPECT_FALSE(sharing->sharingConsent());
    // One entry for each of the clients 100 to 106: repeated statuses overwrite, and stop leaves
    // this map alone.
    EXPECT_EQ(sharing->elevatedClients().size(), 7u);
}

}  // namespace
