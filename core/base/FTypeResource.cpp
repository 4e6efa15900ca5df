/*
 * Fills numbered placeholders in a template and records facts about the running process. Both
 * FAppContext constructors end in takeProcess, so they differ just in whether argument words are
 * gathered first. Text from the system arrives as bytes and is widened unit by unit through
 * appendValueOf.
 */
#include "FTypeResource.h"

#include <unistd.h>

#include <cstdlib>

namespace FSpace {

bool FComResource::FormatResource(FGStr<wchar_t>& target, const wchar_t* format, const wchar_t* value1,
                                  const wchar_t* value2, const wchar_t* value3, const wchar_t* value4) noexcept
{
    static const wchar_t* const placeholders[4] = {L"%1", L"%2", L"%3", L"%4"};
    // The values are copied before the target's old text is freed: a value
    // may view that text.
    const FGStr<wchar_t> values[4] = {FGStr<wchar_t>(value1), FGStr<wchar_t>(value2), FGStr<wchar_t>(value3),
                                      FGStr<wchar_t>(value4)};
    target = format;
    for (int i = 0; i < 4; ++i) {
        // The limit of -1 replaces all occurrences; replace builds a separate buffer, so it can
        // read target while attach waits to swap it in.
        target.attach(FGStr<wchar_t>::replace(target.str(), target.length(), placeholders[i], 2, values[i].str(),
                                              values[i].length(), -1));
    }
    return true;
}

FMStr<wchar_t> FAppContext::getEnv(const char* name) noexcept
{
    FMStr<wchar_t> value;
    const char* bytes = name ? std::getenv(name) : nullptr;
    if (bytes && *bytes) {
        value.appendValueOf(bytes);
    }
    return value;
}

FAppContext::FAppContext()
{
    takeProcess();
}

FAppContext::FAppContext(int argc, const char* const* argv)
{
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        FGStr<wchar_t> word;
        word.appendValueOf(argv[i]);
        m_args.add(word);
    }
    takeProcess();
}

void FAppContext::takeProcess()
{
    m_thread = ::pthread_self();
    char buffer[MaxPath + 1];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A path longer than the buffer would be cut: none is better than a wrong one.
    if (length > 0 && static_cast<size_t>(length) <= MaxPath) {
        buffer[length] = 0;
        m_path.appendValueOf(buffer);
    }
    m_pid = static_cast<int>(::getpid());
}

FGStr<wchar_t> FAppContext::Arg(long index) const
{
    const long count = m_args.getCount();
    if (count == 0) {
        return FGStr<wchar_t>();
    }
    if (index < 0) {
        index += count;
    }
    // With 3 words, -1 has become 2, -5 has become -2 and is raised to 0, and 7 is lowered to 2.
    index = index < 0 ? 0 : (index >= count ? count - 1 : index);
    return m_args[index];
}

}  // namespace FSpace
