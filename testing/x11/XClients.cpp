#include "XClients.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace FSpace::Testing {

namespace {

// An event block starts with "<Type> event, serial ...".
bool parseBlock(const std::string& block, XevEvent& event)
{
    const size_t space = block.find(" event, serial");
    if (space == std::string::npos) {
        return false;
    }
    event = XevEvent();
    event.type = block.substr(0, space);
    size_t at = block.find("window 0x");
    if (at != std::string::npos) {
        event.window = std::stoul(block.substr(at + 7), nullptr, 16);
    }
    at = block.find("root:(");
    if (at != std::string::npos) {
        std::sscanf(block.c_str() + at, "root:(%d,%d)", &event.rootX, &event.rootY);
    }
    at = block.find("button ");
    if (at != std::string::npos) {
        std::sscanf(block.c_str() + at, "button %d", &event.button);
    }
    at = block.find("keysym 0x");
    if (at != std::string::npos) {
        const size_t comma = block.find(", ", at);
        const size_t close = block.find(')', comma);
        if (comma != std::string::npos && close != std::string::npos) {
            event.keysym = block.substr(comma + 2, close - comma - 2);
        }
    }
    return true;
}

// xev prints the blank line that separates two events before the second,
// so the last event it printed has no blank line after it until another
// event comes. These are the last lines of the events waited for: key
// events end with the input method's answer, pointer events with their
// same_screen field, crossing
// events with focus and state, focus events with their detail.
bool endsEvent(const std::string& block, const std::string& line)
{
    auto starts = [&](const char* text) { return block.rfind(text, 0) == 0; };
    if (line.rfind("    XFilterEvent returns", 0) == 0) {
        return true;
    }
    if ((starts("ButtonPress ") || starts("ButtonRelease ") || starts("MotionNotify ")) &&
        line.find("same_screen") != std::string::npos) {
        return line.back() != ',';
    }
    if (starts("EnterNotify ") || starts("LeaveNotify ")) {
        return line.rfind("    focus ", 0) == 0;
    }
    if (starts("FocusIn ") || starts("FocusOut ")) {
        return line.find(", detail ") != std::string::npos;
    }
    return false;
}

}  // namespace

std::vector<XevEvent> parseXevOutput(const std::string& text)
{
    std::vector<XevEvent> events;
    std::istringstream lines(text);
    std::string block;
    auto finish = [&] {
        XevEvent event;
        if (parseBlock(block, event)) {
            events.push_back(event);
        }
        block.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            finish();
        } else {
            block += line + "\n";
        }
    }
    finish();
    return events;
}

bool XevWatcher::start(XvfbSession& session, const std::vector<std::string>& xevArguments)
{
    std::vector<std::string> argv = {"stdbuf", "-oL", "xev"};
    argv.insert(argv.end(), xevArguments.begin(), xevArguments.end());
    return session.spawn(m_child, argv, true);
}

std::optional<XevEvent> XevWatcher::waitFor(const std::string& type, std::optional<std::pair<int, int>> root,
                                            int timeoutMs)
{
    return waitFor(
        [&](const XevEvent& event) {
            return event.type == type && (!root || (event.rootX == root->first && event.rootY == root->second));
        },
        timeoutMs);
}

std::optional<XevEvent> XevWatcher::waitFor(const std::function<bool(const XevEvent&)>& match, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (; m_checked < m_events.size(); ++m_checked) {
            const XevEvent& event = m_events[m_checked];
            if (match(event)) {
                return m_events[m_checked++];
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        std::string line;
        if (left <= 0 || !m_child.readLine(line, static_cast<int>(left))) {
            return std::nullopt;
        }
        if (!line.empty()) {
            m_block += line + "\n";
        }
        if (line.empty() || endsEvent(m_block, line)) {
            XevEvent event;
            if (parseBlock(m_block, event)) {
                m_events.push_back(event);
            }
            m_block.clear();
        }
    }
}

std::string Xclip::nextFile(const char* kind)
{
    return m_folder + "/xclip-" + kind + "-" + std::to_string(++m_files);
}

bool Xclip::owns(const std::string& bytes, const std::string& target)
{
    const std::string file = nextFile("in");
    if (!writeFile(file, bytes)) {
        return false;
    }
    // The serving child keeps no pipe of ours open, so the run ends with the parent.
    int code = -1;
    m_session.run({"sh", "-c", "xclip -selection clipboard -t '" + target + "' -i '" + file + "' >/dev/null 2>&1"},
                  &code);
    return code == 0;
}

namespace {

// Live processes whose arguments include one that starts with prefix.
std::vector<pid_t> processesWithArgument(const std::string& prefix)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string statLine;
        std::getline(stat, statLine);
        const size_t close = statLine.rfind(')');
        if (close == std::string::npos || statLine.compare(close, 3, ") Z") == 0) {
            continue;  // gone, or a zombie whose connections are closed
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        for (std::string argument; std::getline(cmdline, argument, '\0');) {
            if (argument.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

}  // namespace

bool Xclip::stopServing()
{
    const std::string prefix = m_folder + "/xclip-in-";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::vector<pid_t> serving = processesWithArgument(prefix);
        if (serving.empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        for (pid_t pid : serving) {
            ::kill(pid, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A request a killed child wrote before it ended is still read by the
    // server; a round trip of a new client lets the server get to it. With
    // no owner left the read fails, which is fine here.
    (void)reads("TARGETS");
    return true;
}

std::optional<std::string> Xclip::reads(const std::string& target)
{
    const std::string file = nextFile("out");
    int code = -1;
    m_session.run({"sh", "-c", "xclip -selection clipboard -t '" + target + "' -o > '" + file + "'"}, &code);
    if (code != 0) {
        return std::nullopt;
    }
    return readFile(file);
}

}  // namespace FSpace::Testing
