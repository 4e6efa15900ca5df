#pragma once

// The grabber on a private Xvfb for the grabber suites: the session, a
// sharing filter that shares everything, the grabber on an injected steady
// clock, test windows from kmo_xwindow, and the test's own connection that
// repaints them and reads the root as the viewers should see it.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FLog.h"
#include "FLogMem.h"
#include "LogCapture.h"
#include "FOCApplicationFilter.h"
#include "FTransferLog.h"
#include "FOCMarkerView.h"
#include "PlatUserDefaults.h"
#include "XvfbSession.h"
#include "osx_grabber.h"

namespace FSpace::Testing {

// The test's own connection to the session.
class ScreenDriver {
public:
    ScreenDriver() = default;
    ~ScreenDriver() { close(); }
    ScreenDriver(const ScreenDriver&) = delete;
    ScreenDriver& operator=(const ScreenDriver&) = delete;

    bool open(const std::string& display)
    {
        close();
        XInitThreads();
        m_display = XOpenDisplay(display.c_str());
        return m_display != nullptr;
    }
    void close()
    {
        if (m_display) {
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
    }
    Display* display() const { return m_display; }

    // Paints the window in a colour (0xRRGGBB), as a repaint would.
    void fill(unsigned long window, unsigned long rgb)
    {
        XSetWindowBackground(m_display, window, rgb);
        XClearWindow(m_display, window);
        XSync(m_display, False);
    }
    // Repaints the window's whole area, then sets one pixel (window coordinates).
    void fillWithPoint(unsigned long window, unsigned long rgb, int x, int y, unsigned long pointRgb)
    {
        XSetWindowBackground(m_display, window, rgb);
        XClearWindow(m_display, window);
        GC gc = XCreateGC(m_display, window, 0, nullptr);
        XSetForeground(m_display, gc, pointRgb);
        XDrawPoint(m_display, window, gc, x, y);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    // The window's top-left in root coordinates.
    std::pair<int, int> origin(unsigned long window)
    {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // The root's pixels in r as 0x00RRGGBB values, row by row.
    std::vector<uint32_t> rootPixels(int x, int y, int width, int height)
    {
        std::vector<uint32_t> out;
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) {
            return out;
        }
        out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < width; ++i) {
                out.push_back(static_cast<uint32_t>(XGetPixel(image, i, j)) & 0x00FFFFFFu);
            }
        }
        XDestroyImage(image);
        return out;
    }
    // The root's pixels in r once two reads 100 ms apart agree (a manager
    // or client may still be painting).
    std::vector<uint32_t> stableRootPixels(int x, int y, int width, int height)
    {
        std::vector<uint32_t> last = rootPixels(x, y, width, height);
        waitUntil(
            [&] {
                std::vector<uint32_t> now = rootPixels(x, y, width, height);
                const bool same = now == last;
                last = std::move(now);
                return same;
            },
            20000, 100);
        return last;
    }

private:
    Display* m_display = nullptr;
};

// A kmo_xwindow client and the XIDs of its windows, in the order given.
struct TestWindows {
    ChildProcess process;
    std::vector<unsigned long> ids;

    bool start(XvfbSession& session, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{KMO_XWINDOW};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (!session.spawn(process, argv, true)) {
            return false;
        }
        std::string line;
        if (!process.readLine(line, 60000) || line.rfind("ready", 0) != 0) {
            return false;
        }
        std::istringstream in(line.substr(5));
        unsigned long id = 0;
        while (in >> id) {
            ids.push_back(id);
        }
        return true;
    }
};

inline uint32_t pixelOf(const FRef<TFBinary<unsigned char>>& bytes, unsigned int width, int x, int y)
{
    const unsigned char* p = bytes->Data() + (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Frame {
    FRef<TFBinary<unsigned char>> difference;
    FRef<TFBinary<unsigned char>> full;
    unsigned int width = 0;
};

class GrabberFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        grabber = nullptr;
        filter.reset();
        FOCMarkerView::resetSettings();
        Platform::PlatUserDefaults::setStandardFolder("");
    }

    // Starts the session and the grabber; fails the test when either cannot.
    void startSession(XvfbSession::Layout layout = XvfbSession::Layout::Single)
    {
        ASSERT_TRUE(session.start(layout)) << session.logs();
        ASSERT_TRUE(driver.open(session.display()));
    }

    void makeGrabber()
    {
        Platform::PlatUserDefaults::setStandardFolder(defaultsDir.path());
        FOCMarkerView::resetSettings();
        filter = FOCApplicationFilter::defaultFilter();
        filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
        grabber = FRef<osx_grabber>(new osx_grabber(filter, session.display()));
        grabber->setClockForTests([this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); });
        ASSERT_TRUE(grabber->connected());
    }

    // Refreshes the grabber's window list until it admits a click at (x, y):
    // a refresh made as a window takes the focus may not list it yet, and a
    // click over a window the list does not hold is refused.
    // afterFirstRefresh lets a case note what the first refresh found.
    bool refreshUntilClickAdmitted(int x, int y, const std::function<void()>& afterFirstRefresh = {})
    {
        const FOCPoint at{static_cast<double>(x), static_cast<double>(y)};
        bool first = true;
        return waitUntil(
            [&] {
                filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
                if (first && afterFirstRefresh) {
                    afterFirstRefresh();
                }
                first = false;
                return filter->mouseClickAllowedAtPosition(at, 1, nullptr);
            },
            60000, 20);
    }

    // Moves the injected clock on.
    void advance(int64_t ms) { nowMs += ms; }
    // The grab at the current clock, after the damage sent so far arrived.
    bool detect()
    {
        EXPECT_TRUE(grabber->syncEvents());
        return grabber->detectChanges();
    }
    Frame frame(FWinRect rect, bool wantDifference = true, bool wantFull = true)
    {
        Frame f;
        grabber->getFrameData(rect, f.difference, f.full, f.width, wantDifference, wantFull, false);
        return f;
    }
    // Grabs everything pending (at least the pacing apart) and takes its frame.
    Frame settle()
    {
        advance(10000);
        if (!detect()) {
            return Frame{};
        }
        return frame(grabber->getChangedRectangleBounds());
    }

    XvfbSession session;
    ScreenDriver driver;
    TempDir defaultsDir{"kmo-grabber-defaults"};
    std::shared_ptr<FOCApplicationFilter> filter;
    FRef<osx_grabber> grabber;
    std::atomic<int64_t> nowMs{1000000};
};

inline void expectRect(const FWinRect& r, int left, int top, int right, int bottom)
{
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.top, top);
    EXPECT_EQ(r.right, right);
    EXPECT_EQ(r.bottom, bottom);
}

}  // namespace FSpace::Testing
