#pragma once

// The daemon's entry: logging, the host and its service, the signals, the
// run and the exit status (0, or 100 and 101 for an exception that left
// the host's construction or run; --help answers 0 and an unknown switch 2
// before any of it). The programs of the service and of its
// tests (with a scripted service) share it.

#include "FOSXRemoteServiceApp.h"

namespace FSpace {

int KmoDaemonMain(int argc, char** argv, const FOSXRemoteServiceApp::ServiceFactory& factory = {});

}  // namespace FSpace
