// The URL check's examination of an answer: the first line of the input is
// the expected text, the rest the answer's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FComSessionFinder.h"

using namespace FSpace;

namespace {

// Runs the finder's examination of a URL check answer on one input. The entry point stores the
// expected text, puts the remaining bytes into an answer and passes it to URLCheck_Succeeded; the
// failure hook traps if a warning carries an error code, native error or source.
class Finder : public FComSessionFinder {
public:
    void expect(const char* text)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        m_expectedContent = text;
    }
    void onServerAuthRequired(bool&) override {}
    void onServerListRetrieved() override {}
    void onServerListFailure(int, const char*, const char*) override {}
    void onServerListMissing() override {}
    void onServerChallengeError(int, const wchar_t*, const char*) override {}
    void onServerChallengeFinished(bool, const wchar_t*) override {}
    void onServerChallengeInvalid(int) override {}
    void onURLCheckFailed(FComSearch::SearchWarningArg& warning) override
    {
        if (warning.code != 0 || warning.nativeError != 0 || !warning.source.isEmpty()) {
            __builtin_trap();
        }
    }
    void onURLCheckSucceeded() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Shared by all runs and never deleted, so each run must set its expected text first.
    static Finder* finder = new Finder;
    const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    // Without a newline the expected text is empty and the whole input is the answer.
    const size_t split = newline != nullptr ? static_cast<size_t>(newline - data) : 0;
    std::string expected(reinterpret_cast<const char*>(data), split);
    finder->expect(expected.c_str());
    FComSearch::SearchSucceededArg answer;
    answer.host = L"127.0.0.1";
    // For "ab\ncd", split is 2 and rest is 5 - 2 - 1 = 2, so the content starts at data + 3.
    const size_t rest = newline != nullptr ? size - split - 1 : size;
    if (rest > 0) {
        answer.content.assign(data + (size - rest), static_cast<long>(rest));
    }
    finder->URLCheck_Succeeded(nullptr, answer);
    return 0;
}
