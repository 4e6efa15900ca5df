#pragma once

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

class FComResource {
public:
    // Sets target to the template with every "%1" replaced by value1, then
    // every "%2" in that result by value2, and so on to "%4"; each step works
    // on the text of the one before, so a value holding a later placeholder
    // has it filled too. Null texts count as empty. Always returns true.
    static bool FormatResource(FGStr<wchar_t>& target, const wchar_t* format, const wchar_t* value1,
                               const wchar_t* value2, const wchar_t* value3, const wchar_t* value4) noexcept;
};

class FAppContext {
public:
    FAppContext() = default;
    // The words after the program name; argv[0] is not kept.
    FAppContext(int argc, const char* const* argv);

    long ArgCount() const noexcept { return m_args.getCount(); }
    // The word at index (0 is the first after the program name); empty out of range.
    FGStr<wchar_t> Arg(long index) const;
    // The running program's file (the target of /proc/self/exe); empty when unreadable.
    static FGStr<wchar_t> Path();

    // The variable's bytes, each widened to one unit (UTF-8 arrives one byte
    // per unit); empty when the variable is unset or empty.
    static FMStr<wchar_t> getEnv(const char* name) noexcept;

private:
    FList<FGStr<wchar_t>> m_args;
};

}  // namespace FSpace
