#pragma once

// Where the desktop's URL opener sends mailto, http and https links while
// a test runs: a temporary XDG_DATA_HOME and XDG_CONFIG_HOME whose only
// handler of those schemes is a script that appends the URL it is given (%u)
// as one line to a file. The real xdg-open finds it, so whatever opens links
// through the desktop (QDesktopServices, xdg-open itself) is recorded
// instead of starting a browser or a mail program.
//
// While the recorder lives the process's environment points there, and the
// variables that would steer xdg-open elsewhere (BROWSER, a detected desktop)
// are unset. xdg-open asks its scheme handlers only when a display is named
// (DISPLAY or WAYLAND_DISPLAY): run under Xvfb.
//
// Threads: make and end it on the test's main thread; urls() from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

class UrlRecorder {
public:
    UrlRecorder();
    ~UrlRecorder();
    UrlRecorder(const UrlRecorder&) = delete;
    UrlRecorder& operator=(const UrlRecorder&) = delete;

    // False when the folders, the handler or the script could not be made.
    bool ready() const { return m_ready; }
    // The URLs recorded so far, in the order they arrived; a line still being
    // written is not counted.
    std::vector<std::string> urls() const;
    // Waits until at least count URLs were recorded; false on time-out.
    bool waitForUrls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    const std::string& folder() const { return m_dir.path(); }

private:
    TempDir m_dir{"kmo-urls"};
    std::string m_file;
    std::vector<std::unique_ptr<ScopedEnv>> m_environment;
    bool m_ready = false;
};

}  // namespace FSpace::Testing
