/*
 * Ties the documents to the application's start and end, and translates menus by looking up their
 * current titles. Once install() has made its connections, the start handler localizes each
 * MyDocument's menu bar and then triggers the automatic action of the last document; the end
 * handler closes every MyDocument. Translation goes from bar to menu to item, and each title is
 * resolved by localizedMenuTitle, where no result means that the title stays unchanged.
 */
#include "MyAppDelegate.h"

#include "CNSLog.h"
#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "MyDocument.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QTimer>

namespace FSpace::Client {

MyAppDelegate::MyAppDelegate(QObject* parent)
    : QObject(parent)
{
}

// Needs an existing QApplication, since it connects to qApp, and has to run before the loop ends
// for the end handler to be called.
void MyAppDelegate::install()
{
    QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    applicationWillFinishLaunching();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MyAppDelegate::applicationWillTerminate);
    // Runs as the loop's first job, after the documents were opened.
    QTimer::singleShot(0, this, &MyAppDelegate::applicationDidFinishLaunching);
}

void MyAppDelegate::applicationDidFinishLaunching()
{
    const QList<QObject*> documents = FDocumentController::sharedDocumentController().documents();
    // Once, before the automatic actions: the menus in the user's language.
    for (QObject* document : documents) {
        // Documents of other types are skipped. Without a custom name, any "Kalmo" in the texts
        // stays.
        if (auto* mine = qobject_cast<MyDocument*>(document))
            localizeMenuBar(mine->menuBar(), mapWithKalmoMenuItems(), std::nullopt, *FFLocalizedText::shared());
    }
    CNSLog("MyDocument count: %ld", static_cast<long>(documents.size()));
    if (documents.isEmpty())
        return;
    // The method is found by its name at run time, so renaming it in the document means changing
    // this string too. The direct connection runs it before this call returns.
    QMetaObject::invokeMethod(documents.last(), "checkForAutoStartAction", Qt::DirectConnection);
}

void MyAppDelegate::applicationWillTerminate()
{
    CNSLog("Received applicationWillTerminate notification");
    for (QObject* document : FDocumentController::sharedDocumentController().documents()) {
        if (auto* mine = qobject_cast<MyDocument*>(document)) {
            // Comes first because the document's closeEvent reads the mark it sets: a marked
            // document neither returns to its start page nor asks the application to quit again.
            mine->applicationWillTerminate();
            mine->closeDocument();
        }
    }
}

// Titles must match exactly, including case, so a title changed where the menus are built must
// change here too. Several titles may share one key, as "Participants" and "Participant list" do.
const MyAppDelegate::MenuKeyMap& MyAppDelegate::mapWithKalmoMenuItems()
{
    static const MenuKeyMap map = {
        {"New Session", "WINDOW_TAB_NEWSESSION"},
        {"Attend a Session", "WINDOW_MAC_START_BTN_JOINSESSION"},
        {"Close Session", "BAR_QUICK_TOOL_STOPSESSION"},
        {"Zoom View", "BAR_MAC_TOOL_ZOOMOUT"},
        {"Original View", "BAR_MAC_TOOL_ZOOMIN"},
        {"Toggle SideBar", "BAR_MAC_TOOL_SIDEBAR"},
        {"SideBar Participants", "BAR_TAB_USERS"},
        {"SideBar Chat", "BAR_TAB_CHAT"},
        {"SideBar Sharing", "BAR_TAB_DESKTOPSHARING"},
        {"SideBar Info", "BAR_TAB_INFO"},
        {"Session", "BAR_TAB_SESSION"},
        {"Session planner", "PLANNER_TAB_GEPLANT"},
        {"Information", "WINDOW_TAB_INFORMATION"},
        {"Show Remote Manager", "BAR_QUICK_BTN_REMOTED"},
        {"Show User Manager", "BAR_QUICK_BTN_USERMANAGER"},
        {"Record Session", "BAR_QUICK_BTN_RECORD"},
        {"Protocol/Log", "WINDOW_INFO_BTN_TRANSFERLOG"},
        {"Participants", "BAR_TAB_USERS"},
        {"Invite", "PLANNER_BTN_INVITE"},
        {"Participant list", "BAR_TAB_USERS"},
        {"Define Role", "UM_ROLE_ADD"},
        {"Remove Participant", "UM_USER_DEL"},
        {"Elevate Remote Control Rights", "MAC_RC_ELEVATION_MNU"},
    };
    return map;
}

std::optional<std::string> MyAppDelegate::localizedMenuTitle(const std::string& title, const MenuKeyMap& map,
                                                             const std::optional<std::string>& customAppName,
                                                             const FFLocalizedText& texts)
{
    std::optional<std::string> result;
    auto key = map.find(title);
    if (key != map.end()) {
        const std::string text = texts.stringForKey(key->second);
        if (!text.empty())
            result = text;
    }
    // Reached both for a title outside the map and for one whose key has an empty text.
    if (!result)
        result = texts.systemStringForKey(title);
    if (customAppName) {
        if (title == "Kalmo")
            return std::nullopt;
        // Only a text that was found gets the custom name; a title without one is not rewritten.
        if (result) {
            std::string& text = *result;
            // The search resumes behind the inserted name, so a name that itself contains "Kalmo"
            // cannot loop forever. With "Kalmo Plus", "Quit Kalmo" matches at 5, becomes "Quit
            // Kalmo Plus", and the next search starts at 15, the end of the text.
            for (size_t at = text.find("Kalmo"); at != std::string::npos;
                 at = text.find("Kalmo", at + customAppName->size()))
                text.replace(at, 5, *customAppName);
        }
    }
    return result;
}

// Looks titles up as they stand now, so after a first pass the translated ones no longer match the
// English entries of the map.
void MyAppDelegate::localizeMenu(QMenu* menu, const MenuKeyMap& map, const std::optional<std::string>& customAppName,
                                 const FFLocalizedText& texts)
{
    if (!menu)
        return;
    if (auto title = localizedMenuTitle(menu->title().toStdString(), map, customAppName, texts))
        menu->setTitle(QString::fromStdString(*title));
    for (QAction* item : menu->actions()) {
        if (item->isSeparator())
            continue;
        if (QMenu* submenu = item->menu()) {
            localizeMenu(submenu, map, customAppName, texts);
            // The recursive call has already set the submenu's title, which is also this item's
            // text.
            continue;
        }
        if (auto title = localizedMenuTitle(item->text().toStdString(), map, customAppName, texts))
            item->setText(QString::fromStdString(*title));
    }
}

void MyAppDelegate::localizeMenuBar(QMenuBar* bar, const MenuKeyMap& map,
                                    const std::optional<std::string>& customAppName, const FFLocalizedText& texts)
{
    if (!bar)
        return;
    for (QAction* item : bar->actions()) {
        // Entries placed directly on the bar without a menu keep their text.
        if (QMenu* menu = item->menu())
            localizeMenu(menu, map, customAppName, texts);
    }
}

}  // namespace FSpace::Client
