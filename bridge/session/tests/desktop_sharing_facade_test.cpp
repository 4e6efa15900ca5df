// The desktop-sharing facade on a session that is built but not connected:
// the local consent its engine handler gives, the stop key's settings, the
// controlled state, the elevation bookkeeping and the logged failures.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSettingsFile.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "FX11StopKey.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "bridge_test_kit.h"
#include "desktop_sharing_delegate.h"
#include "osx_grabber.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Stands in for the facade's calls to the desktop and records them. The hooks point back at this
// object, so it has to outlive the facades they are given to; the fixture holds it as a member
// while the tests hold their facades as locals.
class CountingHooks {
public:
    FOCDesktopSharingHooks hooks()
    {
        FOCDesktopSharingHooks h;
        h.inputPermission = [this](const std::string&) {
            ++checks;
            // Read when the hook runs, not when it is made, so a test can change the answer at any
            // time before the check.
            return xtest;
        };
        h.minimiseOwnWindows = [this](const std::string&) {
            ++minimised;
            // A made-up window id. The tests look for the same value in activated, which shows
            // that the facade remembered it and passed it back.
            return 0x1234ul;
        };
        h.activateWindow = [this](const std::string&, unsigned long window) { activated.push_back(window); };
        return h;
    }
    bool xtest = true;
    int checks = 0;
    int minimised = 0;
    std::vector<unsigned long> activated;
};

// Builds the settings and the window manager for each test but leaves the session and the facade
// to the test, since some tests must change settings or start a log capture first.
class DesktopSharingFacade : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No display: the stop key cannot be grabbed, everything else works.
        settings = kmo_bridge_test::fixtureSettings();
        // A fatal failure here makes gtest skip the test body, so the tests use settings without
        // checking them again.
        ASSERT_FALSE(settings.isNull());
        manager = FOCWindowManager::windowManagerFor({});
    }
    std::shared_ptr<FOCDesktopSharing> make()
    {
        makeSession();
        return makeFacade();
    }
    // Replaces the fixture's session with a new one built on the current settings; a test that
    // changes a setting does so before this call.
    void makeSession()
    {
        session = FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
    }
    // Needs makeSession first. Kept apart from it so that a log capture can start between the two
    // and hold just what making the facade writes.
    std::shared_ptr<FOCDesktopSharing> makeFacade()
    {
        FOCDesktopSharingOptions options;
        options.hooks = counted.hooks();
        return FOCDesktopSharing::objectWithSession_applicationFilter(session, nullptr, options);
    }
    // Raises the engine's question by hand and returns the argument as the handlers left it. This
    // works without a connection because the handlers have run by the time raise returns.
    static FComSessionEngine::BeforeShareControlArg ask(FOCDesktopSharing& sharing)
    {
        FComSessionEngine::BeforeShareControlArg arg;
        sharing.control().engine()->BeforeShareControl.raise(sharing.control().engine().get(), arg);
        return arg;
    }

    // Declared first, so it is constructed before the other members and destroyed after them:
    // DISPLAY stays unset for as long as they exist.
    ScopedEnv env{"DISPLAY", nullptr};
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCWindowManager> manager;
    std::shared_ptr<FOCSession> session;
    CountingHooks counted;
};

// Runs one facade through a row of steps and asks after each. The steps build on each other, so
// their order matters: "control cancelled" shows something only because both consents were given
// just before, and it must leave sharing accepted.
TEST_F(DesktopSharingFacade, ConsentStartsRefusedAndFollowsOnlyTheUsersAnswers)
{
    const auto sharing = make();
    // Without a handler, ask would return the argument's own defaults and the table would say
    // nothing about the facade.
    ASSERT_TRUE(sharing->control().engine()->BeforeShareControl.hasHandlers());
    struct Step {
        const char* what;
        std::function<void(FOCDesktopSharing&)> act;
        bool refuseSharing;
        bool refuseControl;
    };
    const std::vector<Step> steps = {
        {"at first", [](FOCDesktopSharing&) {}, true, true},
        {"sharing accepted", [](FOCDesktopSharing& s) { s.setShareConsent_control(true, false); }, false, true},
        {"both accepted", [](FOCDesktopSharing& s) { s.setShareConsent_control(true, true); }, false, false},
        {"control cancelled", [](FOCDesktopSharing& s) { s.cancelRemoteControl(); }, false, true},
        {"both again", [](FOCDesktopSharing& s) { s.setShareConsent_control(true, true); }, false, false},
        {"stopped", [](FOCDesktopSharing& s) { s.stop(); }, true, true},
    };
    for (const Step& step : steps) {
        step.act(*sharing);
        const auto arg = ask(*sharing);
        EXPECT_EQ(arg.bRefuseSharing, step.refuseSharing) << step.what;
        EXPECT_EQ(arg.bRefuseControl, step.refuseControl) << step.what;
    }
}

// The client the service starts for a remote start: nobody at the desk
// answers, so it consents from the start; a stop key pressed at the desk
// still ends control, and a stop ends both.
TEST_F(DesktopSharingFacade, TheRemoteAccessClientConsentsWithNobodyAtTheDesk)
{
    // Set before make, so that the facade is created with the flag already in place; no
    // setShareConsent_control call follows, and the consent below comes from the flag alone.
    settings->isRemoteClient(true);
    const auto sharing = make();
    auto arg = ask(*sharing);
    EXPECT_FALSE(arg.bRefuseSharing);
    EXPECT_FALSE(arg.bRefuseControl);
    // Takes back control alone: the sharing consent has to survive it and falls only with stop.
    sharing->cancelRemoteControl();
    arg = ask(*sharing);
    EXPECT_FALSE(arg.bRefuseSharing);
    EXPECT_TRUE(arg.bRefuseControl);
    sharing->stop();
    arg = ask(*sharing);
    EXPECT_TRUE(arg.bRefuseSharing);
    EXPECT_TRUE(arg.bRefuseControl);
    // A failing EXPECT does not end the test, so the flag is put back in that case too.
    settings->isRemoteClient(false);
}

TEST_F(DesktopSharingFacade, TheHandlerGoesWithTheFacade)
{
    auto sharing = make();
    // Keeps the engine alive past the facade, so that its handler list can still be looked at. A
    // handler left there could be called for a facade that no longer exists.
    FReference<FComSessionEngine> engine = sharing->control().engine();
    sharing.reset();
    EXPECT_FALSE(engine->BeforeShareControl.hasHandlers());
}

TEST_F(DesktopSharingFacade, StartGrabberOutsideAModeratorsSessionAllowsNothing)
{
    const auto sharing = make();
    // Not connected: the own client is no moderator yet.
    sharing->startGrabber();
    // The answer is the same refusal a new facade gives, so the failed start has not granted
    // sharing on the way.
    EXPECT_TRUE(ask(*sharing).bRefuseSharing);
}

TEST_F(DesktopSharingFacade, StopKeySettings)
{
    struct Case {
        int stopKey;
        const char* logged;
    };
    // 124 and 111 are turned down by the facade's own check. 122 passes it and fails one step
    // later, at the registration, because there is no display. Both ways end with a null stop key,
    // and the log line tells them apart.
    const Case cases[] = {{124, "Invalid stop key defined: 124"},
                          {111, "Invalid stop key defined: 111"},
                          {122, "RegisterEventHotKey failed: 0"}};
    for (const Case& c : cases) {
        // Written before the session and the facade of this round are made, so each round starts
        // fresh with its own key.
        settings->getSettingsClass().iStopKeyMac.Value() = c.stopKey;
        makeSession();
        LogCapture log;
        const auto sharing = makeFacade();
        EXPECT_EQ(sharing->stopKey(), nullptr) << c.stopKey;
        EXPECT_TRUE(log.contains(c.logged)) << c.stopKey << log.text();
    }
}

TEST_F(DesktopSharingFacade, LoggedFailures)
{
    const auto sharing = make();
    LogCapture log;
    // No delegate has been set on this facade, which is what the first message complains about.
    sharing->start();
    EXPECT_TRUE(log.contains("The delegate for FOCDesktopSharing should be set before calling start!"));
    sharing->performSendKeyCommand(7);
    EXPECT_TRUE(log.contains("Failed to dend keys, unknown command: 7"));
    sharing->stop();
}

TEST_F(DesktopSharingFacade, ControlledStateIsEnteredAndLeftOnce)
{
    const auto sharing = make();
    // Two different values, neither of them 150, so that a restore that mixed them up or did
    // nothing would show. The preferences are reached through the class, not an object, so each
    // test sets its own starting point.
    FGrabberPrefs::deferGrab(40, 70);
    sharing->updateAppStateForRemoteControl(true);
    EXPECT_TRUE(sharing->localClientIsControlled());
    // Entering control replaces both delays with 150; the old 40 and 70 have to be remembered for
    // the way back.
    EXPECT_EQ(FGrabberPrefs::deferGrab(), 150);
    EXPECT_EQ(FGrabberPrefs::deferGrabWhenMouseButtonDown(), 150);
    EXPECT_EQ(counted.minimised, 1);
    EXPECT_EQ(counted.checks, 1);
    EXPECT_TRUE(sharing->didMinimizeAppWhenControlled());

    // The same value again changes nothing.
    sharing->updateAppStateForRemoteControl(true);
    EXPECT_EQ(counted.minimised, 1);
    EXPECT_EQ(counted.checks, 1);

    sharing->updateAppStateForRemoteControl(false);
    EXPECT_FALSE(sharing->localClientIsControlled());
    EXPECT_EQ(FGrabberPrefs::deferGrab(), 40);
    EXPECT_EQ(FGrabberPrefs::deferGrabWhenMouseButtonDown(), 70);
    // The id that minimiseOwnWindows returned comes back here, so the window that was put away is
    // the one that is activated.
    EXPECT_EQ(counted.activated, std::vector<unsigned long>{0x1234ul});
    EXPECT_FALSE(sharing->didMinimizeAppWhenControlled());
    sharing->updateAppStateForRemoteControl(false);
    // Leaving a second time must not raise the window again, so the list still has its one entry.
    EXPECT_EQ(counted.activated.size(), 1u);
}

// A session that ends while this client is controlled ends the control:
// what was changed for the controller is put back at once.
TEST_F(DesktopSharingFacade, StoppingWhileControlledLeavesTheControlledState)
{
    const auto sharing = make();
    FGrabberPrefs::deferGrab(40, 70);
    sharing->updateAppStateForRemoteControl(true);
    ASSERT_TRUE(sharing->localClientIsControlled());
    // No updateAppStateForRemoteControl(false) is sent: stop alone has to restore the delays,
    // activate the window and clear the minimised flag.
    sharing->stop();
    EXPECT_FALSE(sharing->localClientIsControlled());
    EXPECT_EQ(FGrabberPrefs::deferGrab(), 40);
    EXPECT_EQ(FGrabberPrefs::deferGrabWhenMouseButtonDown(), 70);
    EXPECT_EQ(counted.activated, std::vector<unsigned long>{0x1234ul});
    EXPECT_FALSE(sharing->didMinimizeAppWhenControlled());
}

TEST_F(DesktopSharingFacade, AMissingXTestIsLogged)
{
    // Makes the inputPermission hook answer no; the facade turns that answer into the log line.
    counted.xtest = false;
    const auto sharing = make();
    LogCapture log;
    sharing->checkOSRemoteControlPermission();
    EXPECT_TRUE(log.contains("offers no XTest")) << log.text();
}

TEST_F(DesktopSharingFacade, ElevationBookkeeping)
{
    const auto sharing = make();
    // Not controlling anybody: nothing is required or asked.
    sharing->updateRemoteControlledClientStatus(5);
    EXPECT_FALSE(sharing->remoteClientElevationRequired());
    EXPECT_TRUE(sharing->elevatedClients().empty());
    // The status comes first and the client second, while the map is keyed by client: (0, 5) is
    // stored as {5, 0} and (-1, 6) as {6, -1}.
    sharing->setElevationStatus(0, 5);
    sharing->setElevationStatus(-1, 6);
    EXPECT_EQ(sharing->elevatedClients(), (std::map<int, int>{{5, 0}, {6, -1}}));
}

// Keeps the stream objects it was handed, in order.
class StreamKeepingDelegate : public RecordingDesktopSharingDelegate {
public:
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing& sharing, const RemoteStream& stream) override
    {
        added.push_back(stream);
        // The base still writes its line, so lines() stays complete beside the kept objects.
        RecordingDesktopSharingDelegate::desktopSharingObject_remoteStreamAdded(sharing, stream);
    }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing& sharing, const RemoteStream& stream) override
    {
        removed.push_back(stream);
        RecordingDesktopSharingDelegate::desktopSharingObject_remoteStreamRemoved(sharing, stream);
    }
    std::vector<RemoteStream> added;
    std::vector<RemoteStream> removed;
};

// Each call makes a new engine stream with no engine behind it. Two calls with one key therefore
// give different objects that the facade must treat as equal.
FRef<FComSessionEngineRemoteStream> engineStream(const FEngineKey& key)
{
    return FRef<FComSessionEngineRemoteStream>(
        new FComSessionEngineRemoteStream({}, {}, key, FReference<FComSessionEngine>()));
}

TEST_F(DesktopSharingFacade, TheStreamSetHoldsViewerObjectsEqualByEngineKey)
{
    const auto sharing = make();
    const auto delegate = std::make_shared<StreamKeepingDelegate>();
    sharing->setDelegate(delegate);
    LogCapture log;
    const FEngineKey key(9, FComSessionEngineStreamConference, 4);
    const FRef<FComSessionEngineRemoteStream> first = engineStream(key);

    // A removal of a stream never added is logged and not reported.
    sharing->remoteStreamRemoved(FOCFactory::createRemoteStreamWith(&first));
    // The message is counted further down: this is the first, the removal by an equal key must add
    // none, and the unknown instance brings the second.
    EXPECT_TRUE(log.contains("Could not find Obj-C Remote Stream in Service_OnRemoteStreamRemoved."));
    EXPECT_TRUE(delegate->removed.empty());

    // The delegate gets the very object the set holds.
    const auto added = FOCFactory::createRemoteStreamWith(&first);
    sharing->remoteStreamAdded(added);
    const FRef<FComSessionEngineRemoteStream> other = engineStream(FEngineKey(9, FComSessionEngineStreamConference, 5));
    sharing->remoteStreamAdded(FOCFactory::createRemoteStreamWith(&other));
    ASSERT_EQ(delegate->added.size(), 2u);
    EXPECT_EQ(delegate->added[0], added);
    EXPECT_EQ(delegate->added[0]->remoteStream().get(), first.get());
    EXPECT_EQ(sharing->remoteStreams().size(), 2u);

    // A new object for an engine stream of the same key finds the added one,
    // which the delegate is told about; the other stream stays.
    const FRef<FComSessionEngineRemoteStream> twin = engineStream(key);
    sharing->remoteStreamRemoved(FOCFactory::createRemoteStreamWith(&twin));
    EXPECT_EQ(log.count("Could not find"), 1u);
    ASSERT_EQ(delegate->removed.size(), 1u);
    // The delegate gets the object that was added, not the new one made for the removal, so it can
    // match it with what it already holds.
    EXPECT_EQ(delegate->removed[0], added);
    const auto left = sharing->remoteStreams();
    ASSERT_EQ(left.size(), 1u);
    // Key (9, 5) stays although it shares the client number and the stream type with the removed
    // (9, 4).
    EXPECT_EQ(left[0]->remoteStream().get(), other.get());

    // Another stream of the same client but another instance is not equal.
    const FRef<FComSessionEngineRemoteStream> sameClient =
        engineStream(FEngineKey(9, FComSessionEngineStreamConference, 6));
    sharing->remoteStreamRemoved(FOCFactory::createRemoteStreamWith(&sameClient));
    EXPECT_EQ(log.count("Could not find"), 2u);
    EXPECT_EQ(delegate->removed.size(), 1u);
    EXPECT_EQ(sharing->remoteStreams().size(), 1u);

    // stop empties the set; the delegate keeps its own references.
    sharing->stop();
    EXPECT_TRUE(sharing->remoteStreams().empty());
    EXPECT_EQ(delegate->added[1]->remoteStream().get(), other.get());
}

}  // namespace

namespace {

TEST_F(DesktopSharingFacade, TheSessionControllersFactoryMakesFacades)
{
    makeSession();
    FOCDesktopSharing::registerAsAdapter();
    const auto adapter = FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, nullptr);
    // The registration is global to the process, so it is cleared before the checks; a failing
    // ASSERT then cannot leave it behind for later tests.
    FOCDesktopSharingAdapter::registerFactory({});
    // The factory hands out the adapter type, and the cast shows that a real facade is behind it.
    const auto facade = std::dynamic_pointer_cast<FOCDesktopSharing>(adapter);
    ASSERT_TRUE(facade);
    EXPECT_EQ(facade->getSession(), session);
    EXPECT_TRUE(facade->control().engine()->BeforeShareControl.hasHandlers());
}

}  // namespace

namespace {

TEST_F(DesktopSharingFacade, TheCursorOfAViewerWithoutControlKeepsItsPointAndNamesItsButton)
{
    const auto sharing = make();
    const auto delegate = std::make_shared<RecordingDesktopSharingDelegate>();
    sharing->setDelegate(delegate);
    struct Case {
        bool left;
        bool right;
        const char* line;
    };
    // No button gives 0, left 1 and right 2. With both pressed the right one wins, so the result
    // is 2 and not a sum of 3.
    const Case cases[] = {{false, false, "cursor 10 20 0"},
                          {true, false, "cursor 10 20 1"},
                          {false, true, "cursor 10 20 2"},
                          {true, true, "cursor 10 20 2"}};
    FComSessionEngine& engine = *sharing->control().engine();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        FComSessionEngineShowCursorArgs args;
        args.clientId = 3;
        args.position = FWinCoords{10, 20};
        args.leftButton = c.left;
        args.rightButton = c.right;
        // Raised on the engine instead of calling showCursorAt, so that the facade's own step from
        // the two button flags to one trigger number is run as well.
        engine.ShowCursor.raise(&engine, args);
        expected.push_back(c.line);
    }
    // Comparing the whole list also shows that each event gave exactly one line, in the order
    // raised.
    EXPECT_EQ(delegate->lines(), expected);
}

}  // namespace
