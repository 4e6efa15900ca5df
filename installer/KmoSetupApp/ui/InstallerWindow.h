#pragma once

// The installer's window: the package's title and text, the progress bar
// and its line, the backup check box and the three buttons, and the one
// menu. Object names are the outlets' names.

#include <QMainWindow>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace FSpace {

class InstallerWindow : public QMainWindow {
public:
    static constexpr int Width = 560;
    static constexpr int Height = 240;

    InstallerWindow();

    QLabel* packageTitle() const { return m_packageTitle; }
    QLabel* packageInfo() const { return m_packageInfo; }
    QProgressBar* progressIndicator() const { return m_progressIndicator; }
    QLabel* progressInfolabel() const { return m_progressInfolabel; }
    QCheckBox* removeBackupsButton() const { return m_removeBackupsButton; }
    QPushButton* installButton() const { return m_installButton; }
    QPushButton* uninstallButton() const { return m_uninstallButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QMenu* applicationMenu() const { return m_applicationMenu; }
    QAction* quitAction() const { return m_quitAction; }

    // Told instead of closing; the window stays until the program ends.
    void setCloseHandler(std::function<void()> handler) { m_closeHandler = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Return and Enter press the default button, as in a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* m_packageTitle;
    QLabel* m_packageInfo;
    QProgressBar* m_progressIndicator;
    QLabel* m_progressInfolabel;
    QCheckBox* m_removeBackupsButton;
    QPushButton* m_installButton;
    QPushButton* m_uninstallButton;
    QPushButton* m_cancelButton;
    QMenu* m_applicationMenu;
    QAction* m_quitAction;
    std::function<void()> m_closeHandler;
};

// UTF-8 bytes as Qt's text.
QString installerQtText(const std::string& text);

// Every title of the menu and of its sub-menus, depth first, translated
// with "KmoSetupApp" replaced by appName; separators are left alone.
void installerLocalizeMenu(QMenu& menu, const std::string& appName,
                           const std::function<std::string(const std::string&)>& text);

}  // namespace FSpace
