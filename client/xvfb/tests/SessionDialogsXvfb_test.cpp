// The access-request and session error dialogs on a real X server with
// openbox: where the access window lands and how it widens and narrows, that
// it stays above other windows, and that the details' Copy and Save reach
// the X clipboard and the disk.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "FSysInfoPaths.h"
#include "ModalSteps.h"
#include "PeerProcess.h"
#include "PermissionDialogController.h"
#include "PlatMainLoopQt.h"
#include "SessionErrorController.h"
#include "XvfbSession.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;
using Testing::processPendingEvents;
using Testing::whenModal;

// The -1 defaults are the value field() gives for a missing number, so a window that xwininfo
// could not describe compares unequal to a wanted frame of positive numbers.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g)
{
    return out << g.x << "," << g.y << " " << g.width << "x" << g.height;
}

// Takes the first match of name, a colon and a number, so "Width: 479" gives 479; matching is
// case-sensitive, which keeps a "Border width" line from answering for "Width". The name goes into
// the pattern unescaped. No match gives -1, which a real coordinate of -1 would also give.
int field(const std::string& text, const char* name)
{
    const std::regex re(std::string(name) + ":\\s*(-?[0-9]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

class SessionDialogsUnderWindowManager : public ::testing::Test {
protected:
    // One X server, application and main loop serve all tests of the suite. Both variables have to
    // be set before the application is made, because Qt picks its platform and display at that
    // moment.
    static void SetUpTestSuite()
    {
        x = new FSpace::Testing::XvfbSession;
        ASSERT_TRUE(x->start()) << x->logs();
        setenv("DISPLAY", x->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        Testing::qtTestApp("xcb");
        loop = new PlatMainLoopQt::Installed;
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    }
    static void TearDownTestSuite()
    {
        // Taken down in the reverse of the order of creation; a pointer still null after a failed
        // start is harmless to delete.
        delete loop;
        // The application goes before its X server does: Qt ends a process
        // whose display connection breaks.
        delete qApp;
        delete x;
    }
    // Runs a tool on the display while the GUI keeps serving X requests.
    std::string tool(const std::vector<std::string>& argv, int* code = nullptr)
    {
        // The tool runs on another thread because it may need an answer from this application:
        // xclip, for one, gets the clipboard from its owner, and a blocked GUI thread would leave
        // both waiting. The captured references stay valid since get() below waits for the tool
        // even after the polling has given up.
        auto result = std::async(std::launch::async, [&] { return x->run(argv, code); });
        EXPECT_TRUE(processEventsUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }
    Geometry geometryOf(unsigned long window)
    {
        const std::string info = tool({"xwininfo", "-id", std::to_string(window)});
        return {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
                field(info, "Height")};
    }
    // The server has the frame first; the window learns it from configure
    // events that may still be queued when xwininfo answers. A step that
    // calls the controller directly, unlike a click that comes through the
    // server after them, would start from a frame the window has left.
    bool becomes(QWidget* window, const Geometry& wanted)
    {
        // Keeps the latest reading for the failure message; each poll starts a new xwininfo.
        Geometry last;
        if (!processEventsUntil([&] { return (last = geometryOf(window->winId())) == wanted; })) {
            ADD_FAILURE() << "last " << last << ", wanted " << wanted;
            return false;
        }
        const QRect frame(wanted.x, wanted.y, wanted.width, wanted.height);
        // QWidget::geometry() leaves out the manager's decorations, as xwininfo does for the
        // client window, so both can be held against the same numbers.
        if (!processEventsUntil([&] { return window->geometry() == frame; })) {
            const QRect seen = window->geometry();
            ADD_FAILURE() << "the server has " << wanted << ", the window still " << seen.x() << "," << seen.y()
                          << " " << seen.width() << "x" << seen.height();
            return false;
        }
        return true;
    }

    static FSpace::Testing::XvfbSession* x;
    static PlatMainLoopQt::Installed* loop;
};

FSpace::Testing::XvfbSession* SessionDialogsUnderWindowManager::x = nullptr;
PlatMainLoopQt::Installed* SessionDialogsUnderWindowManager::loop = nullptr;

TEST_F(SessionDialogsUnderWindowManager, TheAccessWindowIsCentredAboveOthersThenWidensAndNarrows)
{
    FSpace::Testing::ChildProcess xterm;
    ASSERT_TRUE(x->spawn(xterm, {"xterm", "-T", "kmo-xterm"}));
    unsigned long terminal = 0;
    {
        // The wait blocks, so it runs beside the event loop in the same way as tool().
        auto managed = std::async(std::launch::async, [&] { return x->waitForClient("kmo-xterm", 60000); });
        ASSERT_TRUE(processEventsUntil(
            [&] { return managed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        terminal = managed.get();
    }
    ASSERT_NE(terminal, 0ul) << x->logs();

    auto controller = PermissionDialogController::create();
    // Requests from a worker thread, as the session's thread sends them.
    std::thread worker([&] {
        const std::weak_ptr<FOCAccessControlLink> none;
        controller->sessionObject_accessRequest(
            nullptr, std::make_shared<FOCAccessRequest>(1, PermissionDialogController::DesktopRequestName, none));
        controller->sessionObject_accessRequest(
            nullptr, std::make_shared<FOCAccessRequest>(2, PermissionDialogController::ControlRequestName, none));
    });
    // The GUI thread stands still here, so the requests have to return without waiting for it; the
    // window is awaited only afterwards, with events running.
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return controller->permissionControl->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->permissionControl, 60000));
    QWidget* const dialog = controller->permissionControl;
    const unsigned long window = dialog->winId();
    // Centred: 720 + 479/2 is 959.5 and 390 + 300/2 is 540.
    ASSERT_TRUE(becomes(dialog, {720, 390, 479, 300}));

    // Above the terminal in the manager's stacking order, bottom first.
    const std::string stacking = tool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    std::ostringstream ours, theirs;
    // xprop lists windows in hexadecimal, so the ids are written that way; a later place in its
    // text then means higher in the stack.
    ours << "0x" << std::hex << window;
    theirs << "0x" << std::hex << terminal;
    const size_t dialogAt = stacking.find(ours.str());
    const size_t terminalAt = stacking.find(theirs.str());
    ASSERT_NE(dialogAt, std::string::npos) << stacking;
    ASSERT_NE(terminalAt, std::string::npos) << stacking;
    EXPECT_GT(dialogAt, terminalAt) << stacking;

    QTest::mouseClick(controller->applicationButton, Qt::LeftButton);
    // Widening by 239 moves the left edge 119 to the left, which keeps the middle at about 960.
    ASSERT_TRUE(becomes(dialog, {601, 390, 718, 300}));
    QAbstractItemModel* model = controller->permissionTable->model();
    ASSERT_TRUE(model->setData(model->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    // Narrowing by 238 moves the left edge back by 119, from 601 to 720, so the round trip ends at
    // width 480, not the 479 it began with.
    ASSERT_TRUE(becomes(dialog, {720, 390, 480, 300}));

    controller->cancelClicked();
    EXPECT_FALSE(controller->permissionControl->isVisible());
    controller.reset();
    processPendingEvents();
    xterm.stop();
}

TEST_F(SessionDialogsUnderWindowManager, CopyReachesTheClipboardAndSaveWritesUtf8)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::wstring folderW = folder.path().toStdWString() + L"/";
    FSysInfoPaths::setUserLogDirW(folderW.c_str());
    SessionErrorController controller;
    // An a-umlaut and a euro sign, two and three bytes in UTF-8, so that a detour through a
    // narrower encoding would show.
    const QString log = QString::fromUtf8("transfer \xC3\xA4\xE2\x82\xAC log");
    std::string pasted;
    int pasteCode = -1;
    QString proposed;
    // Set up before the dialog opens, because displaySessionTransferLog() below is to return only
    // once these steps have closed it.
    whenModal([&] { return controller.detailsDialogWindow; }, [&] {
        QTest::mouseClick(controller.detailsClipboardButton, Qt::LeftButton);
        pasted = tool({"xclip", "-o", "-selection", "clipboard"}, &pasteCode);
        // Again ahead of the click, which opens the file dialog.
        whenModal([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, [&] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
            // Read before selectFile() replaces the name; without the edit it stays empty and
            // fails the pattern below.
            proposed = name ? name->text() : QString();
            panel->selectFile(folder.filePath("saved.txt"));
            // accept() is protected in QFileDialog but public in QDialog; the virtual call still
            // reaches the file dialog's own version.
            static_cast<QDialog*>(panel)->accept();
        });
        QTest::mouseClick(controller.detailsSaveButton, Qt::LeftButton);
        controller.detailsDialogWindow->close();
    });
    controller.displaySessionTransferLog(log.toStdString());
    // The log folder is a process-wide setting, taken back before the temporary folder goes.
    FSysInfoPaths::setUserLogDirW(nullptr);
    EXPECT_EQ(pasteCode, 0);
    EXPECT_EQ(pasted, (log + "\n").toStdString());
    // The whole name has to match, so a directory or an extension would fail.
    EXPECT_TRUE(std::regex_match(proposed.toStdString(),
                                 std::regex("Kalmo-Log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}")))
        << proposed.toStdString();
    QFile file(folder.filePath("saved.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), log + "\n");
}

}  // namespace
}  // namespace FSpace::Client
