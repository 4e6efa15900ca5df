/*
 * Reports whether the process is traced, the calling thread's number and name, and its call stack.
 * isTraced asks the probe if one is set, and otherwise has tracedFromStatus judge the kernel's
 * status text. An entry from callStackSymbols can go through frameSymbol and then demangle to
 * become a readable name.
 */
#include "PlatProcess.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace FSpace::Platform {

namespace {
std::mutex g_probeLock;
std::function<bool()> g_probe;
}  // namespace

bool tracedFromStatus(const std::string& statusText) {
  std::istringstream in(statusText);
  std::string line;
  while (std::getline(in, line)) {
    // The value starts at offset 10, the length of the prefix, and strtol skips the tab:
    // "TracerPid:\t1234" gives true, "TracerPid:\t0" false.
    if (line.rfind("TracerPid:", 0) == 0) {
      return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
  }
  return false;
}

bool isTraced() {
  {
    std::lock_guard<std::mutex> lock(g_probeLock);
    // The probe runs with g_probeLock held, so it must not call isTraced or setTracedProbe itself.
    if (g_probe) return g_probe();
  }
  std::ifstream f("/proc/self/status");
  std::stringstream text;
  text << f.rdbuf();
  return tracedFromStatus(text.str());
}

void setTracedProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(g_probeLock);
  g_probe = std::move(probe);
}

unsigned long threadNumber() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

std::string threadName() {
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::vector<std::string> callStackSymbols() {
  void* frames[128];
  int n = backtrace(frames, 128);
  std::vector<std::string> out;
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return out;
  // The caller's frame is the one holding this function's return address:
  // whether backtrace lists this function itself differs (a sanitizer's
  // interceptor leaves it out).
  void* const caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n && i < 3; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  // The strings are copied before the free: backtrace_symbols returns one block that holds both
  // the array and its texts.
  for (int i = first; i < n; ++i) out.emplace_back(symbols[i]);
  std::free(symbols);
  return out;
}

std::string frameSymbol(const std::string& entry) {
  auto open = entry.find('(');
  if (open == std::string::npos) return {};
  auto plus = entry.find('+', open + 1);
  auto close = entry.find(')', open + 1);
  // A "+" counts only before the ")": "app(_Z3foov+0x1a)" gives "_Z3foov", "app(+0x1a)" gives an
  // empty string.
  auto end = plus != std::string::npos && (close == std::string::npos || plus < close) ? plus : close;
  if (end == std::string::npos) return {};
  return entry.substr(open + 1, end - open - 1);
}

std::optional<std::string> demangle(const std::string& symbol) {
  if (symbol.empty()) return std::nullopt;
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !text) {
    std::free(text);
    return std::nullopt;
  }
  std::string result(text);
  std::free(text);
  return result;
}

}  // namespace FSpace::Platform
