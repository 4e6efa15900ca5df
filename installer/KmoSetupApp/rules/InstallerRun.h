#pragma once

// One installer run: the command it sends to the installing helper, the
// helper's installation and removal on a serial worker, the events on the
// main loop and what the window shows of them. Every member but the
// worker's jobs runs on the main loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AgentSerialQueue.h"
#include "DHAgentClient.h"
#include "InstallerEvents.h"
#include "InstallerRules.h"

namespace FSpace {

// What a run shows; the window, or nothing without one.
class InstallerView {
public:
    virtual ~InstallerView() = default;
    // The Install or Uninstall button.
    virtual void setCommandEnabled(bool enabled) = 0;
    // title: translated; empty keeps the title.
    virtual void setCancel(const std::string& title, bool enabled) = 0;
    virtual void showProgress(double percent) = 0;
    virtual void showInfo(const std::string& text) = 0;
    // The reboot prompt; answer(true) when the user chose to restart now.
    virtual void askForReboot(std::function<void(bool)> answer) = 0;
    // Ends the program with that status on a later turn of the loop.
    virtual void quit(int exitCode) = 0;
};

struct InstallerSetup {
    InstallerMode mode = InstallerMode::Update;
    bool gui = true;
    std::optional<std::string> folder;  // the registration's parent folder
    DHHelperPlace place;
    std::function<std::string(const std::string&)> text;     // the shown language
    std::function<std::string(const std::string&)> english;  // for the service
    // "AutoupdateError" of the shared store.
    std::function<void(const std::string&)> storeUpdateError;
    std::chrono::milliseconds retry{10000};
};

class InstallerRun : public std::enable_shared_from_this<InstallerRun> {
public:
    static constexpr const char* ErrorDomain = "MyInstallerErrorDomain";

    // The view outlives the run.
    static std::shared_ptr<InstallerRun> create(InstallerSetup setup, InstallerView& view);
    ~InstallerRun();  // waits for the worker's running job

    // After launch without a window: the mode's command for user.
    void startWithoutGUI(int32_t user);
    void installAgentForUser(int32_t user);
    void uninstallPackageForUser(int32_t user, bool includingBackups);
    void installAgentAutoUpdate();
    // Cancel, Close and Quit: ends the program, never while a command runs.
    void cancel();

    int32_t cmdState() const { return m_cmdState; }
    int exitCode() const { return m_cmdState == InstallerSucceeded ? 0 : 1; }
    const InstallerSetup& setup() const { return m_setup; }
    // The last reported error's domain, code and text.
    const std::string& errorDomain() const { return m_errorDomain; }
    int32_t errorCode() const { return m_errorCode; }
    const std::string& errorText() const { return m_errorText; }

    // The client's events, on the main loop; generation names the client.
    void agentEvent(uint64_t generation, const PHMessage& event);
    void agentEnded(uint64_t generation, const std::optional<PHError>& error);

private:
    InstallerRun(InstallerSetup setup, InstallerView& view);
    void begin(const char* command);
    void attempt(bool first);
    void installed(uint64_t generation, int32_t result, bool first);
    bool sendCommand();
    // fromCompletion: the completion's own flow removes the helper.
    // key: the text's key ("{LOG_DIR}" is replaced).
    void reportError(int32_t code, const std::string& key, bool fromCompletion, const std::string& failedAction = "",
                     const std::string& details = "");
    // An error as it stands: shown, and english for the service.
    void reportError(const std::string& domain, int32_t code, const std::string& shown, const std::string& english,
                     bool fromCompletion, const std::string& failedAction, const std::string& details);
    void removeHelper(bool quit);
    std::string text(const std::string& key) const;

    const InstallerSetup m_setup;
    InstallerView& m_view;
    int32_t m_cmdState = InstallerIdle;
    std::string m_command;  // the "Cmd" sent
    int32_t m_user = 0;
    bool m_backups = false;
    uint64_t m_generation = 0;
    std::shared_ptr<DHAgentClient> m_client;
    std::string m_errorDomain;
    int32_t m_errorCode = 0;
    std::string m_errorText;
    AgentSerialQueue m_worker;  // last: stopped before the members go
};

}  // namespace FSpace
