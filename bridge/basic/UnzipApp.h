#pragma once

// Unpacks a downloaded archive that carries an application folder
// ("<Name>.app/Contents/MacOS/<Name>") and makes its program and the
// installing helper inside it executable.

#include "FTypeString.h"

namespace Tal {

// Unpacks archive into destination, which is made (0700, without its
// parents: root runs what lands there, so nobody else may add to it or
// read it); an empty destination is a new folder beside the archive named
// by a fresh GUID text. The archive goes through extractArchive with the
// standard limits. Takes the first name at the top of the destination that
// does not begin with "." and ends with ".app", makes its program and
// "Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper" mode
// 0755 and returns the program's path, also when a mode change failed.
// Empty on any other failure. Logs through CNSLog; blocks until done; any
// thread.
FSpace::FGStr<wchar_t> UnzipApp(const wchar_t* archive, const wchar_t* destination);

}  // namespace Tal
