#pragma once

// The agent's status item: a tray icon (a StatusNotifierItem when a watcher
// runs on the session bus, else an XEmbed icon) with the status menu, or,
// without a tray, a plain window whose tool button shows the icon and opens
// the same menu. Each show makes a new item in place of the old; hiding
// forgets it. The menu stays while the item is hidden.
//
// Threads: the main (Qt) thread only.

#include <QImage>
#include <QIcon>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "AgentStateRules.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QToolButton;
class QWidget;

namespace FSpace {

class AgentStatusItem {
public:
    enum class Action { Status, LogFiles, Settings, Permissions, Start, Stop, Hide };
    using Handler = std::function<void(Action)>;
    // A language file's text for a key.
    using LanguageText = std::function<std::string(const std::string&)>;

    // iconFolder holds the two shipped images; permissionsTitle is the
    // agent's own text. trayAvailable: whether a tray host runs.
    AgentStatusItem(const std::string& iconFolder, const LanguageText& languageText,
                    const std::string& permissionsTitle, Handler handler, bool trayAvailable);
    ~AgentStatusItem();
    AgentStatusItem(const AgentStatusItem&) = delete;
    AgentStatusItem& operator=(const AgentStatusItem&) = delete;

    void showStatusBarItem();
    void hideStatusItem();
    bool isShown() const;
    // The icon of the application state and the entries the state enables.
    void apply(const AgentStateRules::Shown& shown);

    QMenu* menu() const { return m_menu.get(); }
    QAction* action(Action action) const;
    // The item as made by the last show; null while hidden or of the other kind.
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    QWidget* window() const { return m_window.get(); }
    QToolButton* windowButton() const { return m_button; }
    // The image the item shows now.
    const QImage& image() const;
    const QImage& imageOf(AgentIcon icon) const;

    // The grey copy of an icon: every pixel of non-zero alpha light grey,
    // its alpha kept.
    static QImage notConnectedImage(const QImage& connected);

private:
    void setImage(AgentIcon icon);

    const bool m_trayAvailable;
    std::unique_ptr<QMenu> m_menu;
    std::map<Action, QAction*> m_actions;
    std::map<AgentIcon, QImage> m_images;
    AgentIcon m_icon = AgentIcon::NotConnected;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QWidget> m_window;
    QToolButton* m_button = nullptr;  // owned by m_window
};

}  // namespace FSpace
