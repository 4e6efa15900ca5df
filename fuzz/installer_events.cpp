// The installer's event rules over any JSON object: nothing counts outside
// a running command, a completion counts only for the command sent, and
// only 0 and -201 are successes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "InstallerEvents.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int32_t state = data[0] % 5;
    const PHMessage event = PHMessage::parse(data + 1, data + size, nullptr, false);
    if (event.is_discarded()) {
        return 0;
    }
    using Kind = InstallerEventOutcome::Kind;
    const InstallerEventOutcome outcome = installerEventOutcome(event, state, "Install");
    fuzzCheck(state == InstallerRunning || outcome.kind == Kind::Ignored);
    if (outcome.kind == Kind::Succeeded || outcome.kind == Kind::Failed) {
        fuzzCheck(event.value("Cmd", PHMessage()) == "Install");
        fuzzCheck((outcome.kind == Kind::Succeeded) == (outcome.status == 0 || outcome.status == -201));
        fuzzCheck(outcome.offerReboot == (outcome.status == -201));
        const std::string text = installerUpdateError("x", outcome.failedAction, outcome.details);
        fuzzCheck(text.size() <= InstallerUpdateErrorMax);
    }
    if (outcome.percent) {
        fuzzCheck(*outcome.percent >= 0 && *outcome.percent <= 100);
    }
    return 0;
}
