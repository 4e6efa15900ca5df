/*
 * Answers elevation requests without elevating anything; credentials passed in are only
 * overwritten in place.
 */
#include "PlatElevation.h"

#include <cwchar>
#include <initializer_list>
#include <string.h>

namespace FSpace::Platform {

bool elevationIsAlreadyElevated()
{
    return true;
}

void wipeChars(wchar_t* text, size_t length)
{
    if (text != nullptr && length > 0) {
        explicit_bzero(text, length * sizeof(wchar_t));
    }
}

int elevationInstallHelper(wchar_t* user, wchar_t* password)
{
    for (wchar_t* text : {user, password}) {
        if (text != nullptr) {
            // The length is taken before the wipe, since zeroed text measures as empty.
            wipeChars(text, std::wcslen(text));
        }
    }
    return -1;
}

}  // namespace FSpace::Platform
