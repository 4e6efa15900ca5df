// The application filter pane over the window list of a private X session
// (Xvfb with openbox): the pane's widgets run offscreen, the filter reads
// xterm, xlogo and kmo_xwindow from the server, and xprop and xwininfo
// read that server independently.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ApplicationFilterController.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "PermissionDialogController.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "XvfbSession.h"
// Last: Xlib's macros come with it.
#include "FOCApplicationFilter.h"
#include <X11/Xatom.h>

namespace FSpace::Client {
namespace {

using FSpace::Testing::ChildProcess;
using FSpace::Testing::XvfbSession;
using Testing::processEventsUntil;

// The class part of WM_CLASS as xprop prints it: WM_CLASS(STRING) = "xterm", "XTerm".
std::string xpropClass(XvfbSession& x, unsigned long window)
{
    // The id is written with its 0x prefix, since without it xprop would read the digits as
    // decimal.
    std::ostringstream id;
    id << "0x" << std::hex << window;
    const std::string out = x.run({"xprop", "-id", id.str(), "WM_CLASS"});
    std::smatch m;
    static const std::regex pair("\"([^\"]*)\", \"([^\"]*)\"");
    // The match needs two quoted strings with a comma between them and takes the second, so
    // "xterm", "XTerm" gives XTerm. A window without the property prints no such pair and gives an
    // empty string, which callers must rule out before they compare names.
    return std::regex_search(out, m, pair) ? m[2].str() : std::string();
}

std::string hexId(unsigned long window)
{
    std::ostringstream id;
    id << "0x" << std::hex << window;
    return id.str();
}

// A kmo_xwindow process: its windows' XIDs once it is ready.
struct XWindowProcess {
    // Starts the program with its output readable and waits for its first line. False means that
    // it did not start, wrote no line in time, or wrote one that does not begin with "ready". The
    // ids keep the order in which the line prints them.
    bool start(XvfbSession& x, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{KMO_XWINDOW};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string line;
        if (!x.spawn(process, argv, true) || !process.readLine(line, 60000) || line.rfind("ready", 0) != 0)
            return false;
        // Skips the five letters of "ready" and reads decimal numbers until one fails to parse:
        // "ready 4194305 4194306" gives two ids. A bare "ready" gives none and still counts as
        // started, so tests that need a certain number check ids themselves.
        std::istringstream in(line.substr(5));
        unsigned long id = 0;
        while (in >> id)
            ids.push_back(id);
        return true;
    }
    ChildProcess process;
    std::vector<unsigned long> ids;
};

// One pane on a private X server, with both of its areas shown as offscreen windows. SetUp builds
// the widgets but no filter: each test calls makeFilter or listWindowsOf first. Ticks are made by
// hand through updateWindows, so no test has to wait for the timer's interval.
class ApplicationFilterPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::qtTestApp();
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        // With no animation a height is final as soon as a row expands or collapses. The tests
        // compare contentHeight directly after the call, without running the event loop, and would
        // otherwise read a value on the way.
        ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);
        ASSERT_TRUE(x.start()) << x.logs();
        // The tab's content as a window of its own, so that every row is
        // on screen for the clicks; the side bar's own place is checked
        // with the document.
        owner = std::make_unique<ExpandableContentItem>();
        // The same object as owner, kept as a plain pointer for the tests. The pane and the dialog
        // area are created as its children, so they end with it and must not be deleted on their
        // own.
        area = owner.get();
        area->resize(SideBarWidth, 400);
        pane = new ApplicationFilterController(owner.get());
        pane->awakeInSideBar(area, nullptr);
        dialogArea = new QWidget(owner.get());
        // A child widget would be drawn inside its parent. The flag makes it a window of its own
        // while owner still deletes it, and it is set before show so that the area is exposed as a
        // window below.
        dialogArea->setWindowFlag(Qt::Window);
        dialogArea->resize(240, 300);
        pane->awakeInAccessDialog(dialogArea);
        owner->show();
        dialogArea->show();
        // Clicks are aimed at positions taken from the laid-out views, so both windows must be
        // exposed before a test asks for a rectangle.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialogArea, 60000));
    }
    // The pane and its filter's display connection have to go while the X server still runs. This
    // runs before the fixture's members are destroyed, so x outlives the widgets.
    void TearDown() override { owner.reset(); }

    // The filter made as a remote client's: every window shared.
    void makeFilter(bool remoteClient = true) { pane->initWithDefaultSettings(remoteClient, {}, x.display()); }
    // kmo_xwindow with the given windows, each shown by the server, listed
    // after one tick.
    void listWindowsOf(XWindowProcess& app, const std::vector<std::string>& args)
    {
        // A failed ASSERT here leaves only this helper, not the test that called it. Callers
        // therefore check HasFatalFailure before they use ids or rows.
        ASSERT_TRUE(app.start(x, args));
        for (unsigned long id : app.ids)
            ASSERT_TRUE(viewable(id));
        makeFilter();
        // The timer comes first because updateWindows without one leaves the list as it is. The
        // direct call then makes the first tick at once instead of after 1500 ms.
        pane->initUpdateWindowsTimer();
        pane->updateWindows();
    }

    QAbstractItemModel& model() const { return *pane->outline_view->model(); }
    std::vector<std::string> names(const QModelIndex& parent = {}) const
    {
        // Column 2 holds the name and column 0 the check box. Without a parent this gives the
        // applications, with an application's index its windows, in both cases in row order.
        std::vector<std::string> out;
        for (int r = 0; r < model().rowCount(parent); ++r)
            out.push_back(model().index(r, 2, parent).data().toString().toStdString());
        return out;
    }
    int rowOf(const std::string& name) const
    {
        const auto all = names();
        const auto at = std::find(all.begin(), all.end(), name);
        return at == all.end() ? -1 : int(at - all.begin());
    }
    Qt::CheckState checkState(const QModelIndex& index) const
    {
        // The state sits in column 0 only, so an index from another column of the same row is
        // first moved there.
        return Qt::CheckState(model().index(index.row(), 0, index.parent()).data(Qt::CheckStateRole).toInt());
    }
    // A click on the row's check box, as the user makes it.
    void clickCheckBox(QTreeView* view, const QModelIndex& index)
    {
        const QModelIndex cell = index.siblingAtColumn(0);
        // A row outside the visible part has no usable rectangle, so it is scrolled into view
        // before visualRect is asked.
        view->scrollTo(cell);
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = view->visualRect(cell);
        // The style places the indicator only for an item said to have one. The rectangle it
        // returns is in the viewport's coordinates, like visualRect, so the click goes to the
        // viewport and not to the view itself.
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        option.widget = view;
        const QRect box = view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
    }
    // Waits until the server shows the window (an independent reader).
    bool viewable(unsigned long window)
    {
        // xwininfo reports IsViewable once the window and all its ancestors are mapped. A client
        // may know its window's id before that, so the state is polled instead of read once.
        return processEventsUntil([&] {
            return x.run({"xwininfo", "-id", hexId(window)}).find("IsViewable") != std::string::npos;
        });
    }
    // The tab's boxes, top-down in the content.
    QRect boxFrame() const { return pane->mainAppBox->geometry(); }
    QRect tableFrame() const { return pane->appTableBox->geometry(); }

    static constexpr int SideBarWidth = 253;
    XvfbSession x;
    std::unique_ptr<ExpandableContentItem> owner;
    ExpandableContentItem* area = nullptr;
    ApplicationFilterController* pane = nullptr;
    QWidget* dialogArea = nullptr;
};

// The expected names come from xprop and not from the filter, so both sides read the server
// separately. Then the test follows the list through a new window, a tick without changes and a
// stopped timer, checking rows and height together.
TEST_F(ApplicationFilterPane, ListsTheApplicationsAsXpropNamesThemAndANewOneAfterOneTick)
{
    ChildProcess xterm, xlogo, xterm2;
    ASSERT_TRUE(x.spawn(xterm, {"xterm", "-geometry", "40x10+100+450"}));
    ASSERT_TRUE(x.spawn(xlogo, {"xlogo", "-geometry", "200x200+600+450"}));
    const unsigned long xtermWindow = x.waitForClient("xterm");
    const unsigned long xlogoWindow = x.waitForClient("xlogo");
    ASSERT_NE(xtermWindow, 0u);
    ASSERT_NE(xlogoWindow, 0u);
    ASSERT_TRUE(viewable(xtermWindow));
    ASSERT_TRUE(viewable(xlogoWindow));
    makeFilter();
    // Nothing listed before the first tick: the margin alone.
    EXPECT_EQ(model().rowCount({}), 0);
    // 89 is the height of the check box block and 1 the margin of the table under it. Each visible
    // row adds 20, so two applications make 130 and three make 150.
    EXPECT_EQ(area->contentHeight(), 1 + 89);

    pane->initUpdateWindowsTimer();
    ASSERT_NE(pane->theTimer(), nullptr);
    EXPECT_EQ(pane->theTimer()->interval(), 1500);
    pane->updateWindows();
    const std::string xtermName = xpropClass(x, xtermWindow), xlogoName = xpropClass(x, xlogoWindow);
    ASSERT_FALSE(xtermName.empty());
    ASSERT_FALSE(xlogoName.empty());
    // Both sides are sorted because the test makes no claim about the order in which the
    // applications are listed.
    auto listed = names();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{xtermName, xlogoName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Both lists show the same rows.
    EXPECT_EQ(pane->permission_outline_view->model()->rowCount({}), 2);
    // Two rows of 20 and the margin; the check boxes on top.
    EXPECT_EQ(area->contentHeight(), 2 * 20 + 1 + 89);
    EXPECT_EQ(boxFrame(), QRect(0, 0, area->width(), 89));
    // The table starts where the boxes end, at 89, and is 2 * 20 + 1 = 41 high. Together they fill
    // the content height of 130.
    EXPECT_EQ(tableFrame(), QRect(0, 89, area->width(), 41));
    EXPECT_EQ(checkState(model().index(0, 0, {})), Qt::Checked);

    // A new xterm appears after one tick once the server shows it.
    ASSERT_TRUE(x.spawn(xterm2, {"xterm", "-geometry", "30x5+900+100"}));
    unsigned long second = 0;
    // Waiting for a client named xterm could return the first one again. So the root window's
    // client list is read until it holds three ids, and the one that is neither of the known two
    // is the new window.
    ASSERT_TRUE(processEventsUntil([&] {
        // Cleared on each pass, so that an id from an earlier reading cannot count for a later
        // list that no longer holds it.
        second = 0;
        const std::string list = x.run({"xprop", "-root", "_NET_CLIENT_LIST"});
        std::smatch m;
        std::string rest = list;
        static const std::regex id("0x[0-9a-f]+");
        int count = 0;
        while (std::regex_search(rest, m, id)) {
            const unsigned long window = std::stoul(m.str(), nullptr, 16);
            if (window != xtermWindow && window != xlogoWindow)
                second = window;
            ++count;
            rest = m.suffix();
        }
        return count == 3 && second != 0;
    }));
    ASSERT_TRUE(viewable(second));
    pane->updateWindows();
    EXPECT_EQ(model().rowCount({}), 3);
    const auto after = names();
    EXPECT_EQ(std::count(after.begin(), after.end(), xtermName), 2);
    EXPECT_EQ(area->contentHeight(), 3 * 20 + 1 + 89);

    // Nothing changed: the tick reloads nothing.
    const QModelIndex kept = model().index(0, 0, {});
    pane->outline_view->expand(kept);
    const double expandedHeight = area->contentHeight();
    pane->updateWindows();
    EXPECT_TRUE(pane->outline_view->isExpanded(model().index(0, 0, {})));
    EXPECT_EQ(area->contentHeight(), expandedHeight);

    // A stopped timer does nothing on a late tick.
    pane->stopTimer();
    EXPECT_EQ(pane->theTimer(), nullptr);
    xterm2.stop();
    pane->updateWindows();
    EXPECT_EQ(model().rowCount({}), 3);
}

// One process with three windows makes one application row with three children. The test takes its
// sharing from all to two of three, back to all and then to none, and follows the area's height
// from 110 to 170 and back.
TEST_F(ApplicationFilterPane, AMixedApplicationChecksAllItsWindowsAndAnExpansionGrowsTheArea)
{
    XWindowProcess app;
    listWindowsOf(app, {"--window", "First", "--geometry", "200x100+100+100", "--window", "Second", "--geometry",
                        "200x100+400+100", "--window", "Third", "--geometry", "200x100+700+100"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(app.ids.size(), 3u);
    ASSERT_EQ(model().rowCount({}), 1);
    const QModelIndex row = model().index(0, 0, {});
    EXPECT_EQ(model().rowCount(row), 3);
    auto windows = names(row);
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(windows, (std::vector<std::string>{"First", "Second", "Third"}));
    EXPECT_EQ(checkState(row), Qt::Checked);

    const double collapsed = area->contentHeight();
    const QRect tableBefore = tableFrame();
    EXPECT_EQ(collapsed, 20 + 1 + 89);
    // Expanding adds three rows of 20; top-down the box stays on top and the
    // table grows under it (bottom-up: the box moves up by as much).
    pane->outline_view->expand(row);
    EXPECT_EQ(area->contentHeight(), collapsed + 3 * 20);
    EXPECT_EQ(boxFrame(), QRect(0, 0, area->width(), 89));
    EXPECT_EQ(tableFrame().height(), tableBefore.height() + 60);
    // The dialog's list has its own expansions: the area follows the tab's.
    pane->permission_outline_view->collapse(row);
    EXPECT_EQ(area->contentHeight(), collapsed + 3 * 20);

    // One window unshared: the application is mixed.
    const QModelIndex second = model().index(1, 0, row);
    ASSERT_TRUE(model().setData(second, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(checkState(second), Qt::Unchecked);
    // The model's row 1 and the filter's index 1 are the same window. Reading the filter shows
    // that the edit reached it and did not just change the box.
    EXPECT_FALSE(pane->getApplicationFilter()->objectAtIndex(0)->objectAtIndex(1)->show());
    EXPECT_EQ(checkState(row), Qt::PartiallyChecked);
    // The data source has its own scale: 1 for all windows shared, 0 for none and -1 for some. The
    // model turns -1 into Qt's PartiallyChecked, whose number is 1, so the two scales must not be
    // mixed.
    EXPECT_EQ(pane->objectValueForTableColumn(ApplicationFilterController::ShowColumn,
                                              pane->childOfItem(0, {}))
                  .toInt(),
              -1);
    // Clicking the mixed application shares every window.
    clickCheckBox(pane->outline_view, row);
    EXPECT_EQ(checkState(row), Qt::Checked);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(checkState(model().index(i, 0, row)), Qt::Checked) << i;
    // And once more shares none.
    clickCheckBox(pane->outline_view, row);
    EXPECT_EQ(checkState(row), Qt::Unchecked);
    EXPECT_EQ(pane->getApplicationFilter()->objectAtIndex(0)->show(), 0);

    pane->outline_view->collapse(row);
    EXPECT_EQ(area->contentHeight(), collapsed);
}

// Calls the data source without a view. A default Item stands for the root, one with app set for
// an application and one with window set for a window. Columns are told apart by their identifier
// and not by position.
TEST_F(ApplicationFilterPane, TheDataSourceAnswersByColumnIdentifier)
{
    XWindowProcess app;
    listWindowsOf(app, {"--window", "Only", "--geometry", "200x100+100+100"});
    ASSERT_FALSE(HasFatalFailure());
    using Item = ApplicationFilterController::Item;
    const Item root{};
    ASSERT_EQ(pane->numberOfChildrenOfItem(root), 1u);
    const Item application = pane->childOfItem(0, root);
    ASSERT_TRUE(application.app);
    const Item window = pane->childOfItem(0, application);
    ASSERT_TRUE(window.window);
    EXPECT_TRUE(pane->isItemExpandable(root));
    EXPECT_TRUE(pane->isItemExpandable(application));
    EXPECT_FALSE(pane->isItemExpandable(window));
    EXPECT_EQ(pane->numberOfChildrenOfItem(window), 0u);
    // The application has one window, so index 1 is past the end. The answer is a root item, not a
    // failure.
    EXPECT_TRUE(pane->childOfItem(1, application).isRoot());

    struct Case {
        const char* identifier;
        Item item;
        QVariant value;
    };
    // An unknown column and the root's Show give an invalid value, while the root's Name gives an
    // empty string. Show is 1 for the application because its only window is shared.
    const Case cases[] = {
        {"Show", root, QVariant()},
        {"Show", application, 1},
        {"Show", window, 1},
        {"Name", root, QString()},
        {"Name", application, QString::fromStdString(application.app->processName())},
        {"Name", window, QStringLiteral("Only")},
        {"Picture", root, QVariant()},
        {"Picture", window, QVariant()},
        {"Other", application, QVariant()},
        {"Other", window, QVariant()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pane->objectValueForTableColumn(c.identifier, c.item), c.value) << c.identifier;

    // Only "Show" takes a value; root edits are ignored.
    pane->setObjectValue(0, "Name", window);
    EXPECT_EQ(pane->objectValueForTableColumn("Show", window).toInt(), 1);
    pane->setObjectValue(0, "Show", root);
    EXPECT_EQ(pane->objectValueForTableColumn("Show", application).toInt(), 1);
    pane->setObjectValue(0, "Show", window);
    EXPECT_EQ(pane->objectValueForTableColumn("Show", window).toInt(), 0);
    // With the only window off nothing of the application is shared, so it reads 0 and not the
    // mixed -1.
    EXPECT_EQ(pane->objectValueForTableColumn("Show", application).toInt(), 0);
}

// The desktop, panel and own-client switches flip what the filter holds, whatever the clicked box
// shows. The one for new windows takes the state the box has after the click. Boxes set out of
// step beforehand tell the two apart.
TEST_F(ApplicationFilterPane, TheSwitchesFollowTheFilterNotTheBoxes)
{
    makeFilter(false);
    const FOCApplicationFilter& filter = *pane->getApplicationFilter();
    // The module configuration's defaults: desktop and panels, not this
    // client, not new windows.
    const auto boxesShow = [&](QCheckBox* tab, QCheckBox* access, bool on) {
        const Qt::CheckState want = on ? Qt::Checked : Qt::Unchecked;
        return tab->checkState() == want && access->checkState() == want;
    };
    EXPECT_TRUE(boxesShow(pane->TabAreaShowDesktop, pane->AccessAreaShowDesktop, true));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowDock, pane->AccessAreaShowDock, true));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowSelf, pane->AccessAreaShowSelf, false));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowNewWindows, pane->AccessAreaShowNewWindows, false));

    // A stale box: the desktop is shared but the box shows it off. A click
    // turns sharing off, and both boxes follow once the posted update ran.
    pane->TabAreaShowDesktop->setCheckState(Qt::Unchecked);
    QTest::mouseClick(pane->TabAreaShowDesktop, Qt::LeftButton);
    EXPECT_FALSE(filter.showDesktop());
    EXPECT_TRUE(processEventsUntil(
        [&] { return boxesShow(pane->TabAreaShowDesktop, pane->AccessAreaShowDesktop, false); }));

    QTest::mouseClick(pane->AccessAreaShowDock, Qt::LeftButton);
    EXPECT_FALSE(filter.showDock());
    EXPECT_TRUE(processEventsUntil([&] { return boxesShow(pane->TabAreaShowDock, pane->AccessAreaShowDock, false); }));
    QTest::mouseClick(pane->TabAreaShowSelf, Qt::LeftButton);
    EXPECT_TRUE(filter.showSelfApplication());
    EXPECT_TRUE(processEventsUntil([&] { return boxesShow(pane->TabAreaShowSelf, pane->AccessAreaShowSelf, true); }));

    // New windows follow the clicked box; a box out of step is logged and
    // still followed.
    {
        FSpace::Testing::LogCapture log;
        QTest::mouseClick(pane->TabAreaShowNewWindows, Qt::LeftButton);
        EXPECT_TRUE(filter.showNewWindows());
        EXPECT_EQ(log.count("AppFilter Share New Windowes invalid expected state"), 0u);
    }
    {
        // A capture of its own, so that the count covers this click alone. The box is forced off
        // while the filter is on, and the click checks it. Following the box keeps the filter on,
        // where flipping it would have turned it off.
        FSpace::Testing::LogCapture log;
        pane->AccessAreaShowNewWindows->setCheckState(Qt::Unchecked);
        QTest::mouseClick(pane->AccessAreaShowNewWindows, Qt::LeftButton);
        EXPECT_TRUE(filter.showNewWindows());
        EXPECT_EQ(log.count("AppFilter Share New Windowes invalid expected state: 0, should be: 1"), 1u);
    }
    EXPECT_TRUE(processEventsUntil(
        [&] { return boxesShow(pane->TabAreaShowNewWindows, pane->AccessAreaShowNewWindows, true); }));

    // A remote-client session: panels, new windows and the desktop, not this client.
    makeFilter(true);
    EXPECT_TRUE(boxesShow(pane->TabAreaShowDesktop, pane->AccessAreaShowDesktop, true));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowDock, pane->AccessAreaShowDock, true));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowSelf, pane->AccessAreaShowSelf, false));
    EXPECT_TRUE(boxesShow(pane->TabAreaShowNewWindows, pane->AccessAreaShowNewWindows, true));
}

TEST_F(ApplicationFilterPane, OneTimerForTheSameSharingTwiceAndNoneWithout)
{
    makeFilter();
    FOCDesktopSharingOptions options;
    options.hooks = FOCDesktopSharingHooks{};
    const auto sharing = FOCDesktopSharing::objectWithSession_applicationFilter(std::make_shared<FOCSession>(),
                                                                                pane->getApplicationFilter(), options);
    ASSERT_NE(sharing, nullptr);
    pane->set_desktop_sharing(sharing);
    QTimer* timer = pane->theTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(pane->getApplicationFilter()->desktopSharing(), sharing);
    pane->set_desktop_sharing(sharing);
    // The same pointer shows that the running timer was kept. Counting the children by name also
    // catches a second timer that the pane created but no longer points to.
    EXPECT_EQ(pane->theTimer(), timer);
    EXPECT_EQ(pane->findChildren<QTimer*>("theTimer").size(), 1);
    pane->set_desktop_sharing(nullptr);
    EXPECT_EQ(pane->theTimer(), nullptr);
    // Checked without running the event loop: a timer merely marked for later deletion would still
    // be found among the children.
    EXPECT_EQ(pane->findChildren<QTimer*>("theTimer").size(), 0);
    EXPECT_EQ(pane->getApplicationFilter()->desktopSharing(), nullptr);
    EXPECT_EQ(pane->the_desktop_sharing(), nullptr);
}

TEST_F(ApplicationFilterPane, TheAccessDialogsChooserStartsWithNothingSharedAndShareAllSharesEverything)
{
    XWindowProcess app;
    listWindowsOf(app, {"--window", "One", "--geometry", "200x100+100+100", "--window", "Two", "--geometry",
                        "200x100+400+100"});
    ASSERT_FALSE(HasFatalFailure());
    const FOCApplicationFilter& filter = *pane->getApplicationFilter();
    ASSERT_EQ(filter.count(), 1u);
    // Everything is shared at the start, so the 0 after the dialog's button can only come from the
    // chooser clearing it.
    ASSERT_EQ(filter.objectAtIndex(0)->show(), 1);

    const auto dialog = PermissionDialogController::create();
    dialog->appFilter = pane;
    dialog->chooseApplicationsClicked();
    // The filter changes within the call, but the boxes follow through the event loop. That is why
    // the filter is read directly and the boxes are waited for.
    EXPECT_EQ(filter.objectAtIndex(0)->show(), 0);
    EXPECT_FALSE(filter.showDesktop());
    EXPECT_FALSE(filter.showDock());
    EXPECT_TRUE(processEventsUntil([&] {
        return pane->AccessAreaShowDesktop->checkState() == Qt::Unchecked &&
               pane->AccessAreaShowDock->checkState() == Qt::Unchecked;
    }));
    EXPECT_EQ(checkState(model().index(0, 0, {})), Qt::Unchecked);

    dialog->shareAllClicked();
    EXPECT_EQ(filter.objectAtIndex(0)->show(), 1);
    EXPECT_EQ(checkState(model().index(0, 0, {})), Qt::Checked);
}

TEST_F(ApplicationFilterPane, TheDocumentBuildsThePaneInTheSharingTabAndTheAccessDialog)
{
    MyDocument document;
    // The document makes a pane of its own. The fixture's pane plays no part in this test.
    ApplicationFilterController* own = document.applicationFilterController();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->objectName(), "the_table_data");
    EXPECT_EQ(document.permissionDialog()->appFilter, own);
    // Each pair of boxes carries the language file's text.
    struct Case {
        QCheckBox* tab;
        QCheckBox* access;
        const char* key;
    };
    const Case cases[] = {
        {own->TabAreaShowDesktop, own->AccessAreaShowDesktop, "APPFILTER_CHK_ALLOWDESKTOP"},
        {own->TabAreaShowDock, own->AccessAreaShowDock, "APPFILTER_MAC_CHK_ALLOWDOCK"},
        {own->TabAreaShowSelf, own->AccessAreaShowSelf, "APPFILTER_CHK_ALLOWTHIS"},
        {own->TabAreaShowNewWindows, own->AccessAreaShowNewWindows, "APPFILTER_CHK_ALLOWNEW"},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromStdString(FFLocalizedText::shared()->stringForKey(c.key));
        // Without this, a key missing from the language file could compare as empty against an
        // empty label and pass.
        ASSERT_FALSE(text.isEmpty()) << c.key;
        ASSERT_NE(c.tab, nullptr);
        ASSERT_NE(c.access, nullptr);
        EXPECT_EQ(c.tab->text(), text) << c.key;
        EXPECT_EQ(c.access->text(), text) << c.key;
    }
    // The tab's list in the sharing tab's content, the dialog's in its area.
    QWidget* content = document.findChild<QWidget*>("applicationTabContent");
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->isAncestorOf(own->outline_view));
    EXPECT_TRUE(content->isAncestorOf(own->TabAreaShowDesktop));
    EXPECT_TRUE(document.permissionDialog()->appsAreaView->isAncestorOf(own->permission_outline_view));
    EXPECT_TRUE(document.permissionDialog()->appsAreaView->isAncestorOf(own->AccessAreaShowDesktop));
    EXPECT_EQ(own->fullUserArea, content);
    // No window list yet: the margin and the check boxes.
    EXPECT_EQ(own->fullUserArea->contentHeight(), 1 + 89);
}

// _NET_WM_ICON values: width, height and the pixels of each size, all of
// one colour; cut drops that many values from the end.
std::vector<unsigned long> iconValues(const std::vector<std::pair<uint32_t, uint32_t>>& sizes, uint32_t argb,
                                      size_t cut = 0)
{
    std::vector<unsigned long> out;
    for (const auto& [width, height] : sizes) {
        out.push_back(width);
        out.push_back(height);
        // Widened before the multiplication so that the count is not cut to 32 bits. A 2 by 1
        // picture becomes four values: 2, 1 and the colour twice.
        out.insert(out.end(), size_t(width) * height, argb);
    }
    // The limit keeps a cut larger than the list from wrapping below zero. For 2 by 2 and 3 by 3
    // there are 6 + 11 = 17 values; a cut of 1 leaves 16, so the second picture lacks its last
    // pixel.
    out.resize(out.size() - std::min(cut, out.size()));
    return out;
}

// Writes a window's _NET_WM_ICON as its owner would (xprop takes only 64
// values).
class IconWriter {
public:
    // A connection separate from the filter's, as another client would have. If it cannot be
    // opened the pointer is null and set returns false.
    explicit IconWriter(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
    ~IconWriter()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool set(unsigned long window, const std::vector<unsigned long>& values, bool cardinal = true, int format = 32)
    {
        if (!m_display)
            return false;
        const Atom icon = XInternAtom(m_display, "_NET_WM_ICON", False);
        const Atom type = cardinal ? XA_CARDINAL : XA_STRING;
        if (format == 32) {
            // For format 32 Xlib expects an array of unsigned long, even where a long has 64 bits,
            // so the values are passed as they are and the count is in items.
            XChangeProperty(m_display, window, icon, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
        } else {
            // For the smaller formats each value becomes one byte, and the count is again in
            // items: eight bytes at format 16 make four.
            std::vector<unsigned char> bytes(values.begin(), values.end());
            XChangeProperty(m_display, window, icon, type, format, PropModeReplace, bytes.data(),
                            int(bytes.size() / size_t(format / 8)));
        }
        // Requests are buffered on this connection while the filter reads over another. Waiting
        // for the server here makes sure that the next read finds the new property.
        XSync(m_display, False);
        return true;
    }

private:
    Display* m_display;
};

TEST_F(ApplicationFilterPane, ThePictureIsTheWindowsIconUntilTheProcessEnds)
{
    XWindowProcess app;
    listWindowsOf(app, {"--window", "Pictured", "--geometry", "200x100+100+100"});
    ASSERT_FALSE(HasFatalFailure());
    using Item = ApplicationFilterController::Item;
    const Item application = pane->childOfItem(0, {});
    ASSERT_TRUE(application.app);
    const auto picture = [&] { return pane->objectValueForTableColumn("Picture", application); };
    IconWriter writer(x.display());
    const uint32_t red = 0xFFFF0000u;
    ASSERT_TRUE(writer.set(app.ids.at(0), iconValues({{2, 1}}, red)));
    const QVariant value = picture();
    ASSERT_TRUE(value.canConvert<QIcon>());
    const QIcon icon = value.value<QIcon>();
    ASSERT_FALSE(icon.availableSizes().isEmpty());
    EXPECT_EQ(icon.availableSizes().front(), QSize(2, 1));
    // The second pixel is checked, so a reader that took only the first, or started in the size
    // values, would fail. Red is fully opaque, and the pixmap is asked for at the picture's own
    // size, so nothing is blended or scaled.
    EXPECT_EQ(icon.pixmap(QSize(2, 1)).toImage().pixel(1, 0), red);

    // The process ends: no picture, even before the list is read again.
    app.process.stop();
    EXPECT_FALSE(picture().isValid());
}

// What any client may write as a window's pictures, read from a window no
// manager looks after (openbox puts its own picture on managed windows
// without a valid one).
TEST_F(ApplicationFilterPane, AWindowsPicturesAreReadWithinTheirBounds)
{
    XWindowProcess bare;
    // An override-redirect window is left alone by the window manager, so the property holds
    // exactly what the test writes.
    ASSERT_TRUE(bare.start(x, {"--window", "Bare", "--geometry", "100x100+50+50", "--override"}));
    makeFilter();
    const auto list = pane->getApplicationFilter()->windowElements();
    ASSERT_NE(list, nullptr);
    IconWriter writer(x.display());
    const uint32_t red = 0xFFFF0000u;
    struct Case {
        const char* what;
        std::vector<unsigned long> values;
        bool cardinal;
        int format;
        QSize size;  // empty: no picture
    };
    // In the case with both sides at 2^32 - 1, the product cut to 32 bits is 1, and one pixel
    // value follows: only a bound on the sides or wider arithmetic refuses it. The 4 by 4 case has
    // 13 of its 16 pixels. The 16-bit case would spell a 2 by 1 picture on a little-endian
    // machine, so the item format itself must be checked.
    const Case cases[] = {
        {"one picture", iconValues({{2, 1}}, red), true, 32, QSize(2, 1)},
        {"the largest below 16", iconValues({{1, 1}, {3, 2}, {2, 2}}, red), true, 32, QSize(3, 2)},
        {"the smallest from 16 up", iconValues({{32, 32}, {8, 8}, {17, 16}, {16, 40}}, red), true, 32, QSize(17, 16)},
        {"a truncated entry ends the list", iconValues({{2, 2}, {3, 3}}, red, 1), true, 32, QSize(2, 2)},
        {"truncated alone", iconValues({{4, 4}}, red, 3), true, 32, QSize()},
        {"a size alone", {7}, true, 32, QSize()},
        {"zero size", {0, 0}, true, 32, QSize()},
        {"beyond the side bound", {5000, 1, 1, 2, 3}, true, 32, QSize()},
        {"2^32 - 1 wide", {0xFFFFFFFFul, 0xFFFFFFFFul, 1}, true, 32, QSize()},
        {"not CARDINAL", {'i', 'c', 'o', 'n'}, false, 8, QSize()},
        {"16-bit items", {2, 0, 1, 0, 1, 0, 2, 0}, true, 16, QSize()},
        {"empty", {}, true, 32, QSize()},
    };
    for (const Case& c : cases) {
        // Each write replaces the property whole, so one window serves all cases and nothing of
        // the previous one remains.
        ASSERT_TRUE(writer.set(bare.ids.at(0), c.values, c.cardinal, c.format)) << c.what;
        const std::optional<FOCWindowIcon> icon = list->copyWindowIcon(uint32_t(bare.ids.at(0)), 16);
        if (c.size.isEmpty()) {
            EXPECT_FALSE(icon) << c.what;
            continue;
        }
        ASSERT_TRUE(icon) << c.what;
        EXPECT_EQ(QSize(int(icon->width), int(icon->height)), c.size) << c.what;
        // The pixel count must match before the colours are compared, since all_of is also true
        // for an empty list. Together they show that the chosen entry was read from its own start
        // to its own end, without a neighbour's size values among the pixels.
        ASSERT_EQ(icon->argb.size(), size_t(c.size.width()) * size_t(c.size.height())) << c.what;
        EXPECT_TRUE(std::all_of(icon->argb.begin(), icon->argb.end(), [&](uint32_t p) { return p == red; }))
            << c.what;
    }
    // A window that does not exist answers none.
    EXPECT_FALSE(list->copyWindowIcon(0x7FFFFFF, 16));
}

}  // namespace
}  // namespace FSpace::Client
