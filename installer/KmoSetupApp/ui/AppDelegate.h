#pragma once

// The installer application's delegate: prepares the window for its mode,
// places and shows it, turns the buttons into commands and shows what the
// run reports. Without a window it only starts the run's command.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "InstallerRun.h"
#include "InstallerTexts.h"
#include "InstallerWindow.h"

class QMessageBox;

namespace FSpace {

class AppDelegate : public InstallerView {
public:
    struct Launch {
        InstallerSwitches switches;
        std::optional<std::string> bundle;  // none: the installed program
        std::string executableName = "KmoSetupApp";
        bool asRoot = false;
        int32_t loginUser = 0;
        std::function<std::string(const std::string&)> text;
        std::function<std::string(const std::string&)> english;
        std::function<void(const std::string&)> storeUpdateError;
        std::chrono::milliseconds retry{10000};
        // How the program ends; by default the application's loop exits.
        std::function<void(int)> quit;
    };

    explicit AppDelegate(Launch launch);
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    void installButtonClicked();
    void uninstallButtonClicked();
    void cancelButtonClicked();

    // Null without GUI.
    InstallerWindow* window() const { return m_window.get(); }
    InstallerRun& run() const { return *m_run; }
    const std::string& command() const { return m_command; }
    const std::string& applicationName() const { return m_appName; }
    // The open reboot prompt, null when none.
    QMessageBox* rebootPrompt() const { return m_rebootPrompt; }

    std::string buildPackageInfo(const std::string& key) const;

    // InstallerView
    void setCommandEnabled(bool enabled) override;
    void setCancel(const std::string& title, bool enabled) override;
    void showProgress(double percent) override;
    void showInfo(const std::string& text) override;
    void askForReboot(std::function<void(bool)> answer) override;
    void quit(int exitCode) override;

private:
    void initForInstaller();
    void initForUninstaller();
    void localizeMenus();
    std::string text(const std::string& key) const;

    Launch m_launch;
    std::string m_command;
    std::string m_appName;
    std::unique_ptr<InstallerWindow> m_window;
    QMessageBox* m_rebootPrompt = nullptr;
    std::shared_ptr<InstallerRun> m_run;  // last: goes first
};

}  // namespace FSpace
