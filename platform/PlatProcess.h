// Facts about the running process and its threads.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace FSpace::Platform {

// Whether a debugger traces the process (TracerPid of /proc/self/status).
bool isTraced();
// Replaces the traced probe (tests); an empty function restores the real one.
void setTracedProbe(std::function<bool()> probe);
// The TracerPid rule applied to the text of a status file.
bool tracedFromStatus(const std::string& statusText);

// The kernel's number of the calling thread.
unsigned long threadNumber();
// The calling thread's name, empty when it has none.
std::string threadName();

// The calling thread's stack, one backtrace_symbols entry per frame, innermost first,
// leaving out this function's own frame.
std::vector<std::string> callStackSymbols();
// The mangled symbol of an entry: the text between "(" and "+"; empty when there is none.
std::string frameSymbol(const std::string& entry);
// The demangled form of a C++ symbol; nullopt when it does not demangle.
std::optional<std::string> demangle(const std::string& symbol);

}  // namespace FSpace::Platform
