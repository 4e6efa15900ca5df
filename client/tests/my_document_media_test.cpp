// The document's own-camera tab and camera quality in a joined session: a
// camera source handed to the document feeds the tab's preview, and the
// first participant on a slow connection sets the quality rules.

#include "AbstractSessionController.h"
#include "CapturePreview.h"
#include "FOCClient.h"
#include "FOCVideo.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "PeerProcess.h"
#include "VideoCaptureController.h"
#include "VideoPreviewContentItem.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>

#include <memory>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::VideoCaptureController;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::drainMainLoop;
using FSpace::Testing::ScriptedCamera;

namespace {

class DocumentMedia : public kmo_client_test::DocumentJoinTest {
protected:
    void SetUp() override
    {
        kmo_client_test::DocumentJoinTest::SetUp();
        ASSERT_TRUE(defaultsDir.ok());
        Platform::PlatUserDefaults::setStandardFolder(defaultsDir.path());
    }
    void TearDown() override
    {
        kmo_client_test::DocumentJoinTest::TearDown();
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        Platform::PlatUserDefaults::setStandardFolder("");
    }
    // A document with the scripted camera, joined to a newly opened session.
    std::unique_ptr<MyDocument> joinedWithCamera(const char* name) { return joined(name, camera); }

    FSpace::Testing::TempDir defaultsDir{"kmo-document-camera"};
    std::shared_ptr<ScriptedCamera> camera = ScriptedCamera::create();
};

// Pixels of a picture that are not black.
int litPixels(const QImage& image)
{
    int lit = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            lit += (image.pixel(x, y) & 0xFFFFFFu) != 0;
    return lit;
}

TEST_F(DocumentMedia, TheDocumentsCameraSourceFeedsTheOwnCameraPreview)
{
    std::unique_ptr<MyDocument> document = joinedWithCamera("Ann Lee");
    ASSERT_FALSE(HasFailure());
    VideoCaptureController* tab = document->videoCaptureController();
    ASSERT_NE(tab, nullptr);
    // The source's list starts empty: only "none".
    EXPECT_EQ(tab->input_camera->count(), 1);
    camera->plugIn();
    ASSERT_TRUE(processEventsUntil([&] { return tab->input_camera->count() == 2; }));
    EXPECT_EQ(tab->input_camera->itemText(1), ScriptedCamera::DeviceName);

    document->resize(1000, 700);
    tab->setPreviewAllowed(true);
    tab->input_camera->setCurrentIndex(1);
    Q_EMIT tab->input_camera->activated(1);
    ASSERT_TRUE(drainMainLoop());
    ASSERT_TRUE(processEventsUntil([&] { return camera->framesDelivered() >= 2 && tab->previewLayer(); }));
    Client::CapturePreview* preview = tab->previewLayer();
    // The preview is black until a picture arrives; testsrc's picture is not.
    ASSERT_TRUE(processEventsUntil([&] {
        preview->resize(160, 120);
        return litPixels(preview->grab().toImage()) > 160 * 120 / 2;
    }));
    EXPECT_GT(preview->paintCount(), 0);

    // The tab lets go of the camera with its document.
    document->close();
    document.reset();
    EXPECT_TRUE(processEventsUntil([&] { return camera->openStreams() == 0; }));
}

TEST_F(DocumentMedia, TheFirstSlowParticipantReducesTheQualityAndLocksTheMenu)
{
    Customization& configuration = settings->getSettingsClass();
    configuration.iDefaultVideoQuality = 3;
    configuration.flagSupportVideoQualitySelectionAllowed = true;
    configuration.flagPresentationVideoQualitySelectionAllowed = true;
    configuration.flagConferenceVideoQualitySelectionAllowed = true;
    configuration.flagUserdefinedVideoQualitySelectionAllowed = true;
    configuration.flagRemoteVideoQualitySelectionAllowed = true;
    const std::unique_ptr<MyDocument> document = joinedWithCamera("Ann Lee");
    ASSERT_FALSE(HasFailure());
    VideoCaptureController* tab = document->videoCaptureController();
    const std::shared_ptr<FOCVideo> video = tab->the_video();
    ASSERT_NE(video, nullptr);
    video->setVideoQuality(3);

    // A participant on another connection changes nothing.
    const bool shownBefore = tab->quality_settings->isVisibleTo(tab->fullVideoArea);
    FOCClient fast(5, false, "Bo");
    fast.setConnectionType(1);
    document->clientJoined(fast);
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(video->getVideoQuality(), 3);
    EXPECT_EQ(tab->quality_settings->isVisibleTo(tab->fullVideoArea), shownBefore);

    FOCClient slow(6, false, "Cy");
    slow.setConnectionType(MyDocument::SlowConnectionType);
    document->clientJoined(slow);
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(video->getVideoQuality(), 2);
    EXPECT_TRUE(tab->quality_settings->isVisibleTo(tab->fullVideoArea));
    EXPECT_FALSE(tab->quality_settings->isEnabled());

    // Only the first one does.
    tab->quality_settings->setEnabled(true);
    video->setVideoQuality(3);
    FOCClient another(7, false, "Di");
    another.setConnectionType(MyDocument::SlowConnectionType);
    document->clientJoined(another);
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(video->getVideoQuality(), 3);
    EXPECT_TRUE(tab->quality_settings->isEnabled());
    document->close();
}

}  // namespace
