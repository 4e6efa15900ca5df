// Session numbers arrive as text from the command line, invitations and the
// server's redirect: any text gives a number in range, never a crash.

#include <cstddef>
#include <cstdint>

#include "CNSLog.h"
#include "SessionNumberText.h"
#include "wide_text_fuzz.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Numbers out of range are logged; keep them off the fuzzer's output.
    CNSInitLog(0, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkWideReadings(data, size, [](const std::wstring& text) {
        const SessionNumberText parsed = parseSessionNumberText(text);
        const RedirectTarget target = parseRedirectText(text);
        const bool reservation = !text.empty() && text[0] == L'r';
        if (target.sessionId < 0 || (reservation ? parsed.sessionId != -1 : parsed.sessionId != target.sessionId) ||
            target.serverGiven != (text.find(L'@') != std::wstring::npos) || target.server.size() > text.size()) {
            __builtin_trap();
        }
    });
    return 0;
}
