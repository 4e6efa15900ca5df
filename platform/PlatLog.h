// System-log outputs of the logging entry points.
#pragma once
#include <string>

namespace FSpace::Platform {

// Opens the system log under `ident` (kept by pointer, as openlog does), echoing to
// standard error when asked (a traced process).
void sysLogOpen(const char* ident, bool echoToStderr);
bool sysLogIsOpen();
void sysLogNotice(const std::string& text);
// At a syslog level (LOG_ERR, ...) when the system log is open, else the plain fallback.
void sysLogAt(int level, const std::string& text);

// The plain fallback output: one line on standard error.
void generalLog(const std::string& text);

}  // namespace FSpace::Platform
