/*
 * Settles what the installer is asked to do before any window or helper is involved. The command
 * line is parsed into optional switches, from which the mode and the use of a window are derived,
 * together with the bundle the program runs in. The waits start from built-in defaults, are
 * overridden from the environment and are then handed to the helper client. The rest places the
 * window and fills placeholders in texts.
 */
#include "InstallerRules.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "FTimingSetting.h"
#include "KmoInstallerVersion.h"
#include "PHProtocolHandler.h"
#include "stringconversion.h"

namespace FSpace {

namespace {

constexpr const char* ProgramTail = "/Contents/MacOS/KmoSetupApp";
constexpr const char* UninstallerSuffix = "Uninstaller.app";

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Ties a name in the timing text to the field it sets, through a member pointer, so parse needs no
// branch for each wait.
struct TimingName {
    const char* name;
    unsigned int InstallerTiming::*member;
};

// A new wait needs a row here; without one its entry in the text is ignored.
constexpr TimingName TimingNames[] = {
    {"retry", &InstallerTiming::retry},
    {"connectRetry", &InstallerTiming::connectRetry},
    {"versionReceive", &InstallerTiming::versionReceive},
    {"downgrade", &InstallerTiming::downgrade},
    {"goodbyeClose", &InstallerTiming::goodbyeClose},
    {"completion", &InstallerTiming::completion},
};

}  // namespace

InstallerSwitches InstallerSwitches::parse(const std::vector<std::string>& arguments)
{
    // For "-foo bar -install YES", unknown becomes "-foo", "bar" is skipped as its value and
    // install becomes "YES".
    InstallerSwitches switches;
    size_t at = 1;
    while (at < arguments.size()) {
        const std::string& word = arguments[at];
        if (word == "--help" || word == "-help" || word == "-h") {
            switches.help = true;
            ++at;
            continue;
        }
        // Empty for a word without a leading dash and for a lone "-"; such a word is skipped by
        // itself. Only one dash is removed, so "--install" gives "-install", which is not known.
        const std::string name = word.size() >= 2 && word[0] == '-' ? word.substr(1) : std::string();
        const bool known = name == "uninstall" || name == "install" || name == "gui" || name == "folder" ||
                           name == "servicename" || name == "basedirectory";
        if (!name.empty() && !known && !switches.unknown) {
            switches.unknown = word;
        }
        // The last word has no value after it, so a trailing "-gui" leaves gui unset and the
        // window stays on.
        if (name.empty() || at + 1 >= arguments.size()) {
            ++at;
            continue;
        }
        const std::string& value = arguments[at + 1];
        if (name == "uninstall") {
            switches.uninstall = value;
        } else if (name == "install") {
            switches.install = value;
        } else if (name == "gui") {
            switches.gui = value;
        } else if (name == "folder") {
            switches.folder = value;
        }
        at += 2;
    }
    return switches;
}

std::string InstallerSwitches::usage(const std::string& program)
{
    return "Usage: " + program +
           " [-install YES | -uninstall YES] [-gui NO] [-folder PATH]\n"
           "  -install YES     install the system (from the bundle this program is in)\n"
           "  -uninstall YES   remove the system\n"
           "  -gui NO          run without a window (for root: through sudo, or the service's update)\n"
           "  -folder PATH     the folder the command acts on\n"
           "  --help           print this text\n"
           "Without -install or -uninstall the bundle's update runs. A windowless run ends with\n"
           "status 0 only when its command succeeded; an unknown switch ends it with status 2,\n"
           "a window without a display (DISPLAY) with status 3.\n";
}

bool InstallerSwitches::runWithGUI() const
{
    if (!gui) {
        return true;
    }
    // Tested before the first character is read. An empty value counts as NO, unlike a missing
    // switch.
    if (gui->empty()) {
        return false;
    }
    const char first = (*gui)[0];
    return first == 'Y' || first == 'y' || first == 'T' || first == 't' || (first >= '1' && first <= '9');
}

InstallerMode InstallerSwitches::mode(const std::optional<std::string>& bundle) const
{
    // The presence of a switch decides, not its value, and uninstall wins when both are given.
    if (uninstall || (bundle && endsWith(*bundle, UninstallerSuffix))) {
        return InstallerMode::Uninstall;
    }
    return install ? InstallerMode::Install : InstallerMode::Update;
}

std::optional<std::string> installerBundleOf(const std::string& executable)
{
    const std::string tail = ProgramTail;
    // A path that is just the tail would leave an empty bundle path, so it counts as the installed
    // program.
    if (executable.size() <= tail.size() || !endsWith(executable, tail)) {
        return std::nullopt;
    }
    return executable.substr(0, executable.size() - tail.size());
}

int32_t installerLoginUserId(bool asRoot, const char* sudoUid, int32_t realUid)
{
    if (!asRoot || sudoUid == nullptr || *sudoUid == '\0') {
        return realUid;
    }
    long long value = 0;
    for (const char* c = sudoUid; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return realUid;
        }
        value = value * 10 + (*c - '0');
        // Checked after each digit, so value stays far below the limit of long long however long
        // the text is. "2147483648" fails at its last digit and gives the real uid.
        if (value > INT32_MAX) {
            return realUid;
        }
    }
    return static_cast<int32_t>(value);
}

InstallerTiming InstallerTiming::parse(const std::string& text)
{
    InstallerTiming timing;
    // Each entry is looked up in TimingNames: unknown names change nothing, a repeated name keeps
    // its last value, and waits not mentioned keep their defaults.
    forEachTimingEntry(text, MaxText, MaxValue, [&](const std::string& name, unsigned int value) {
        for (const TimingName& known : TimingNames) {
            if (name == known.name) {
                timing.*known.member = value;
            }
        }
    });
    return timing;
}

const InstallerTiming& InstallerTiming::fromEnvironment()
{
    // Initialized on the first call, so a later change of the environment has no effect.
    static const InstallerTiming timing = [] {
        const char* text = std::getenv("KMO_INSTALLER_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

void InstallerTiming::applyToHelperClient() const
{
    using std::chrono::milliseconds;
    // Starts from the current timing so that fields not set here keep their values. The retry wait
    // is not handed on, since it is not one of the client's.
    PHTiming timing = PHGetTiming();
    timing.connectRetryWait = milliseconds(connectRetry);
    timing.versionReceiveTimeout = milliseconds(versionReceive);
    timing.downgradeWait = milliseconds(downgrade);
    timing.goodbyeCloseDelay = milliseconds(goodbyeClose);
    timing.commandCompletionWait = milliseconds(completion);
    PHSetTiming(timing);
}

InstallerRect installerWindowFrame(const InstallerRect& screen, const InstallerRect& available, int width, int height)
{
    // A 600 by 400 window on a 1920 by 1080 screen at 0,0 gets x = 960 - 720 = 240 and y = 540 -
    // 30 - 400 = 110, its bottom edge at 510.
    InstallerRect frame{screen.x + screen.width / 2 - 720, screen.y + screen.height / 2 - 30 - height, width, height};
    frame.x = std::min(frame.x, available.x + available.width - width);
    frame.y = std::min(frame.y, available.y + available.height - height);
    // The lower bounds come last so that they win: a window 1500 wide in an area 1280 wide is
    // first moved to x = -220 and then back to 0, keeping its top-left corner visible.
    frame.x = std::max(frame.x, available.x);
    frame.y = std::max(frame.y, available.y);
    return frame;
}

std::string installerVersionText()
{
    return KMO_INSTALLER_VERSION_TEXT;
}

std::string installerPackageInfo(const std::string& text)
{
    return replaceEvery(text, "$(1.0.0)", installerVersionText());
}

std::string installerWithLogFolder(const std::string& text)
{
    return replaceEvery(text, "{LOG_DIR}", "/var/log/com.kalmo.remote");
}

std::string installerMenuTitle(const std::string& title, const std::string& appName)
{
    return replaceEvery(title, "KmoSetupApp", appName);
}

}  // namespace FSpace
