#pragma once

// What the installer makes of one helper event, and the text an update
// leaves for the service.

#include <cstdint>
#include <optional>
#include <string>

#include "PHProtocolHandler.h"

namespace FSpace {

// cmdState values.
constexpr int32_t InstallerIdle = 0;
constexpr int32_t InstallerRunning = 1;
constexpr int32_t InstallerSucceeded = 2;
constexpr int32_t InstallerFailed = 3;

struct InstallerEventOutcome {
    enum class Kind { Ignored, Progress, Succeeded, Failed };
    Kind kind = Kind::Ignored;
    // Progress: the bar's value when the event carries a number, and the
    // step's text key ("" when none).
    std::optional<double> percent;
    std::string info;
    // Completions: the status (-1 when it is no integer), whether a reboot
    // is to be offered, and a failure's record ("FailedAction" and
    // "Details" of the completion, texts only).
    int32_t status = 0;
    bool offerReboot = false;
    std::string failedAction;
    std::string details;
};

// runningCommand: the "Cmd" of the command sent ("Install", "Uninstall",
// "Update"). Only its completion while cmdState is running counts.
InstallerEventOutcome installerEventOutcome(const PHMessage& event, int32_t cmdState,
                                            const std::string& runningCommand);

// Longest text stored for the service.
constexpr size_t InstallerUpdateErrorMax = 1000;
// "Update failed: <text>", with a failed completion's action and details;
// cut to InstallerUpdateErrorMax bytes.
std::string installerUpdateError(const std::string& englishText, const std::string& failedAction,
                                 const std::string& details);

}  // namespace FSpace
