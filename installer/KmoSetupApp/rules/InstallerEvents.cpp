/*
 * Turns a decoded helper message into an outcome the installer can act on, and builds the failure
 * text an update leaves behind. The caller passes in its command state and the command it sent;
 * whatever does not belong to them comes back as Ignored. Members are read leniently, so a
 * malformed one becomes an empty text or status -1.
 */
#include "InstallerEvents.h"

#include <cmath>
#include <limits>

namespace FSpace {

namespace {

// A missing member and one that is no string both read as "", so callers need no type checks of
// their own.
std::string textMember(const PHMessage& object, const char* key)
{
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An integer within 32 bits, however the JSON number was written; else -1.
int32_t statusOf(const PHMessage& event)
{
    const auto found = event.find("status");
    if (found == event.end() || !found->is_number()) {
        return -1;
    }
    if (found->is_number_integer()) {
        if (found->is_number_unsigned()) {
            const auto value = found->get<uint64_t>();
            // Compared before the cast: 4294967095 would otherwise wrap to -201 and pass for a
            // success.
            return value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(value)
                                                                                       : -1;
        }
        const auto value = found->get<int64_t>();
        return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()
                   ? static_cast<int32_t>(value)
                   : -1;
    }
    const double value = found->get<double>();
    // Tested before the cast, which is undefined for NaN or a value out of range. -201.0 gives
    // -201, while 0.5 gives -1 instead of being truncated to the success value 0.
    if (!std::isfinite(value) || value != std::floor(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return -1;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

InstallerEventOutcome installerEventOutcome(const PHMessage& event, int32_t cmdState,
                                            const std::string& runningCommand)
{
    InstallerEventOutcome outcome;
    if (!event.is_object() || cmdState != InstallerRunning) {
        return outcome;
    }
    const std::string name = textMember(event, "Event");
    if (name == "Progress") {
        outcome.kind = InstallerEventOutcome::Kind::Progress;
        const auto percent = event.find("percentCompleted");
        if (percent != event.end() && percent->is_number()) {
            const double value = percent->get<double>();
            if (std::isfinite(value)) {
                // 130 becomes 100 and -5 becomes 0; a value that is not finite leaves percent
                // unset.
                outcome.percent = std::min(100.0, std::max(0.0, value));
            }
        }
        outcome.info = textMember(event, "info");
        return outcome;
    }
    if (name != "CommandCompleted" || textMember(event, "Cmd") != runningCommand) {
        return outcome;
    }
    outcome.status = statusOf(event);
    // A completion without a usable status has -1 here and so counts as failed.
    if (outcome.status == 0 || outcome.status == -201) {
        outcome.kind = InstallerEventOutcome::Kind::Succeeded;
        outcome.offerReboot = outcome.status == -201;
        return outcome;
    }
    outcome.kind = InstallerEventOutcome::Kind::Failed;
    // The helper puts its failure record beside the status.
    outcome.failedAction = textMember(event, "FailedAction");
    outcome.details = textMember(event, "Details");
    return outcome;
}

std::string installerUpdateError(const std::string& englishText, const std::string& failedAction,
                                 const std::string& details)
{
    std::string text = "Update failed: ";
    text += englishText;
    if (!failedAction.empty()) {
        text += ", ";
        text += failedAction;
    }
    if (!details.empty()) {
        text += ": ";
        text += details;
    }
    if (text.size() > InstallerUpdateErrorMax) {
        // The byte at cut is the first one dropped. With a three-byte character at 998 to 1000,
        // cut steps from 1000 back to its lead byte at 998, and the whole character goes.
        size_t cut = InstallerUpdateErrorMax;
        // Never half a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

}  // namespace FSpace
