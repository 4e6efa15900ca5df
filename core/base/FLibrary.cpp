/*
 * Turns a request for a library function into an FLibraryResource without handle or entry, so
 * callers must test entry, not the result.
 */
#include "FLibrary.h"

namespace FSpace {

FLibraryResource::FLibraryResource(const wchar_t* library, const wchar_t* function, void* handle, Function entry)
    : m_library(library), m_function(function), m_handle(handle), m_entry(entry)
{
}

int FLibrary::load(const wchar_t* library, const wchar_t* function, int (*&entry)())
{
    const FLibraryResource request(library, function, nullptr, nullptr);
    entry = request.Entry();
    return 0;
}

}  // namespace FSpace
