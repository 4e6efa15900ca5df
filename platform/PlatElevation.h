// Rights elevation for remote input. On Linux, input goes through XTest,
// which needs no further rights, so there is nothing to install and no
// credentials are ever used: a peer's user name and password are wiped
// unread and never reach sudo, su, pkexec, PAM or any other process.
#pragma once
#include <cstddef>

namespace FSpace::Platform {

// The answer to "is remote input already elevated": always true here.
bool elevationIsAlreadyElevated();

// Stands in for installing the key-event helper tool with a peer's
// credentials. Overwrites both zero-terminated texts with zeros (either may
// be null) and fails with -1; never blocks, never starts a process.
int elevationInstallHelper(wchar_t* user, wchar_t* password);

// Overwrites length characters with zeros in a way the compiler keeps.
void wipeChars(wchar_t* text, size_t length);

}  // namespace FSpace::Platform
