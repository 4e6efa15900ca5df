#pragma once

// The plain logging functions of every program. A line goes to the
// process-wide transfer log when it has an active logbook, otherwise to the
// system log when one was opened, otherwise to the general fallback on
// standard error unless that is switched off.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "FLog.h"

extern "C" {

// Once at start. logMode bits: 0x2 debug lines on, 0x1 debug lines off
// (unless 0x2 or traced), 0x100 a new log file in the log folder. sink: -1
// drops lines that reach no logbook, 1 opens the system log under facility,
// any other value leaves the general fallback. facility is kept by pointer.
void CNSInitLog(int32_t logMode, int32_t sink, const char* facility, const char* logDir);

// Removes the log files that a program of this system wrote into dir and
// that are older than maxAgeMinutes: regular files of the calling user
// directly in dir whose names carry a log time stamp and end in .txt, .log
// or .zip.
void CNSCleanupLogDir(const char* dir, double maxAgeMinutes);

// printf forms; the formatted text is cut after 4094 characters.
void CNSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does nothing, not even formatting, while debug lines are off.
void CNSDbgLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf forms without a length limit.
void OCNSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OCNSDbgLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OCLogV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// The formatted text (cut after 8190 characters) followed by the calling
// thread's stack.
void CNSLogWithStackTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The facility name CNSInitLog was given; "" before it ran.
const char* CNSLogFacility();

// Ends file logging of the process (its log folder may move away); the
// other sinks keep their lines.
void CNSDisableFileLogging();

}  // extern "C"

// Appends "\n---- Thread[<kernel id>] <name>\n", the symbols from index
// `from` on, one a line with the mangled name demangled where it can be,
// and a closing "----\n".
void OCAppendStackTrace(const std::vector<std::string>& symbols, unsigned long from, std::string& out);

// With bit 0x100 of the mode: removes old log files, opens a new log file
// "<facility>_<time>.txt" in the log folder and makes it the transfer log's
// logbook. Empty when the bit is clear or the file cannot be opened.
FSpace::FRef<FSpace::FLogBook> CNSUseNewLogBook();
