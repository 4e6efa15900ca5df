#pragma once

// The daemon's crash and restart signals: the first of SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT and SIGQUIT ends the process with status 0, a
// crash signal after a dump of every thread's stack into the log.

namespace FSpace {

// SIGQUIT logs the restart request; the others dump first. Only the first
// signal of the six is acted on; later ones return.
void restartSignalHandler(int signal);
// Makes restartSignalHandler the handler of the six signals.
void installRestartHandlers();
// Whether a restart or crash signal has been taken.
bool restartTriggered();

// The text, then each thread's stack between a begin and a complete line:
// the caller's own (skip extra callers left out), then every other thread
// of /proc/self/task as it answers SIGUSR2 within the dump wait.
void OCNSThreadDump(unsigned long skip, const char* text);
// The title and the calling thread's stack from its (skip + 1)-th caller
// on, as one log record.
void OCNSLogStackTraceFromOffset(unsigned long skip, const char* title);
// How long the dump waits for each thread, in milliseconds (5000).
void setThreadDumpWait(unsigned int milliseconds);

}  // namespace FSpace
