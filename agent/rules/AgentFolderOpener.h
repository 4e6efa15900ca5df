#pragma once

// Opening a folder in the desktop's file viewer: the opener program
// (xdg-open) is run with the folder as its one argument and waited for.
// Blocking: the shell runs it on a worker of its own, never on the main
// loop.
//
// A failure is logged as "Failed to open folder '<folder>' via Finder,
// error: <error>": the line keeps the wording readers of these logs search
// for, and "Finder" stands for whatever file viewer xdg-open asks.

#include <string>

namespace FSpace {

// True when the opener ran and ended with status 0; otherwise the failure
// is logged: the start's error text, or "exit status <n>".
bool agentOpenFolder(const std::string& opener, const std::string& folder);
// The failure's log line.
void agentLogOpenFolderFailure(const std::string& folder, const std::string& error);

}  // namespace FSpace
