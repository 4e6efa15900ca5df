#pragma once

// Standard X clients as independent observers of what reaches the server:
// xev's events parsed into records.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "XvfbSession.h"

namespace FSpace::Testing {

// One event as xev prints it.
struct XevEvent {
    std::string type;     // "MotionNotify", "ButtonPress", "KeyPress", ...
    unsigned long window = 0;
    int rootX = 0, rootY = 0;
    int button = 0;       // button events
    std::string keysym;   // key events, the keysym's name ("a", "Delete")
};

// Parses the events of xev's output, one block of lines per event.
std::vector<XevEvent> parseXevOutput(const std::string& text);

// xev on a session, reading its output as it comes.
class XevWatcher {
public:
    // xevArguments: e.g. {"-root"} or {"-id", "0x..."}; "-event" masks may follow.
    bool start(XvfbSession& session, const std::vector<std::string>& xevArguments);
    void stop() { m_child.stop(); }
    // xev's process (stdbuf runs it in its own place).
    pid_t pid() const { return m_child.pid(); }
    // Reads output until an event of type (and, when given, at the root
    // position) has been parsed; that event, or none after timeoutMs.
    std::optional<XevEvent> waitFor(const std::string& type, std::optional<std::pair<int, int>> root = std::nullopt,
                                    int timeoutMs = 10000);
    // The same for the first unchecked event that match accepts.
    std::optional<XevEvent> waitFor(const std::function<bool(const XevEvent&)>& match, int timeoutMs = 10000);
    // Every event parsed so far.
    const std::vector<XevEvent>& events() const { return m_events; }

private:
    ChildProcess m_child;
    std::string m_block;
    std::vector<XevEvent> m_events;
    size_t m_checked = 0;
};

// xclip on the CLIPBOARD selection of a session, its files in folder.
class Xclip {
public:
    Xclip(XvfbSession& session, const std::string& folder) : m_session(session), m_folder(folder) {}
    // xclip takes the selection with bytes as the one target and serves it
    // in the background until another client takes it; false when it failed.
    // xclip's serving child takes the selection only after this returns.
    bool owns(const std::string& bytes, const std::string& target);
    // Ends every serving child owns() started, so none of them can take the
    // selection later; true once all are gone.
    bool stopServing();
    // What xclip reads as target; none when it failed.
    std::optional<std::string> reads(const std::string& target);

private:
    std::string nextFile(const char* kind);

    XvfbSession& m_session;
    std::string m_folder;
    int m_files = 0;
};

}  // namespace FSpace::Testing
