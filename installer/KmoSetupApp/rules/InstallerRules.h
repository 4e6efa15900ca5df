#pragma once

// The installer's decisions that need no toolkit: its command line, the
// user a command is for, where it runs from and its waits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FSpace {

enum class InstallerMode { Install, Uninstall, Update };

struct InstallerSwitches {
    std::optional<std::string> uninstall;
    std::optional<std::string> install;
    std::optional<std::string> gui;
    std::optional<std::string> folder;
    // "--help", "-help" or "-h" anywhere.
    bool help = false;
    // The first switch that is none of the installer's (with its value skipped).
    std::optional<std::string> unknown;

    // "-name value" pairs left to right after the program's name; a switch
    // without a value is not given, unknown switches skip their value, a
    // later pair replaces an earlier one. "-servicename" and
    // "-basedirectory", which the service's update passes, are known and
    // have no effect.
    static InstallerSwitches parse(const std::vector<std::string>& arguments);
    // The usage text, ending with a line end.
    static std::string usage(const std::string& program);
    // YES when missing or beginning with Y, y, T, t or 1 to 9.
    bool runWithGUI() const;
    // The bundle's path ending with "Uninstaller.app" counts as uninstall.
    InstallerMode mode(const std::optional<std::string>& bundle) const;
};

// "<B>/Contents/MacOS/KmoSetupApp" is the program of bundle <B>; any other
// path is the installed program (none).
std::optional<std::string> installerBundleOf(const std::string& executable);

// The user a command is for: SUDO_UID counts only for root and only as
// decimal digits of a uid from 0 to 2^31 - 1; else the real uid.
int32_t installerLoginUserId(bool asRoot, const char* sudoUid, int32_t realUid);

// The waits in milliseconds; tests shorten them through
// KMO_INSTALLER_TIMING ("retry=ms,completion=ms,..."), read once.
struct InstallerTiming {
    unsigned int retry = 10000;           // before the second helper installation
    unsigned int connectRetry = 1000;     // between connection attempts to the helper
    unsigned int versionReceive = 2000;   // for the helper's version answer
    unsigned int downgrade = 4000;        // after a newer helper was told to go
    unsigned int goodbyeClose = 250;      // from the goodbye to the close
    unsigned int completion = 10000;      // for the helper's removal to complete

    static constexpr unsigned int MaxValue = 86400000u;
    static constexpr size_t MaxText = 1024;

    static InstallerTiming parse(const std::string& text);
    static const InstallerTiming& fromEnvironment();
    // Hands the client's waits to the helper client.
    void applyToHelperClient() const;
};

struct InstallerRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The window's top-left corner: 720 left of the screen's centre and its
// bottom edge 30 above it, then moved inside the available area (the
// window's size kept; its top-left corner first when it is larger), since
// on a screen less than 1440 wide that corner lies off the screen.
InstallerRect installerWindowFrame(const InstallerRect& screen, const InstallerRect& available, int width, int height);

// "$(1.0.0)" replaced by the helpers' full version text.
std::string installerPackageInfo(const std::string& text);
// "{LOG_DIR}" replaced by the service log folder.
std::string installerWithLogFolder(const std::string& text);
// A menu title with "KmoSetupApp" replaced by the application name.
std::string installerMenuTitle(const std::string& title, const std::string& appName);
// The helpers' version as the package texts show it: "<version>  (<revision>)".
std::string installerVersionText();

}  // namespace FSpace
