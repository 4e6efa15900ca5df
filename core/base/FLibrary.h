#pragma once

// Functions of system libraries asked for by name. This platform has none of
// the libraries the callers ask for: every request yields a null function,
// and the callers take their other path.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

// What one request named and got; it opens nothing and closes nothing.
class FLibraryResource {
public:
    using Function = int (*)();

    FLibraryResource(const wchar_t* library, const wchar_t* function, void* handle, Function entry);

    const FGStr<wchar_t>& LibraryName() const noexcept { return m_library; }
    const FGStr<wchar_t>& FunctionName() const noexcept { return m_function; }
    void* Handle() const noexcept { return m_handle; }
    Function Entry() const noexcept { return m_entry; }
    int32_t Status() const noexcept { return m_status; }

private:
    FGStr<wchar_t> m_library;
    FGStr<wchar_t> m_function;
    void* m_handle;
    Function m_entry;
    int32_t m_status = 1;
};

class FLibrary {
public:
    // Sets function to null and returns 0: nothing is loaded here.
    static int load(const wchar_t* library, const wchar_t* function, int (*&entry)());
};

}  // namespace FSpace
