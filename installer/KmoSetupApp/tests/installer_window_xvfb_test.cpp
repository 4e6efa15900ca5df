// The installer's window on a private 1280 x 800 X server with openbox:
// each mode's window on the screen shows what it paints, pixel for pixel,
// and Return starts the command and, at "Close", ends the program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QtTest>

#include "AppDelegate.h"
#include "InstallerTexts.h"
#include "PlatMainLoopQt.h"
#include "XvfbSession.h"
#include "installer_test_kit.h"
#include "ui_test_kit.h"

namespace {

using namespace FSpace;
using kmo_installer_test::InstallerRoot;
using Testing::processEventsUntil;

// One server and one application for the program.
Testing::XvfbSession& server()
{
    // The initialiser runs on the first call, so both tests share one X server and one
    // QApplication. Neither is deleted, which keeps the application off the order in which statics
    // are destroyed at exit.
    static Testing::XvfbSession* session = [] {
        auto* made = new Testing::XvfbSession;
        made->setServerArguments({"-screen", "0", "1280x800x24"});
        EXPECT_TRUE(made->start()) << made->logs();
        ::setenv("DISPLAY", made->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QApplication keeps references to argc and argv for as long as it lives, hence statics
        // and not locals of this lambda. DISPLAY and QT_QPA_PLATFORM are set before it is made
        // because Qt chooses and connects its platform in the constructor.
        static int argc = 1;
        static char name[] = "installer_window_xvfb_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return made;
    }();
    return *session;
}

// Pixels where the server's copy of the window and its own rendering differ; -1 when a capture failed.
long differingPixels(Testing::XvfbSession& x, QWidget& window)
{
    Testing::XvfbSession::WindowShot shot;
    if (!x.windowShot(static_cast<unsigned long>(window.winId()), shot)) {
        return -1;
    }
    // RGB32 gives both sides the same 8 bits for each colour, so the comparison below needs no
    // conversion.
    const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A size mismatch counts as a failed capture. It also keeps the loops below within both
    // images, as they run over the shot's size.
    if (own.width() != shot.width || own.height() != shot.height) {
        return -1;
    }
    long differing = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x0 = 0; x0 < shot.width; ++x0) {
            // An RGB32 pixel carries 0xFF in its top byte, so opaque white reads 0xFFFFFFFF and is
            // masked to 0xFFFFFF before it is compared with the server's value.
            differing += (own.pixel(x0, y) & 0xFFFFFFu) != shot.pixel(x0, y) ? 1 : 0;
        }
    }
    return differing;
}

// The launch keeps the pointer to quits, so the vector must outlive the delegate that takes this
// launch. The texts are shared with the closure and need no such care.
AppDelegate::Launch launchFor(const std::vector<std::string>& arguments, const std::string& bundle,
                              std::vector<int>* quits)
{
    const auto texts = std::make_shared<InstallerTexts>(KMO_INSTALLER_RESOURCES, std::vector<std::string>());
    AppDelegate::Launch launch;
    launch.switches = InstallerSwitches::parse(arguments);
    launch.bundle = bundle;
    launch.loginUser = 501;
    launch.text = [texts](const std::string& key) { return texts->text(key); };
    launch.english = launch.text;
    // Exit codes are collected and the application is not ended, since the QApplication serves the
    // other test too.
    launch.quit = [quits](int code) { quits->push_back(code); };
    return launch;
}

TEST(InstallerWindowXvfb, EachWindowOnTheScreenIsWhatItPaints)
{
    Testing::XvfbSession& x = server();
    InstallerRoot root;
    Platform::PlatMainLoopQt::Installed loop;
    ASSERT_NE(x.run({"xdpyinfo"}).find("1280x800 pixels"), std::string::npos);
    // The first argument stands in the program name's place; the second is the switch that picks
    // the mode and labels the trace.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"p", "-install", "YES"}, std::vector<std::string>{"p", "-uninstall", "YES"}}) {
        SCOPED_TRACE(arguments[1]);
        std::vector<int> quits;
        AppDelegate delegate(launchFor(arguments, root.bundle(), &quits));
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        InstallerWindow& window = *delegate.window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
        // The delegate gives the window its application name as title, so the same text finds the
        // window on the server.
        const unsigned long id = x.waitForClient(delegate.applicationName());
        ASSERT_EQ(id, static_cast<unsigned long>(window.winId()));
        // The window is where the placement put it: on this small screen, inside it.
        const Testing::XvfbSession::WindowFrame frame = x.windowFrame(id);
        EXPECT_GE(frame.x, 0);
        EXPECT_GE(frame.y, 0);
        EXPECT_LE(frame.x + frame.width, 1280);
        EXPECT_LE(frame.y + frame.height, 800);
        EXPECT_EQ(frame.width, InstallerWindow::Width);
        EXPECT_EQ(frame.height, InstallerWindow::Height);
        long differing = -1;
        // Painting and the server's copy arrive some time after the window is exposed, so the
        // comparison is repeated until it gives 0. A failed capture, -1, is retried as well, and
        // the last value goes into the message.
        EXPECT_TRUE(processEventsUntil([&] { return (differing = differingPixels(x, window)) == 0; }))
            << differing << " pixels differ";
    }
}

TEST(InstallerWindowXvfb, ReturnStartsTheCommandAndAtCloseQuits)
{
    Testing::XvfbSession& x = server();
    InstallerRoot root;
    Platform::PlatMainLoopQt::Installed loop;
    kmo_installer_test::ServedHelper served;
    Testing::HelperSocketServer& helper = served.server();
    std::vector<int> quits;
    {
        // The inner block destroys the delegate, and with it its hold on the run, before the
        // helper server and the quits vector that it uses.
        AppDelegate delegate(launchFor({"p", "-install", "YES"}, root.bundle(), &quits));
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        InstallerWindow& window = *delegate.window();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 60000));
        const std::string id = std::to_string(window.winId());
        const auto pressReturn = [&] {
            int code = -1;
            x.run({"xdotool", "key", "--window", id, "Return"}, &code);
            return code == 0;
        };
        ASSERT_TRUE(pressReturn());
        // The command is looked for in the second frame, so two must have arrived before
        // frames()[1] is read.
        ASSERT_TRUE(processEventsUntil([&] { return helper.frames().size() >= 2; }));
        EXPECT_EQ(helper.frames()[1].json.value("Cmd", ""), "Install");
        ASSERT_TRUE(helper.sendFrame(R"({"Cmd":"Install","Event":"CommandCompleted","status":0})"));
        ASSERT_TRUE(processEventsUntil([&] { return window.cancelButton()->isEnabled(); }));
        EXPECT_EQ(window.cancelButton()->text().toStdString(), InstallerTexts(KMO_INSTALLER_RESOURCES, {}).text("Close"));
        EXPECT_TRUE(processEventsUntil([&] { return helper.waitForNoOpenConnection(std::chrono::milliseconds(5)); }));
        // The enabled cancel button has become the default by now, so the same key takes the other
        // path: cancelButtonClicked, the run's cancel, then quit.
        ASSERT_TRUE(pressReturn());
        EXPECT_TRUE(processEventsUntil([&] { return !quits.empty(); }));
        // Comparing the whole vector also shows that the program was told to quit once: a second
        // call would give {0, 0}.
        EXPECT_EQ(quits, std::vector<int>{0});
    }
}

}  // namespace
