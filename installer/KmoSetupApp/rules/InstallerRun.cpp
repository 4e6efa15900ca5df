/*
 * Drives one installer command from start to exit: it installs the helper, sends it the command,
 * follows its events and removes it again. Blocking helper work is posted to a worker, and its
 * results come back through the main loop. Each command gets a new client and a new generation
 * number; callbacks carry that number and are dropped when it is no longer current. The command
 * state decides which callbacks still count, so the first final outcome stands. Callbacks hold the
 * run weakly and do nothing once it is gone.
 */
#include "InstallerRun.h"

#include "CNSLog.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

using Platform::PlatMainLoop;

// Hands one client's events to the run that made it.
class RunEvents : public PHAgentEventHandler {
public:
    // The run owns the client and the client is given this handler, so a shared pointer here could
    // keep all three alive in a cycle.
    RunEvents(std::weak_ptr<InstallerRun> run, uint64_t generation) : m_run(std::move(run)), m_generation(generation) {}
    bool processAgentEvent(const PHMessage& event) override
    {
        if (const auto run = m_run.lock()) {
            run->agentEvent(m_generation, event);
        }
        return true;
    }
    void processErrorEvent(const std::optional<PHError>& error) override
    {
        if (const auto run = m_run.lock()) {
            run->agentEnded(m_generation, error);
        }
    }

private:
    const std::weak_ptr<InstallerRun> m_run;
    const uint64_t m_generation;
};

}  // namespace

// The run has to be owned by a shared_ptr: begin, attempt and removeHelper rely on weak_from_this,
// and with an empty pointer their callbacks would do nothing.
std::shared_ptr<InstallerRun> InstallerRun::create(InstallerSetup setup, InstallerView& view)
{
    return std::shared_ptr<InstallerRun>(new InstallerRun(std::move(setup), view));
}

InstallerRun::InstallerRun(InstallerSetup setup, InstallerView& view) : m_setup(std::move(setup)), m_view(view) {}

InstallerRun::~InstallerRun()
{
    // Runs before the members are destroyed. Posted jobs hold their own reference to the client
    // and do not touch the run directly.
    m_worker.stop();
}

std::string InstallerRun::text(const std::string& key) const
{
    // Without a text function the key itself is shown.
    return m_setup.text ? m_setup.text(key) : key;
}

void InstallerRun::startWithoutGUI(int32_t user)
{
    // Checked here as well as in the methods below because those just return, which would leave a
    // windowless run without anything to end it. Removal needs no package.
    if (m_setup.mode != InstallerMode::Uninstall && !m_setup.place.hasPackage()) {
        CNSLog("No installer package in %s: nothing to install", m_setup.place.packageFolder.c_str());
        m_view.quit(1);
        return;
    }
    switch (m_setup.mode) {
    case InstallerMode::Install:
        installAgentForUser(user);
        break;
    case InstallerMode::Uninstall:
        uninstallPackageForUser(user, true);
        break;
    case InstallerMode::Update:
        installAgentAutoUpdate();
        break;
    }
}

void InstallerRun::installAgentForUser(int32_t user)
{
    if (!m_setup.place.hasPackage()) {
        CNSLog("No installer package in %s: nothing to install", m_setup.place.packageFolder.c_str());
        return;
    }
    m_user = user;
    begin("Install");
}

void InstallerRun::uninstallPackageForUser(int32_t user, bool includingBackups)
{
    m_user = user;
    m_backups = includingBackups;
    begin("Uninstall");
}

void InstallerRun::installAgentAutoUpdate()
{
    if (!m_setup.place.hasPackage()) {
        CNSLog("No installer package in %s: nothing to update", m_setup.place.packageFolder.c_str());
        return;
    }
    begin("Update");
}

void InstallerRun::begin(const char* command)
{
    // One command at a time: a second request is ignored until the current one has succeeded or
    // failed.
    if (m_cmdState == InstallerRunning) {
        return;
    }
    m_view.setCommandEnabled(false);
    m_view.setCancel("", false);
    // State, command and generation must be set before attempt, which may call installed directly,
    // and installed drops results that do not match them.
    m_cmdState = InstallerRunning;
    m_command = command;
    m_client = std::make_shared<DHAgentClient>(std::make_unique<RunEvents>(weak_from_this(), ++m_generation),
                                               m_setup.place);
    attempt(true);
}

// On a worker, not the main loop: pkexec's wait for the administrator
// would freeze the window.
void InstallerRun::attempt(bool first)
{
    // The job keeps the client alive by itself, even if the run goes away or begins another
    // command while installAgent is waiting.
    const std::shared_ptr<DHAgentClient> client = m_client;
    const std::weak_ptr<InstallerRun> self = weak_from_this();
    const uint64_t generation = m_generation;
    const std::string prompt = text("InstallerAgentAuthPromt");
    const bool posted = m_worker.post([client, self, generation, prompt, first] {
        const int32_t result = client->installAgent(prompt);
        // Back to the main loop, so that the state and the view are not touched from the worker.
        PlatMainLoop::post([self, generation, result, first] {
            if (const auto run = self.lock()) {
                run->installed(generation, result, first);
            }
        });
    });
    // No job will report back, so the failure is delivered here; first is false so that no second
    // attempt is scheduled.
    if (!posted) {
        installed(generation, PHInstallFailed, false);
    }
}

void InstallerRun::installed(uint64_t generation, int32_t result, bool first)
{
    if (generation != m_generation || m_cmdState != InstallerRunning) {
        return;
    }
    if (result == PHInstallSucceeded) {
        // Nothing was sent, so no completion will come. Passing true keeps reportError from
        // removing the helper as well, since the next line does it in both modes.
        if (!sendCommand()) {
            reportError(-2, "PrivilegedAgentFailed", true);
            removeHelper(!m_setup.gui);
        }
        return;
    }
    const bool update = m_command == "Update";
    // One more try for Install and Uninstall, unless authorization was refused, where a retry
    // would only prompt again. With result -1 the first pass waits and tries again; the second
    // reports the error. An update fails at once.
    if (!update && result != PHInstallNotAuthorized && first) {
        m_view.showInfo(text("WaitForHelperToolReinstallation"));
        const std::weak_ptr<InstallerRun> self = weak_from_this();
        PlatMainLoop::postAfter(m_setup.retry, [self, generation] {
            // Checked again after the wait, as another command may have begun or this one may have
            // ended.
            if (const auto run = self.lock(); run && run->m_generation == generation &&
                                              run->m_cmdState == InstallerRunning) {
                run->attempt(false);
            }
        });
        return;
    }
    // Uninstall reports the result itself, such as -60006; the other commands report -1.
    reportError(m_command == "Uninstall" ? result : -1, "PrivilegedAgentNotInstalled", false);
}

bool InstallerRun::sendCommand()
{
    if (m_command == "Install") {
        return m_client->sendInstallCommandForUser(m_user, m_setup.folder);
    }
    if (m_command == "Uninstall") {
        return m_client->sendUninstallCommandForUser(m_user, m_backups);
    }
    // Whatever is neither Install nor Uninstall is sent as an update; begin is given just these
    // three.
    return m_client->sendUpdateAutoUpdateCommand();
}

void InstallerRun::agentEvent(uint64_t generation, const PHMessage& event)
{
    // Logged before the generation check, so late events of an earlier client still show up in the
    // log.
    CNSLog("Received Message: %s", DHAgentClient::traceText(event).c_str());
    if (generation != m_generation) {
        return;
    }
    const InstallerEventOutcome outcome = installerEventOutcome(event, m_cmdState, m_command);
    switch (outcome.kind) {
    case InstallerEventOutcome::Kind::Ignored:
        return;
    case InstallerEventOutcome::Kind::Progress:
        // A step without a number leaves the bar where it is, while a step without a text key
        // clears the line.
        if (outcome.percent) {
            m_view.showProgress(*outcome.percent);
        }
        m_view.showInfo(outcome.info.empty() ? std::string() : text(outcome.info));
        return;
    case InstallerEventOutcome::Kind::Failed:
        m_view.setCancel(text("Close"), true);
        // The code is -1 whatever status the helper sent; its action and details go only into the
        // stored update error.
        reportError(-1, "PrivilegedAgentFailed", true, outcome.failedAction,
                    outcome.details);
        removeHelper(!m_setup.gui);
        return;
    case InstallerEventOutcome::Kind::Succeeded:
        break;
    }
    m_view.setCancel(text("Close"), true);
    // Set before the helper is removed, so that the end of the connection is not taken for a
    // failure by agentEnded.
    m_cmdState = InstallerSucceeded;
    m_view.showProgress(100);
    m_view.showInfo(text("InstallSuccessfullyCompleted"));
    // Only the helper's -201 asks for a restart here: no release of this
    // system needs one after every installation. Without a window nobody
    // could answer the prompt.
    if (!outcome.offerReboot || !m_setup.gui) {
        removeHelper(!m_setup.gui);
        return;
    }
    const std::weak_ptr<InstallerRun> self = weak_from_this();
    // Posted so that this event handler returns before the prompt opens. The generation is checked
    // when the prompt is due and again when it is answered.
    PlatMainLoop::post([self, generation] {
        const auto run = self.lock();
        if (!run || run->m_generation != generation) {
            return;
        }
        run->m_view.askForReboot([self, generation](bool reboot) {
            const auto asked = self.lock();
            if (!asked || asked->m_generation != generation) {
                return;
            }
            // The reboot command has to go out first, since removeHelper uninstalls the helper
            // that carries it out. Answering no removes the helper and leaves the window open.
            if (reboot) {
                asked->m_client->sendRebootCommand();
            }
            asked->removeHelper(reboot);
        });
    });
}

void InstallerRun::agentEnded(uint64_t generation, const std::optional<PHError>& error)
{
    // Once the command has ended, its outcome stands: the connection ends
    // anyway when the helper removes itself.
    if (generation != m_generation || m_cmdState != InstallerRunning) {
        return;
    }
    // The error's reason has no separate English version, so it serves as both the shown and the
    // stored text.
    if (error) {
        reportError(error->domain, error->code, error->reason, error->reason, false, "", "");
        return;
    }
    // The connection ended without an error but also without a completion, so the command counts
    // as failed.
    reportError(-2, "PrivilegedAgentFailed", false);
}

// Looks up the text for a key twice, once for display and once in English for the service, and
// fills in the log folder in both. Without an English lookup the key stands in.
void InstallerRun::reportError(int32_t code, const std::string& key, bool fromCompletion,
                               const std::string& failedAction, const std::string& details)
{
    // The service reports it in English whatever the user's language.
    reportError(ErrorDomain, code, installerWithLogFolder(text(key)),
                installerWithLogFolder(m_setup.english ? m_setup.english(key) : key), fromCompletion, failedAction,
                details);
}

void InstallerRun::reportError(const std::string& domain, int32_t code, const std::string& shown,
                               const std::string& english, bool fromCompletion, const std::string& failedAction,
                               const std::string& details)
{
    CNSLog("Installation failed with error: Error Domain=%s Code=%d \"%s\"", domain.c_str(), code, shown.c_str());
    // From here on further events and the end of the connection are ignored, so this error is not
    // overwritten.
    m_cmdState = InstallerFailed;
    m_errorDomain = domain;
    m_errorCode = code;
    m_errorText = shown;
    m_view.showInfo(shown);
    m_view.setCancel("", true);
    if (m_command == "Update" && m_setup.storeUpdateError) {
        m_setup.storeUpdateError(installerUpdateError(english, failedAction, details));
    }
    // A windowless run has nobody to close it: it ends once the helper has
    // gone, with status 1.
    if (!fromCompletion && !m_setup.gui) {
        removeHelper(true);
    }
}

void InstallerRun::removeHelper(bool quit)
{
    const std::shared_ptr<DHAgentClient> client = m_client;
    const std::weak_ptr<InstallerRun> self = weak_from_this();
    const bool posted = m_worker.post([client, self, quit] {
        // Without a connection there is no helper to ask, and no answer to wait for.
        if (client && client->protocolHandler().isConnected()) {
            client->uninstallPrivilegedAgent();
        }
        // Posted after the removal call has returned, so the program does not exit while the
        // helper is still being asked to go.
        if (quit) {
            PlatMainLoop::post([self] {
                if (const auto run = self.lock()) {
                    run->m_view.quit(run->exitCode());
                }
            });
        }
    });
    // Without a job nobody would call quit, so it is done here directly.
    if (!posted && quit) {
        m_view.quit(exitCode());
    }
}

void InstallerRun::cancel()
{
    // A running command cannot be abandoned from here; closing works again once it has ended, with
    // the exit code of its outcome.
    if (m_cmdState == InstallerRunning) {
        return;
    }
    m_view.quit(exitCode());
}

}  // namespace FSpace
