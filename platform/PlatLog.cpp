/*
 * Writes log text to syslog or standard error; until sysLogOpen has run, sysLogAt falls back to
 * generalLog.
 */
#include "PlatLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

namespace FSpace::Platform {

static std::atomic<bool> s_open{false};

void sysLogOpen(const char* ident, bool echoToStderr) {
  openlog(ident, LOG_PID | (echoToStderr ? LOG_PERROR : 0), LOG_USER);
  // Set after openlog, so a thread that reads true logs under the ident.
  s_open = true;
}

bool sysLogIsOpen() { return s_open; }

// The fixed format keeps percent signs in the text literal.
void sysLogNotice(const std::string& text) { syslog(LOG_NOTICE, "%s", text.c_str()); }

void sysLogAt(int level, const std::string& text) {
  if (s_open) {
    syslog(level, "%s", text.c_str());
  } else {
    generalLog(text);
  }
}

void generalLog(const std::string& text) {
  // One write per line so lines of several threads do not interleave.
  std::string line = text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace FSpace::Platform
