#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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
    // The path, the process id and the building thread of the running
    // process, without arguments.
    FAppContext();
    // The words after the program name; argv[0] is not kept.
    FAppContext(int argc, const char* const* argv);
    FAppContext(const FAppContext& other) = default;
    FAppContext& operator=(const FAppContext& other) = default;
    virtual ~FAppContext() = default;

    // The longest executable path kept, in bytes.
    static constexpr size_t MaxPath = 1024;

    long ArgCount() const noexcept { return m_args.getCount(); }
    // The word at index (0 is the first after the program name); a negative
    // index counts from the end, and the result is clamped to the words
    // there are. Empty without words.
    FGStr<wchar_t> Arg(long index) const;
    // The running program's file (the target of /proc/self/exe) when the
    // context was built; empty when unreadable or longer than MaxPath.
    FGStr<wchar_t> Path() const { return m_path; }
    int ProcessId() const noexcept { return m_pid; }
    pthread_t Thread() const noexcept { return m_thread; }
    // The platform's instance handle: 0 here.
    uint64_t Handle() const noexcept { return m_handle; }

    // The variable's bytes, each widened to one unit (UTF-8 arrives one byte
    // per unit); empty when the variable is unset or empty.
    static FMStr<wchar_t> getEnv(const char* name) noexcept;

private:
    void takeProcess();

    uint64_t m_handle = 0;
    pthread_t m_thread {};
    int m_pid = 0;
    FList<FGStr<wchar_t>> m_args;
    FGStr<wchar_t> m_path;
};

}  // namespace FSpace
