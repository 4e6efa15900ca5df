/*
 * Runs an InstallerRun against temporary files and a local socket, so that a case can compare the
 * lines shown, the frames sent and the pkexec calls. RunFixture ties the parts together: its root
 * sets the environment first, then come the loop, the helper's server and the view, and the run is
 * created last. The run is created, called and released on the test loop through onLoop, while the
 * test thread reads the view and the stored errors under locks. The environment and the client's
 * timing belong to the whole process, so two fixtures must not live at once.
 */
#pragma once

// What the installer's run cases share: a temporary root holding a bundle
// with the carried helper's key file and a package, the pkexec stand-in at
// <root>/usr/bin/pkexec, the installing helper's socket served by a
// HelperSocketServer, and a view that records what the run shows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FSysRoot.h"
#include "HelperSocketServer.h"
#include "InstallerRun.h"
#include "TestMainLoop.h"

namespace kmo_installer_test {

using FSpace::PHMessage;
using namespace std::chrono_literals;

// The texts the cases show: keys map to "[key]", with a log folder marker.
inline std::string shownText(const std::string& key)
{
    // The brackets mark a text as looked up for the view, "Close" becoming "[Close]", and
    // {LOG_DIR} stays in so that a case can see the run replace it.
    return key == "PrivilegedAgentFailed" ? "[PrivilegedAgentFailed {LOG_DIR}]" : "[" + key + "]";
}
inline std::string englishText(const std::string& key)
{
    // Without brackets, so a stored failure shows which of the two lookups its text came from.
    return key == "PrivilegedAgentFailed" ? "Failed, see {LOG_DIR}." : key;
}

class InstallerRoot {
public:
    InstallerRoot()
    {
        // mkdtemp replaces the six X in the buffer itself, so the name is taken from pattern after
        // the call. It makes the folder with mode 0700, which the chmod then widens.
        std::string pattern = (std::filesystem::temp_directory_path() / "kmo-installer-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::chmod(m_root.c_str(), 0755);
        std::filesystem::create_directories(m_root + "/run");
        std::filesystem::create_directories(m_root + "/usr/bin");
        ::chmod((m_root + "/run").c_str(), 0755);
        ::setenv(FSpace::FSysRoot::EnvironmentVariable, m_root.c_str(), 1);
        std::filesystem::copy_file(std::string(KMO_TESTING_DIR) + "/pkexec_stand_in.sh", m_root + "/usr/bin/pkexec");
        ::chmod((m_root + "/usr/bin/pkexec").c_str(), 0755);
        ::setenv("KMO_TEST_INSTALL_RECORD", record().c_str(), 1);
        ::unsetenv("KMO_TEST_INSTALL_EXIT");
        ::unsetenv("KMO_HELPER_INSTALL_COMMAND");
        makeBundle(bundle());
    }
    ~InstallerRoot()
    {
        ::unsetenv(FSpace::FSysRoot::EnvironmentVariable);
        ::unsetenv("KMO_TEST_INSTALL_RECORD");
        ::unsetenv("KMO_TEST_INSTALL_EXIT");
        // With an error_code remove_all reports a failure instead of throwing, which a destructor
        // must not let out.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    InstallerRoot(const InstallerRoot&) = delete;
    InstallerRoot& operator=(const InstallerRoot&) = delete;

    const std::string& path() const { return m_root; }
    std::string bundle() const { return m_root + "/b/KmoSetupApp.app"; }
    std::string record() const { return m_root + "/pkexec-record"; }
    // The stand-in's "call" lines and arguments.
    std::vector<std::string> pkexecLines() const
    {
        // Before the first call there is no record; the stream then fails to open and the result
        // is empty, which counts as zero calls. Lines of another form are skipped.
        std::vector<std::string> lines;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) {
            if (line == "call" || line.rfind("arg ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    size_t pkexecCalls() const
    {
        size_t calls = 0;
        for (const std::string& line : pkexecLines()) {
            calls += line == "call" ? 1 : 0;
        }
        return calls;
    }
    // A bundle carrying the helper's key file and a package.
    static void makeBundle(const std::string& bundle)
    {
        write(bundle + "/Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper.bundle",
              "CFBundleIdentifier=com.kalmo.remote.DeployHelper\nCFBundleVersion=1.0\n");
        write(bundle + "/Contents/InstallerPackage/package.tar.gz", "package");
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The unnamed stream closes at the end of the statement, so the file is complete on
        // return. An existing file is overwritten.
        std::ofstream(path) << text;
    }

private:
    std::string m_root;
};

// The run's view: every call as a line ("enabled 0", "cancel [Close] 1",
// "progress 30", "info [Installing service]", "reboot?", "quit 0").
class RecordingView : public FSpace::InstallerView {
public:
    void setCommandEnabled(bool enabled) override { add("enabled " + std::to_string(enabled)); }
    void setCancel(const std::string& title, bool enabled) override
    {
        // An empty title leaves out its blank too: "cancel 1" against "cancel [Close] 1".
        add("cancel " + title + (title.empty() ? "" : " ") + std::to_string(enabled));
    }
    // The fraction is cut off, not rounded: 30.9 gives "progress 30".
    void showProgress(double percent) override { add("progress " + std::to_string(static_cast<int>(percent))); }
    void showInfo(const std::string& text) override { add("info " + text); }
    void askForReboot(std::function<void(bool)> answer) override
    {
        {
            // The answer is kept before "reboot?" is added, so whoever waited for that line finds
            // it. The lock ends first, because add takes the same mutex.
            std::lock_guard<std::mutex> guard(m_lock);
            m_rebootAnswer = std::move(answer);
        }
        add("reboot?");
    }
    void quit(int exitCode) override { add("quit " + std::to_string(exitCode)); }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    bool has(const std::string& line) const
    {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Waits until the line was shown.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 30s) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The lines are searched before the first wait, so one shown earlier counts at once. Lines
        // are not used up: a second wait for the same text is met by the first one.
        return m_changed.wait_for(guard, timeout,
                                  [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
    }
    // Empty until the run has asked, and calling an empty function throws, so wait for "reboot?"
    // first.
    std::function<void(bool)> rebootAnswer() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_rebootAnswer;
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::function<void(bool)> m_rebootAnswer;
};

// The installing helper's socket served on the root (made first), with
// short client waits, for one case.
class ServedHelper {
public:
    static constexpr const char* Label = "com.kalmo.remote.DeployHelper";

    // The timing is read in the initializer list, before the body changes it, and the destructor
    // puts it back. Fields not set here get PHTiming's defaults, not the saved values.
    ServedHelper() : m_saved(FSpace::PHGetTiming()), m_server(Label)
    {
        FSpace::PHTiming timing;
        timing.connectRetryWait = 20ms;
        timing.versionReceiveTimeout = 2000ms;
        timing.downgradeWait = 10ms;
        timing.goodbyeCloseDelay = 50ms;
        timing.commandCompletionWait = 2000ms;
        FSpace::PHSetTiming(timing);
        EXPECT_TRUE(m_server.start());
        // The removal is answered as completed unless a case sets another reply after this, such
        // as Never for a helper that stays silent.
        m_server.setUninstall(FSpace::Testing::HelperSocketServer::Uninstall::Completed);
    }
    ~ServedHelper()
    {
        m_server.stop();
        FSpace::PHSetTiming(m_saved);
    }
    ServedHelper(const ServedHelper&) = delete;
    ServedHelper& operator=(const ServedHelper&) = delete;

    FSpace::Testing::HelperSocketServer& server() { return m_server; }
    // The body of the first frame with that "Cmd", after waiting for it;
    // "" when none came.
    std::string commandBody(const std::string& name)
    {
        // count is the number of frames to wait for. With two frames read and no match it becomes
        // 2, then 3 by the increment, so the next wait is for a new frame; a wait that runs out
        // ends the loop. The search starts at the first frame, so a second command of the same
        // name is not seen.
        for (size_t count = 1; m_server.waitForFrames(count); ++count) {
            const auto frames = m_server.frames();
            for (const auto& frame : frames) {
                if (frame.json.is_object() && frame.json.value("Cmd", "") == name) {
                    return frame.body;
                }
            }
            count = frames.size();
        }
        return "";
    }
    // "Cmd" of each frame, "Ctrl <name>" for control messages.
    std::vector<std::string> frameCommands() const
    {
        std::vector<std::string> commands;
        for (const auto& frame : m_server.frames()) {
            if (frame.json.is_object() && frame.json.contains("Cmd")) {
                commands.push_back(frame.json["Cmd"].get<std::string>());
            } else if (frame.json.is_object() && frame.json.contains("Ctrl")) {
                commands.push_back("Ctrl " + frame.json["Ctrl"].get<std::string>());
            }
        }
        return commands;
    }

private:
    const FSpace::PHTiming m_saved;
    FSpace::Testing::HelperSocketServer m_server;
};

// A run on the test loop, in its bundle or as the installed program.
class RunFixture {
public:
    // bundleName: the bundle's path below the root, made there.
    explicit RunFixture(FSpace::InstallerMode mode, bool gui, bool inBundle = true, const std::string& bundleName = "")
    {
        FSpace::InstallerSetup setup;
        setup.mode = mode;
        setup.gui = gui;
        setup.folder = mode == FSpace::InstallerMode::Uninstall ? std::nullopt : std::optional<std::string>("");
        std::string bundle = m_root.bundle();
        if (!bundleName.empty()) {
            bundle = m_root.path() + "/" + bundleName;
            InstallerRoot::makeBundle(bundle);
        }
        setup.place = FSpace::DHHelperPlace::forBundle(inBundle ? std::optional<std::string>(bundle) : std::nullopt,
                                                       false);
        setup.text = shownText;
        setup.english = englishText;
        // The callback holds this fixture's address, so the run has to be gone before m_stored and
        // its lock are.
        setup.storeUpdateError = [this](const std::string& text) {
            std::lock_guard<std::mutex> guard(m_storedLock);
            m_stored.push_back(text);
        };
        setup.retry = 50ms;
        onLoop([&] { m_run = FSpace::InstallerRun::create(setup, m_view); });
    }
    ~RunFixture()
    {
        // Released on the loop like its creation, and before the members that its callback uses.
        // onLoop also lets jobs still queued finish while those members exist.
        onLoop([&] { m_run.reset(); });
    }

    // Runs job on the loop and waits until the loop is idle again.
    void onLoop(const std::function<void()>& job)
    {
        // job may capture the caller's locals by reference, because onLoop returns after the loop
        // has run it. A loop that does not become idle fails the case.
        m_loop->post(job);
        EXPECT_TRUE(m_loop->drain());
    }
    FSpace::InstallerRun& run() { return *m_run; }
    int32_t state()
    {
        int32_t value = -1;
        onLoop([&] { value = m_run->cmdState(); });
        return value;
    }
    // The run's results, read on the loop once it is idle.
    int32_t errorCode()
    {
        int32_t value = 0;
        onLoop([&] { value = m_run->errorCode(); });
        return value;
    }
    std::string errorText()
    {
        std::string value;
        onLoop([&] { value = m_run->errorText(); });
        return value;
    }
    int exitCode()
    {
        int value = -1;
        onLoop([&] { value = m_run->exitCode(); });
        return value;
    }
    RecordingView& view() { return m_view; }
    FSpace::Testing::HelperSocketServer& helper() { return m_served.server(); }
    InstallerRoot& root() { return m_root; }
    std::string commandBody(const std::string& name) { return m_served.commandBody(name); }
    std::vector<std::string> frameCommands() const { return m_served.frameCommands(); }
    std::vector<std::string> stored()
    {
        // The empty job lets an error still queued on the loop be stored before the copy is taken.
        onLoop([] {});
        std::lock_guard<std::mutex> guard(m_storedLock);
        return m_stored;
    }

private:
    // Members go in reverse order: the server stops and the loop ends before the root removes the
    // folder and the environment they used.
    InstallerRoot m_root;
    FSpace::Testing::ScopedTestMainLoop m_loop;
    ServedHelper m_served;
    RecordingView m_view;
    std::mutex m_storedLock;
    std::vector<std::string> m_stored;
    std::shared_ptr<FSpace::InstallerRun> m_run;
};

}  // namespace kmo_installer_test
