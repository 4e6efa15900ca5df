// The document hands a session's media objects to its panes when the session
// goes online on the loopback session server, posts "KCCSessionClientUpdated"
// for the media panes, and takes everything back when the session ends. The
// camera tab's source is the scripted camera with no device plugged in.

#include "AbstractSessionController.h"
#include "FOCVideo.h"
#include "MediaSessionWiring.h"
#include "PeerProcess.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "VideoCaptureController.h"
#include "VideoContentItem.h"
#include "VideoListView.h"
#include "VideoPreviewContentItem.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>

#include <atomic>
#include <thread>
#include <memory>

using namespace FSpace;
using FSpace::Client::MediaSessionWiring;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::drainMainLoop;
using FSpace::Client::Testing::processPendingEvents;

namespace {

class MediaWiring : public kmo_client_test::DocumentJoinTest {
protected:
    void SetUp() override
    {
        DocumentJoinTest::SetUp();
        ASSERT_TRUE(defaultsDir.ok());
        Platform::PlatUserDefaults::setStandardFolder(defaultsDir.path());
    }
    void TearDown() override
    {
        DocumentJoinTest::TearDown();
        Platform::PlatUserDefaults::setStandardFolder("");
    }

    FSpace::Testing::TempDir defaultsDir{"kmo-media-wiring-defaults"};
    // Its device list starts empty.
    std::shared_ptr<FSpace::Testing::ScriptedCamera> camera = FSpace::Testing::ScriptedCamera::create();
};

// Counts "KCCSessionClientUpdated" posts for one session, and on which thread they came.
struct ClientUpdatedCounter {
    explicit ClientUpdatedCounter(const void* session)
        : observer(MediaSessionWiring::ClientUpdatedNotification,
                   [this, session](const std::string&, const FOCNotificationCenter::Object& object) {
                       if (object.get() != session)
                           return;
                       ++posts;
                       if (!Platform::PlatMainLoop::isMainThread())
                           ++offMainThread;
                   })
    {
    }
    std::atomic<int> posts{0};
    std::atomic<int> offMainThread{0};
    FOCScopedObserver observer;
};

TEST_F(MediaWiring, OnlineSessionsMediaGoToThePanesAndComeBackAtTheEnd)
{
    ASSERT_TRUE(camera->devices().empty());
    const std::unique_ptr<MyDocument> document = joined("Ann Lee", camera);
    ASSERT_FALSE(HasFailure());
    const auto session = document->sessionController()->getSession();
    ASSERT_NE(session, nullptr);
    MediaSessionWiring& wiring = document->mediaWiring();
    Client::VideoCaptureController* tab = document->videoCaptureController();
    ASSERT_NE(tab, nullptr);
    ASSERT_NE(document->videoContent(), nullptr);
    // The panes sit in their side-bar tabs.
    EXPECT_NE(tab->fullVideoArea, nullptr);
    EXPECT_EQ(tab->fullVideoArea->objectName(), "myVideoTabContent");
    EXPECT_EQ(document->videoContent()->objectName(), "videoTabContent");

    EXPECT_EQ(wiring.session(), session);
    ASSERT_NE(wiring.video(), nullptr);
    EXPECT_EQ(tab->the_session(), session);
    EXPECT_EQ(tab->the_video(), wiring.video());
    // The grid hears the facade.
    EXPECT_EQ(wiring.video()->delegate(), document->videoContent()->videoRenderingDelegate());
    // An empty camera list still joins: the camera menu holds only "none",
    // chosen, and nothing is captured.
    ASSERT_NE(session->getLocalClient(), nullptr);
    EXPECT_TRUE(session->isOnline());
    EXPECT_TRUE(tab->videoDevices().empty());
    EXPECT_EQ(tab->selectedVideoDevice(), nullptr);
    ASSERT_EQ(tab->input_camera->count(), 1);
    EXPECT_EQ(tab->input_camera->itemText(0), "none");
    EXPECT_EQ(tab->input_camera->currentIndex(), 0);
    EXPECT_EQ(Platform::PlatUserDefaults::standard().stringForKey(Client::VideoCaptureController::LastDeviceKey), "");
    EXPECT_EQ(camera->openStreams(), 0);
    EXPECT_FALSE(tab->videoActivateButton->isEnabled());
    // The tab learnt the participant's right when the session went online.
    const bool allowed =
        session->getPermissionWithKey_forClient("VideoAllowed", static_cast<int32_t>(session->getLocalClientId()));
    EXPECT_EQ(tab->videoAllowed(), allowed);
    EXPECT_EQ(tab->videoActivateButton->isVisibleTo(tab->fullVideoArea), allowed);

    // A permission change of this session, from any thread, is followed by a
    // post on the GUI thread. (The session's own participant updates may post
    // as well, so the counts are lower bounds.)
    ClientUpdatedCounter counter(session.get());
    std::thread([session] { FOCNotificationCenter::post(FOCSession::PermissionsChangedNotification, session); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return counter.posts >= 1; }));
    // The local participant's change posts at once; another participant's does not.
    int before = counter.posts;
    document->clientUpdated(*session->getLocalClient(), true);
    EXPECT_EQ(counter.posts, before + 1);
    before = counter.posts;
    FOCClient someoneElse(9999, false, "Bo");
    document->clientUpdated(someoneElse, false);
    EXPECT_EQ(counter.posts, before);
    EXPECT_EQ(counter.offMainThread, 0);

    const std::shared_ptr<FOCVideo> video = wiring.video();
    document->close();
    EXPECT_EQ(wiring.session(), nullptr);
    EXPECT_EQ(wiring.video(), nullptr);
    EXPECT_EQ(tab->the_session(), nullptr);
    EXPECT_EQ(tab->the_video(), nullptr);
    // The ended session's permission changes reach nobody.
    processPendingEvents();
    const int afterClose = counter.posts;
    FOCNotificationCenter::post(FOCSession::PermissionsChangedNotification, session);
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(counter.posts, afterClose);
    // The facade was shut down: it has no picture size any more.
    EXPECT_EQ(video->getPreferedVideoSize().width, 0);
    EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

}  // namespace
