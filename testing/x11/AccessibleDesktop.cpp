/*
 * Brings up a private X display, a session bus and an accessibility bus, then reads and drives the
 * programs on them. start() must succeed first, since it fills m_address, which command() and
 * widgets() hand on through the environment. Readings come from a Python helper whose
 * tab-separated lines parseAccessibleWidgets() turns into records; waitFor() repeats such readings
 * until a match appears. Clicks, keys and text go out through xdotool, and their results tell only
 * whether xdotool exited with 0, not what a program made of the input.
 */
#include "AccessibleDesktop.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace FSpace::Testing {

namespace {

// Runs after a line is split, so an escaped tab or newline inside a field is not taken for a
// separator: backslash and t become one tab, two backslashes become one. A lone backslash at the
// end is kept.
std::string unescape(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out.push_back(field[i]);
            continue;
        }
        const char next = field[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}

// Text with no leading number, or one too large for int, counts as 0, so one bad field does not
// lose the whole reading.
int number(const std::string& field)
{
    try {
        return std::stoi(field);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::vector<AccessibleWidget> parseAccessibleWidgets(const std::string& output)
{
    std::vector<AccessibleWidget> widgets;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        // The rest after the last tab is a field too, even when empty, so eight tabs make nine
        // fields.
        fields.push_back(line.substr(start));
        if (fields.size() != 9)
            continue;
        AccessibleWidget widget;
        widget.depth = number(fields[0]);
        widget.role = unescape(fields[1]);
        widget.name = unescape(fields[2]);
        widget.x = number(fields[3]);
        widget.y = number(fields[4]);
        widget.width = number(fields[5]);
        widget.height = number(fields[6]);
        widget.showing = fields[7] == "1";
        widget.text = unescape(fields[8]);
        widgets.push_back(std::move(widget));
    }
    return widgets;
}

bool AccessibleDesktop::start()
{
    stop();
    if (!m_dir.ok() || !m_x.start())
        return false;
    // The buses keep their sockets in a runtime folder of this desktop.
    const std::string runtime = m_dir.file("runtime");
    std::filesystem::create_directories(runtime);
    // The XDG base directory rules ask for a runtime folder that only its owner can enter.
    chmod(runtime.c_str(), 0700);
    const std::vector<std::string> place{"env", "DISPLAY=" + m_x.display(), "XDG_RUNTIME_DIR=" + runtime,
                                         "HOME=" + m_dir.path()};
    std::vector<std::string> bus = place;
    bus.insert(bus.end(), {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    // dbus-daemon prints its address on the pipe, and the launcher below needs that address, so
    // nothing goes on before the line is read.
    if (!m_bus.start(bus, true, m_dir.file("bus.log")) || !m_bus.readLine(m_address, 60000) || m_address.empty()) {
        stop();
        return false;
    }
    std::vector<std::string> launcher = place;
    launcher.insert(launcher.end(),
                    {"DBUS_SESSION_BUS_ADDRESS=" + m_address, "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    if (!m_accessibility.start(launcher, false, m_dir.file("accessibility.log"))) {
        stop();
        return false;
    }
    // A program looks for the accessibility bus once, when it starts.
    const auto registered = [&] {
        const std::string reply =
            m_x.run({"dbus-send", "--bus=" + m_address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
        return reply.find("boolean true") != std::string::npos;
    };
    if (!waitUntil(registered, 60000, 50)) {
        stop();
        return false;
    }
    return true;
}

void AccessibleDesktop::stop()
{
    // Ended in the reverse order of start(), so that neither bus outlives the display it was
    // given.
    m_accessibility.stop();
    m_bus.stop();
    m_address.clear();
    m_x.stop();
}

std::vector<std::string> AccessibleDesktop::command(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& extra) const
{
    std::vector<std::string> full{"env",
                                  "DISPLAY=" + m_x.display(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + m_address,
                                  "XDG_RUNTIME_DIR=" + m_dir.file("runtime"),
                                  "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                  "QT_QPA_PLATFORM=xcb"};
    // env applies assignments in order, so an entry in extra replaces a default of the same name;
    // argv has to come last, as the first word without = is the program.
    full.insert(full.end(), extra.begin(), extra.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<AccessibleWidget> AccessibleDesktop::widgets()
{
    int code = -1;
    const std::string output = m_x.run({"env", "DBUS_SESSION_BUS_ADDRESS=" + m_address,
                                        "XDG_RUNTIME_DIR=" + m_dir.file("runtime"), "/usr/bin/python3",
                                        KMO_ATSPI_WIDGETS},
                                       &code, 60000);
    // A failed helper looks the same as a desktop with no widgets; waitFor() then hands match an
    // empty list.
    return code == 0 ? parseAccessibleWidgets(output) : std::vector<AccessibleWidget>();
}

std::optional<AccessibleWidget> AccessibleDesktop::waitFor(
    const std::function<std::optional<AccessibleWidget>(const std::vector<AccessibleWidget>&)>& match, int timeoutMs,
    std::vector<AccessibleWidget>* all)
{
    std::optional<AccessibleWidget> found;
    std::vector<AccessibleWidget> last;
    // The result of the wait is not needed: found is still empty after a timeout, and last then
    // holds the final reading.
    waitUntil(
        [&] {
            last = widgets();
            found = match(last);
            return found.has_value();
        },
        timeoutMs, 100);
    if (all)
        *all = std::move(last);
    return found;
}

bool AccessibleDesktop::click(const AccessibleWidget& widget)
{
    return click(widget.centerX(), widget.centerY());
}

bool AccessibleDesktop::click(int x, int y)
{
    int code = -1;
    m_x.run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}, &code);
    return code == 0;
}

bool AccessibleDesktop::key(const std::string& keys)
{
    std::vector<std::string> argv{"xdotool", "key", "--delay", "40"};
    std::istringstream names(keys);
    // Splits at white space: "Down Down Return" becomes three arguments, pressed in turn.
    for (std::string name; names >> name;)
        argv.push_back(name);
    int code = -1;
    m_x.run(argv, &code);
    return code == 0;
}

bool AccessibleDesktop::type(const std::string& text)
{
    int code = -1;
    m_x.run({"xdotool", "type", "--delay", "40", text}, &code, 60000);
    return code == 0;
}

std::string AccessibleDesktop::logs() const
{
    return m_x.logs() + "\n-- session bus\n" + readFile(m_dir.file("bus.log")) + "\n-- accessibility bus\n" +
           readFile(m_dir.file("accessibility.log"));
}

std::optional<AccessibleWidget> findWidget(const std::vector<AccessibleWidget>& widgets, const std::string& role,
                                           const std::string& name, size_t from)
{
    // Starts at from itself, so a search for the next match passes the previous index plus one.
    for (size_t i = from; i < widgets.size(); ++i) {
        const AccessibleWidget& widget = widgets[i];
        if (widget.role == role && (name.empty() || widget.name == name) && widget.onScreen())
            return widget;
    }
    return std::nullopt;
}

size_t indexOf(const std::vector<AccessibleWidget>& widgets, const AccessibleWidget& widget)
{
    for (size_t i = 0; i < widgets.size(); ++i) {
        const AccessibleWidget& other = widgets[i];
        // Text, size and showing are left out, so a widget is found again in a later reading after
        // those changed, as long as it has not moved.
        if (other.role == widget.role && other.name == widget.name && other.x == widget.x && other.y == widget.y &&
            other.depth == widget.depth)
            return i;
    }
    return widgets.size();
}

}  // namespace FSpace::Testing
