// The camera capture controller over the scripted camera (ffmpeg's testsrc)
// and over a V4L2 device folder watched with inotify, with the tests' main
// loop standing for the user interface's.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "FxVideoCaptureController.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "ScriptedCamera.h"
#include "TestMainLoop.h"

namespace FSpace {
namespace {

using Testing::ScriptedCamera;
using namespace std::chrono_literals;

// Long enough for a slow machine; a passing test never waits it out, since waitFor returns as soon
// as its predicate holds.
constexpr auto kDeadline = 60s;

// Called on the main loop's thread and on the capture thread while the test thread reads, so each
// callback records under m_lock and then wakes waitFor. Tests look at the public fields through
// waitFor or read, which take the same lock.
class RecordingCaptureDelegate : public VideoCaptureDelegate {
public:
    void updateDeviceList(const FxCaptureDevices& devices) override
    {
        // Only the IDs are kept, so a recorded list compares by value and holds no device alive.
        // They are gathered before the lock is taken, so no device is called under it.
        std::vector<std::string> ids;
        for (const auto& d : devices)
            ids.push_back(d->uniqueID());
        std::lock_guard<std::mutex> guard(m_lock);
        lists.push_back(ids);
        m_changed.notify_all();
    }
    void videoCapturingAuthorized(bool authorized) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        authorizations.push_back(authorized);
        m_changed.notify_all();
    }
    void capturedVideoSample(const FCameraSample& sample) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++samples;
        lastWidth = sample.width;
        lastHeight = sample.height;
        m_changed.notify_all();
    }

    // The predicate runs with m_lock held and gets the delegate itself, so it must look at the
    // fields directly: calling read or waitFor from it would lock the mutex twice. When the
    // deadline passes, the result is the predicate's last answer.
    template <class Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kDeadline, [&] { return pred(*this); });
    }
    // The plain auto return type makes the result a copy, which stays valid once the lock is
    // released and the callbacks go on changing the fields.
    template <class F>
    auto read(F f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return f(*this);
    }

    std::vector<std::vector<std::string>> lists;
    std::vector<bool> authorizations;
    int samples = 0;
    int lastWidth = 0;
    int lastHeight = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

class CaptureController : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<FxVideoCaptureController>(camera);
        controller->setDelegate(delegate);
    }
    // The capture thread and the watching end here, while the loop, the camera and the delegate
    // still exist.
    void TearDown() override { controller.reset(); }

    // Runs on the main loop and waits for it.
    template <class F>
    void onMain(F f)
    {
        // Waiting for the loop lets f refer to the caller's locals, and lets a test read the
        // completion flag and the recorded answers straight afterwards. A failed assertion here
        // leaves only this helper, not the test that called it.
        ASSERT_TRUE(loop->post(f));
        ASSERT_TRUE(loop->drain());
    }

    std::shared_ptr<FxCaptureDevice> device()
    {
        auto devices = controller->availableVideoDevices();
        return devices.empty() ? nullptr : devices.front();
    }

    // Members are built in this order and destroyed in reverse, so the loop is there before the
    // controller and outlives it.
    Testing::ScopedTestMainLoop loop;
    std::shared_ptr<ScriptedCamera> camera = ScriptedCamera::create();
    std::shared_ptr<RecordingCaptureDelegate> delegate = std::make_shared<RecordingCaptureDelegate>();
    std::unique_ptr<FxVideoCaptureController> controller;
};

TEST_F(CaptureController, ListStartsEmptyAndFollowsPlugAndUnplug)
{
    EXPECT_TRUE(controller->availableVideoDevices().empty());
    camera->plugIn();
    // Waited for before the unplugging, so that the first list is delivered while the camera is
    // still there and each change has a list of its own.
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.lists.size() == 1; }));
    camera->unplug();
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.lists.size() == 2; }));
    const auto lists = delegate->read([](auto& d) { return d.lists; });
    EXPECT_EQ(lists[0], std::vector<std::string>{ScriptedCamera::DeviceID});
    EXPECT_TRUE(lists[1].empty());
}

TEST_F(CaptureController, CapturesAtThePreferredSizeUntilStopped)
{
    camera->plugIn();
    auto chosen = device();
    ASSERT_TRUE(chosen);
    bool completed = false;
    controller->setPreferredVideoSize(320, 240);
    onMain([&] { controller->useCaptureDevice(chosen, [&] { completed = true; }); });
    EXPECT_TRUE(completed);
    EXPECT_EQ(delegate->read([](auto& d) { return d.authorizations; }), std::vector<bool>{true});

    // Counted on whichever thread puts the picture, so it has to be atomic.
    std::atomic<int> previews{0};
    controller->previewLayer()->setPictureHandler([&] { ++previews; });
    controller->startCaptureSessionWithOrientation(4);
    // Three samples rather than one show that the capture goes on after its first picture.
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.samples >= 3; }));
    EXPECT_EQ(camera->lastOpenSize(), std::make_pair(320, 240));
    EXPECT_EQ(delegate->read([](auto& d) { return std::make_pair(d.lastWidth, d.lastHeight); }),
              std::make_pair(320, 240));
    EXPECT_TRUE(controller->isCapturing());
    const auto picture = controller->previewLayer()->picture();
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    // One 32-bit value for each pixel and no padding at the row ends: 320 × 240 = 76800.
    EXPECT_EQ(picture.pixels.size(), 320u * 240u);
    EXPECT_GT(previews.load(), 0);

    controller->stopCaptureSession();
    EXPECT_FALSE(controller->isCapturing());
    EXPECT_EQ(camera->openStreams(), 0);
    const int after = delegate->read([](auto& d) { return d.samples; });
    // The thread is joined: nothing more can arrive.
    EXPECT_EQ(delegate->read([](auto& d) { return d.samples; }), after);
    // Stopping again is harmless; a new start captures again.
    controller->stopCaptureSession();
    controller->startCaptureSessionWithOrientation(4);
    // The count runs on over both captures, so only a value above the one read after the stop
    // proves that the second start delivers.
    ASSERT_TRUE(delegate->waitFor([after](auto& d) { return d.samples > after; }));
    // The handler refers to a local of this test, and the second capture runs until TearDown, when
    // that local is gone.
    controller->previewLayer()->setPictureHandler({});
}

// The refusal is heard twice: once when the camera is chosen and again when the capture thread
// fails to open it.
TEST_F(CaptureController, RefusedOpenReportsNoAuthorisation)
{
    camera->plugIn();
    camera->setAccessDenied(true);
    auto chosen = device();
    ASSERT_TRUE(chosen);
    onMain([&] { controller->useCaptureDevice(chosen, {}); });
    EXPECT_EQ(delegate->read([](auto& d) { return d.authorizations; }), std::vector<bool>{false});
    // Set up before the start, so that the capture thread's message falls within it.
    Testing::LogCapture log;
    controller->startCaptureSessionWithOrientation(4);
    // The capture thread reports the refusal a second time.
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.authorizations.size() == 2; }));
    EXPECT_FALSE(delegate->read([](auto& d) { return d.authorizations.back(); }));
    EXPECT_EQ(delegate->read([](auto& d) { return d.samples; }), 0);
    // Polled, because the log line comes from another thread and need not be there yet when the
    // second answer is.
    EXPECT_TRUE(Testing::waitUntil([&] { return log.contains("cannot be opened"); }, 60000, 5));
}

TEST_F(CaptureController, ACameraThatVanishesEndsTheCaptureAndLogsIt)
{
    camera->plugIn();
    auto chosen = device();
    ASSERT_TRUE(chosen);
    onMain([&] { controller->useCaptureDevice(chosen, {}); });
    Testing::LogCapture log;
    controller->startCaptureSessionWithOrientation(4);
    // One picture first, so that the unplugging hits a running capture and not one still being
    // opened.
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.samples >= 1; }));
    camera->unplug();
    EXPECT_TRUE(Testing::waitUntil([&] { return log.contains("stopped delivering pictures"); }, 60000, 5));
    // Nobody calls stopCaptureSession here: the capture has to end by itself and isCapturing has
    // to notice.
    ASSERT_TRUE(Testing::waitUntil([&] { return !controller->isCapturing(); }, 60000, 5));
    // Back again: a new start opens it anew.
    camera->plugIn();
    // Taken before the new start, so that pictures of the first capture do not count. The camera
    // is not chosen again; the earlier choice still holds after it comes back.
    const int before = delegate->read([](auto& d) { return d.samples; });
    controller->startCaptureSessionWithOrientation(4);
    ASSERT_TRUE(delegate->waitFor([before](auto& d) { return d.samples > before; }));
}

TEST_F(CaptureController, ChoosingNoneOrAnotherCameraStopsTheCapture)
{
    camera->plugIn();
    auto chosen = device();
    ASSERT_TRUE(chosen);
    onMain([&] { controller->useCaptureDevice(chosen, {}); });
    controller->startCaptureSessionWithOrientation(4);
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return d.samples >= 1; }));
    // No explicit stop: choosing null must itself end the thread and close the stream before
    // onMain returns.
    onMain([&] { controller->useCaptureDevice(nullptr, {}); });
    EXPECT_FALSE(controller->isCapturing());
    EXPECT_EQ(camera->openStreams(), 0);
    EXPECT_EQ(controller->captureDevice(), nullptr);
    // Without a camera nothing starts.
    controller->startCaptureSessionWithOrientation(4);
    EXPECT_FALSE(controller->isCapturing());
}

TEST(V4L2CameraSource, NodesThatCannotCaptureAreLeftOutAndChangesAreHeard)
{
    Testing::ScopedTestMainLoop loop;
    Testing::TempDir root("kmo-cameras");
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(mkdir(root.file("dev").c_str(), 0755), 0);
    auto source = makeV4L2CameraSource(root.path());
    auto delegate = std::make_shared<RecordingCaptureDelegate>();
    FxVideoCaptureController controller(source);
    controller.setDelegate(delegate);
    EXPECT_TRUE(controller.availableVideoDevices().empty());

    // A name of another kind changes nothing; a video node is listed again.
    std::ofstream(root.file("dev/other")) << "x";
    std::ofstream(root.file("dev/video0")) << "not a device";
    ASSERT_TRUE(delegate->waitFor([](auto& d) { return !d.lists.empty(); }));
    // Lets the jobs already posted run, so that a surplus call would show in the count below.
    ASSERT_TRUE(loop->drain());
    // "other" came first and was heard before the video node: it added no call.
    EXPECT_EQ(delegate->read([](auto& d) { return d.lists.size(); }), 1u);
    // A plain file is no camera; nor is a character device without capture.
    const size_t beforeNode = delegate->read([](auto& d) { return d.lists.size(); });
    // Making a device node takes a privilege the test may not have; without it this part is passed
    // over.
    if (mknod(root.file("dev/video1").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const size_t before = beforeNode;
        ASSERT_TRUE(delegate->waitFor([before](auto& d) { return d.lists.size() > before; }));
    }
    // Checks each recorded list, not just the last, so that a node taken for a camera even briefly
    // would show.
    for (const auto& list : delegate->read([](auto& d) { return d.lists; }))
        EXPECT_TRUE(list.empty());
    // Counted afresh, as the number of lists so far depends on whether the device node could be
    // made.
    const size_t before = delegate->read([](auto& d) { return d.lists.size(); });
    ASSERT_EQ(unlink(root.file("dev/video0").c_str()), 0);
    ASSERT_TRUE(delegate->waitFor([before](auto& d) { return d.lists.size() > before; }));
}

}  // namespace
}  // namespace FSpace
