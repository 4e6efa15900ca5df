// The application's delegate: starts the document's automatic actions once
// the loop runs, closes the documents in order when the application ends,
// and translates the menu bar's titles.
#pragma once
#include <QObject>
#include <map>
#include <optional>
#include <string>

class QMenu;
class QMenuBar;

namespace FSpace {
class FFLocalizedText;
}

namespace FSpace::Client {

class MyAppDelegate : public QObject {
    Q_OBJECT
public:
    using MenuKeyMap = std::map<std::string, std::string>;

    explicit MyAppDelegate(QObject* parent = nullptr);

    // Connects to the running application: didFinishLaunching is posted to
    // the loop's start, willTerminate runs from aboutToQuit. The application
    // does not end with its last window.
    void install();

    // English menu title -> language key.
    static const MenuKeyMap& mapWithKalmoMenuItems();
    // The language text of the title's key when it is not empty, else the
    // system text of the title itself (none when there is none). With a
    // custom name, "Kalmo" alone stays as it is and every other "Kalmo" in
    // the result becomes the name.
    static std::optional<std::string> localizedMenuTitle(const std::string& title, const MenuKeyMap& map,
                                                         const std::optional<std::string>& customAppName,
                                                         const FFLocalizedText& texts);
    // Gives the menu and each of its items that is not a separator its
    // localized title, descending into submenus.
    static void localizeMenu(QMenu* menu, const MenuKeyMap& map, const std::optional<std::string>& customAppName,
                             const FFLocalizedText& texts);
    static void localizeMenuBar(QMenuBar* bar, const MenuKeyMap& map,
                                const std::optional<std::string>& customAppName, const FFLocalizedText& texts);

public Q_SLOTS:
    void applicationWillFinishLaunching() {}
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

}  // namespace FSpace::Client
