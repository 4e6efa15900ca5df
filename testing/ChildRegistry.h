#pragma once

// The children a test program has running, so that a program ended by its
// case time limit (testing/main/test_main.cpp) ends them too: left behind, a
// child holding the program's output open keeps ctest waiting for the entry.
// Programs without the test main (benchmarks) keep no list.

#include <sys/types.h>

extern "C" {
// group: the child leads a process group of its own, ended as a whole.
void kmoTestChildStarted(pid_t pid, int group) __attribute__((weak));
void kmoTestChildEnded(pid_t pid) __attribute__((weak));
}

namespace FSpace::Testing {

inline void noteChildStarted(pid_t pid, bool group)
{
    if (kmoTestChildStarted != nullptr) {
        kmoTestChildStarted(pid, group ? 1 : 0);
    }
}

inline void noteChildEnded(pid_t pid)
{
    if (kmoTestChildEnded != nullptr) {
        kmoTestChildEnded(pid);
    }
}

}  // namespace FSpace::Testing
