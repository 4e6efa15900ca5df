#pragma once

// A private X server for tests: Xvfb on a free display (no TCP, no reset
// when the last client leaves) with openbox as window manager, ended by
// process id. Either one screen (1920 x 1080 unless set), or a 3840 x 1080
// screen split into the monitors KMO-L and KMO-R with "xrandr --setmonitor".

#include <string>
#include <utility>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

class XvfbSession {
public:
    enum class Layout { Single, TwoMonitors };

    XvfbSession() = default;
    ~XvfbSession() { stop(); }
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // Starts Xvfb and, unless withoutWindowManager, openbox; waits until the
    // manager announces itself and the monitors are in place.
    bool start(Layout layout = Layout::Single, bool withWindowManager = true);
    void stop();
    // Options added to Xvfb's command line at the next start ("-extension",
    // "XTEST" leaves that extension out).
    void setServerArguments(std::vector<std::string> arguments) { m_serverArguments = std::move(arguments); }
    // The single screen's size at the next start (1920 x 1080 unless set),
    // for a case that needs the screen a rule names.
    void setScreenSize(int width, int height)
    {
        m_singleWidth = width;
        m_singleHeight = height;
    }
    // Ends Xvfb alone (SIGKILL), as a crashing server would.
    void killServer();

    const std::string& display() const { return m_display; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    bool running() { return m_xvfb.running(); }
    // openbox's process; 0 without a window manager.
    pid_t windowManagerPid() const { return m_openbox.pid(); }

    // Runs a program with DISPLAY set to this server, waits for it and
    // returns its standard output; exitCode (when given) gets its exit code.
    std::string run(const std::vector<std::string>& argv, int* exitCode = nullptr, int timeoutMs = 30000);
    // Starts a program with DISPLAY set; the caller ends it.
    bool spawn(ChildProcess& child, const std::vector<std::string>& argv, bool stdoutPipe = false);
    // The argv prefix that sets DISPLAY ("env", "DISPLAY=:n").
    std::vector<std::string> withDisplay(const std::vector<std::string>& argv) const;

    // Waits until a top-level client named name is managed; its XID or 0.
    unsigned long waitForClient(const std::string& name, int timeoutMs = 60000);
    // Asks the window manager to make window the active one and waits until
    // _NET_ACTIVE_WINDOW names it (at most timeoutMs). "xdotool windowactivate
    // --sync" is no such wait: it gives up after about 15 s and still exits 0.
    bool activateWindow(unsigned long window, int timeoutMs = 60000);
    // The window _NET_ACTIVE_WINDOW names now; 0 without one.
    unsigned long activeWindow();
    // Waits until a client owns the selection (a tray's
    // "_NET_SYSTEM_TRAY_S0"); the owner's window or 0.
    unsigned long waitForSelectionOwner(const std::string& selection, int timeoutMs = 60000);
    // Pixel 0xRRGGBB of the root at (x, y) from an "xwd -root" screenshot
    // read by ImageMagick; the whole screenshot is read once per call of
    // screenshot(). With keepAs, the "xwd" file is written there and kept.
    bool screenshot(const std::string& keepAs = std::string());
    unsigned pixel(int x, int y) const;
    // The last screenshot's RGB rows, width() * 3 bytes each.
    const std::vector<unsigned char>& screenshotRows() const { return m_shot; }

    // One window's own pixels, from "xwd -id" read by ImageMagick: what the
    // server holds for the window at its size (only an unobscured window on
    // the screen is complete). Pixels 0xRRGGBB; 0xFFFFFFFF outside.
    struct WindowShot {
        int width = 0;
        int height = 0;
        std::vector<unsigned char> rgb;  // RGB rows
        unsigned pixel(int x, int y) const;
    };
    // False when xwd or convert failed or their picture could not be read.
    bool windowShot(unsigned long window, WindowShot& shot);
    // A window's client rectangle on the root, as xwininfo reports it; -1
    // for what it does not report.
    struct WindowFrame {
        int x = -1, y = -1, width = -1, height = -1;
    };
    WindowFrame windowFrame(unsigned long window);

    std::string logs() const;

private:
    bool waitForWindowManager();
    bool waitForMonitors(int count);

    TempDir m_dir{"kmo-xvfb"};
    ChildProcess m_xvfb;
    ChildProcess m_openbox;
    std::string m_display;
    int m_width = 0;
    int m_height = 0;
    std::vector<std::string> m_serverArguments;
    int m_singleWidth = 1920;
    int m_singleHeight = 1080;
    std::vector<unsigned char> m_shot;  // RGB rows
    int m_shotWidth = 0;
    int m_shotHeight = 0;
};

}  // namespace FSpace::Testing
