/*
 * Builds the status menu and its icons once, in the constructor, then hangs them on a tray icon
 * or, without a tray, on a small window with a tool button. A picked entry goes to the handler
 * given at construction. The current icon is kept in m_icon apart from the widget that shows it,
 * so a state applied while the item is hidden appears at the next show. At most one of m_tray and
 * m_window is set at a time, because each show first takes down what was there.
 */
#include "AgentStatusItem.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "CNSLog.h"

namespace FSpace {

namespace {

// Never gives a null image: a file that is missing or can't be decoded is logged and replaced by a
// transparent 22 by 22 one. The fixed format puts the bytes of each pixel in the order red, green,
// blue, alpha on every machine.
QImage loadIcon(const std::string& folder, AgentIcon icon)
{
    const std::string path = folder + "/" + agentIconFile(icon);
    QImage image(QString::fromStdString(path));
    if (image.isNull()) {
        CNSLog("Status icon missing: %s", path.c_str());
        image = QImage(22, 22, QImage::Format_RGBA8888);
        image.fill(Qt::transparent);
    }
    return image.convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

QImage AgentStatusItem::notConnectedImage(const QImage& connected)
{
    QImage grey = connected.convertToFormat(QImage::Format_RGBA8888);
    // Bytes of pixel data in a row, four for each pixel: a 22 pixel wide icon gives 88. Working by
    // rows leaves any padding after them untouched.
    const size_t width = static_cast<size_t>(grey.width()) * 4;
    for (int y = 0; y < grey.height(); ++y) {
        // The non-const scanLine detaches the copy, so the image passed in keeps its colours even
        // when the conversion shared its data.
        uchar* line = grey.scanLine(y);
        std::vector<uint8_t> pixels(line, line + width);
        makeNotConnectedIcon(pixels);
        std::copy(pixels.begin(), pixels.end(), line);
    }
    return grey;
}

AgentStatusItem::AgentStatusItem(const std::string& iconFolder, const LanguageText& languageText,
                                 const std::string& permissionsTitle, Handler handler, bool trayAvailable)
    : m_trayAvailable(trayAvailable), m_menu(std::make_unique<QMenu>())
{
    m_images[AgentIcon::Connected] = loadIcon(iconFolder, AgentIcon::Connected);
    m_images[AgentIcon::Controlled] = loadIcon(iconFolder, AgentIcon::Controlled);
    // Derived from the Connected image, so that one has to be loaded first.
    m_images[AgentIcon::NotConnected] = notConnectedImage(m_images[AgentIcon::Connected]);

    const auto add = [&](Action action, const std::string& title) {
        QAction* entry = m_menu->addAction(QString::fromStdString(title));
        // Each entry's connection holds its own copy of the handler, which therefore outlives the
        // constructor's parameter.
        QObject::connect(entry, &QAction::triggered, [handler, action] { handler(action); });
        m_actions[action] = entry;
    };
    add(Action::Status, languageText("TRAY_STATUS_FRM_SERVICE"));
    add(Action::LogFiles, languageText("TRAY_STATUS_MNU_LOGFILES"));
    m_menu->addSeparator();
    add(Action::Settings, languageText("COMBO_SETTINGS"));
    m_menu->addSeparator();
    add(Action::Permissions, permissionsTitle);
    m_menu->addSeparator();
    add(Action::Start, languageText("TRAY_STATUS_MNU_STARTCLIENT"));
    add(Action::Stop, languageText("TRAY_STATUS_MNU_STOPCLIENT"));
    m_menu->addSeparator();
    add(Action::Hide, languageText("LV_FORM_HIDE"));
}

AgentStatusItem::~AgentStatusItem()
{
    hideStatusItem();
}

QAction* AgentStatusItem::action(Action action) const
{
    const auto found = m_actions.find(action);
    return found == m_actions.end() ? nullptr : found->second;
}

// An icon the constructor did not store makes at() throw std::out_of_range.
const QImage& AgentStatusItem::imageOf(AgentIcon icon) const
{
    return m_images.at(icon);
}

const QImage& AgentStatusItem::image() const
{
    return imageOf(m_icon);
}

void AgentStatusItem::showStatusBarItem()
{
    // Makes a repeated show replace the item instead of adding a second one.
    hideStatusItem();
    const QIcon icon(QPixmap::fromImage(image()));
    if (m_trayAvailable) {
        m_tray = std::make_unique<QSystemTrayIcon>(icon);
        // The tray icon does not take ownership of the menu, which is why m_menu survives hiding
        // and can be attached again.
        m_tray->setContextMenu(m_menu.get());
        m_tray->setToolTip("KmoStatusAgent");
        // A left click opens the menu too, as a menu-bar item does.
        QSystemTrayIcon* tray = m_tray.get();
        QMenu* menu = m_menu.get();
        QObject::connect(tray, &QSystemTrayIcon::activated, [menu](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                menu->popup(QCursor::pos());
            }
        });
        m_tray->show();
        return;
    }
    m_window = std::make_unique<QWidget>();
    m_window->setWindowTitle("KmoStatusAgent");
    auto* layout = new QHBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    m_button = new QToolButton(m_window.get());
    m_button->setIcon(icon);
    m_button->setIconSize(image().size());
    m_button->setMenu(m_menu.get());
    // The button has no action of its own, so a press opens the menu at once.
    m_button->setPopupMode(QToolButton::InstantPopup);
    m_button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    layout->addWidget(m_button);
    m_window->show();
}

// Does nothing when already hidden. The menu is detached before its holder is destroyed, and
// m_button is cleared because the button dies with its parent window and setImage tests that
// pointer.
void AgentStatusItem::hideStatusItem()
{
    if (m_tray) {
        m_tray->hide();
        m_tray->setContextMenu(nullptr);
        m_tray.reset();
    }
    if (m_window) {
        m_button->setMenu(nullptr);
        m_button = nullptr;
        m_window.reset();
    }
}

bool AgentStatusItem::isShown() const
{
    return m_tray != nullptr || m_window != nullptr;
}

void AgentStatusItem::setImage(AgentIcon icon)
{
    // Stored before the icon is built, since image() looks it up through m_icon.
    m_icon = icon;
    const QIcon shown(QPixmap::fromImage(image()));
    if (m_tray) {
        m_tray->setIcon(shown);
    }
    if (m_button) {
        m_button->setIcon(shown);
    }
}

// Works while hidden too, as the menu and its entries exist from construction on. Only Start and
// Stop depend on the state.
void AgentStatusItem::apply(const AgentStateRules::Shown& shown)
{
    m_actions.at(Action::Start)->setEnabled(shown.menu.start);
    m_actions.at(Action::Stop)->setEnabled(shown.menu.stop);
    setImage(shown.icon);
}

}  // namespace FSpace
