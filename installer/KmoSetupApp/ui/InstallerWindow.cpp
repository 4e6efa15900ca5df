/*
 * Lays out the installer's fixed-size window and turns key presses and closing into actions for
 * whoever set it up. The constructor creates the widgets with hardly any text; the delegate fills
 * in labels, visibility and the default button for its mode. Return and Enter then click that
 * default button, and a close request goes to the close handler when one is set. The menu starts
 * with built-in titles, which installerLocalizeMenu uses as keys and replaces.
 */
#include "InstallerWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "InstallerRules.h"

namespace FSpace {

namespace {

// Hands back the widget in its own type, so that creating, naming and storing it fit in one
// statement.
template <class Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

}  // namespace

QString installerQtText(const std::string& text)
{
    // The length is passed along, so the text is not cut at a zero byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

InstallerWindow::InstallerWindow()
{
    setObjectName("window");
    // Qt's parent chain owns this widget and its children, so the raw member pointers are valid
    // for the window's lifetime and need no delete.
    auto* content = new QWidget(this);
    m_packageTitle = named(new QLabel(content), "packageTitle");
    QFont bold = m_packageTitle->font();
    bold.setBold(true);
    m_packageTitle->setFont(bold);
    m_packageInfo = named(new QLabel(content), "packageInfo");
    m_packageInfo->setWordWrap(true);
    m_packageInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_progressIndicator = named(new QProgressBar(content), "progressIndicator");
    m_progressIndicator->setRange(0, 100);
    m_progressIndicator->setValue(0);
    m_progressIndicator->setTextVisible(false);
    m_progressInfolabel = named(new QLabel(content), "progressInfolabel");
    m_removeBackupsButton = named(new QCheckBox(content), "removeBackupsButton");
    m_installButton = named(new QPushButton(content), "installButton");
    m_uninstallButton = named(new QPushButton(content), "uninstallButton");
    m_cancelButton = named(new QPushButton(content), "cancelButton");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_removeBackupsButton);
    // The stretch takes the free width and pushes the check box to the left and the buttons to the
    // right.
    buttons->addStretch(1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_installButton);
    buttons->addWidget(m_uninstallButton);
    auto* column = new QVBoxLayout(content);
    column->addWidget(m_packageTitle);
    // The stretch factor of 1 gives the spare height to the description, which wraps over several
    // lines.
    column->addWidget(m_packageInfo, 1);
    column->addWidget(m_progressIndicator);
    column->addWidget(m_progressInfolabel);
    column->addLayout(buttons);
    setCentralWidget(content);

    m_applicationMenu = menuBar()->addMenu("KmoSetupApp");
    m_applicationMenu->setObjectName("applicationMenu");
    m_quitAction = m_applicationMenu->addAction("Quit KmoSetupApp");
    m_quitAction->setObjectName("quitAction");
    m_quitAction->setShortcut(QKeySequence::Quit);
    setFixedSize(Width, Height);
}

void InstallerWindow::closeEvent(QCloseEvent* event)
{
    if (m_closeHandler) {
        // Ignoring the event keeps the window open. The handler comes after that and may lead to
        // the program's end; without a handler the window closes as usual.
        event->ignore();
        m_closeHandler();
        return;
    }
    QMainWindow::closeEvent(event);
}

void InstallerWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        for (QPushButton* button : {m_installButton, m_uninstallButton, m_cancelButton}) {
            // While a command runs its button is disabled, so Return falls through to the base
            // class and cannot start it a second time.
            if (button->isDefault() && button->isVisible() && button->isEnabled()) {
                button->click();
                return;
            }
        }
    }
    QMainWindow::keyPressEvent(event);
}

void installerLocalizeMenu(QMenu& menu, const std::string& appName,
                           const std::function<std::string(const std::string&)>& text)
{
    // Translated first, then passed on with the application's name, so a translation can hold the
    // name to be replaced at its own place in the sentence.
    menu.setTitle(installerQtText(installerMenuTitle(text(menu.title().toStdString()), appName)));
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            continue;
        }
        // The action of a sub-menu shows that menu's title. The recursion translates it, and
        // setting the action's text too would look up a translated title again.
        if (QMenu* sub = action->menu()) {
            installerLocalizeMenu(*sub, appName, text);
            continue;
        }
        action->setText(installerQtText(installerMenuTitle(text(action->text().toStdString()), appName)));
    }
}

}  // namespace FSpace
