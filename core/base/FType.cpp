#include "FType.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace FSpace {

void f_dbg_error(const char* text, const char* file, uint32_t line, bool abort)
{
    std::printf("%s - File: %s - Line: %u\n", text ? text : "", file ? file : "", static_cast<unsigned>(line));
    std::fflush(stdout);
    if (abort) {
        // std::abort raises SIGABRT without running exit hooks or unwinding.
        std::abort();
    }
}

void f_dbg_trace(const char*) {}

void f_dbg_breakpoint() {}

}  // namespace FSpace
