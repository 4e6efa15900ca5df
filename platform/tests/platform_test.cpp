#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "PlatFiles.h"
#include "PlatLog.h"
#include "PlatProcess.h"
#include "PlatSystem.h"

using namespace FSpace::Platform;

TEST(PlatProcess, TracedFromStatusText) {
  struct Case { const char* text; bool traced; } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tx\nTracerPid:\t4711\n", true},
      {"Name:\tx\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tracedFromStatus(c.text), c.traced) << c.text;
}

TEST(PlatProcess, TracedProbeCanBeReplacedAndRestored) {
  bool real = isTraced();
  setTracedProbe([] { return true; });
  EXPECT_TRUE(isTraced());
  setTracedProbe([] { return false; });
  EXPECT_FALSE(isTraced());
  setTracedProbe(nullptr);
  EXPECT_EQ(isTraced(), real);
}

TEST(PlatProcess, ThreadNumberAndName) {
  EXPECT_EQ(threadNumber(), static_cast<unsigned long>(syscall(SYS_gettid)));
  unsigned long other = 0;
  std::string name;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "kmo-worker");
    other = threadNumber();
    name = threadName();
  });
  t.join();
  EXPECT_NE(other, threadNumber());
  EXPECT_EQ(name, "kmo-worker");
}

TEST(PlatProcess, FrameSymbolAndDemangling) {
  struct Case { const char* entry; const char* symbol; } cases[] = {
      {"./prog(_ZN6FSpace3fooEv+0x1a) [0x55d0]", "_ZN6FSpace3fooEv"},
      {"/lib/libc.so.6(__libc_start_main+0x8a) [0x7f00]", "__libc_start_main"},
      {"./prog(+0x1234) [0x55d0]", ""},
      {"./prog() [0x55d0]", ""},
      {"[0x55d0]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(frameSymbol(c.entry), c.symbol) << c.entry;
  EXPECT_EQ(demangle("_ZN6FSpace3fooEv").value_or("?"), "FSpace::foo()");
  EXPECT_FALSE(demangle("main").has_value());
  EXPECT_FALSE(demangle("").has_value());
}

TEST(PlatProcess, CallStackHasFrames) {
  auto frames = callStackSymbols();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_FALSE(f.empty());
}

// Whether a sanitizer's interceptor stands in front of backtrace or not,
// the stack begins at the caller, never at the function itself.
TEST(PlatProcess, CallStackBeginsAtTheCaller) {
  const auto frames = callStackSymbols();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].find("callStackSymbols"), std::string::npos) << frames[0];
  for (const auto& frame : frames) EXPECT_EQ(frame.find("backtrace"), std::string::npos) << frame;
}

TEST(PlatFiles, ListsEntriesWithoutFollowingLinks) {
  char tmpl[] = "/tmp/kmo-plat-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  { std::ofstream(dir + "/a.txt") << "x"; }
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);

  std::vector<FolderEntry> entries;
  ASSERT_TRUE(listFolder(dir, entries));
  ASSERT_EQ(entries.size(), 3u);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].path, dir + "/a.txt");
  EXPECT_TRUE(entries[0].regular);
  EXPECT_EQ(entries[0].owner, getuid());
  EXPECT_GT(entries[0].modifiedSeconds, 1600000000);
  EXPECT_EQ(entries[1].name, "link.txt");
  EXPECT_FALSE(entries[1].regular);
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_FALSE(entries[2].regular);

  std::string error;
  EXPECT_TRUE(removeFile(dir + "/a.txt", error));
  EXPECT_FALSE(removeFile(dir + "/a.txt", error));
  EXPECT_FALSE(error.empty());
  std::vector<FolderEntry> none;
  EXPECT_FALSE(listFolder(dir + "/missing", none));
  std::string cmd = "rm -rf " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(PlatSystem, KernelReleaseNumbers) {
  struct Case { const char* text; int major, minor, patch; } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.133+", 5, 15, 133},
      {"4.19", 4, 19, 0},
      {"weird", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    int a = -1, b = -1, p = -1;
    parseKernelRelease(c.text, a, b, p);
    EXPECT_EQ(a, c.major) << c.text;
    EXPECT_EQ(b, c.minor) << c.text;
    EXPECT_EQ(p, c.patch) << c.text;
  }
}

TEST(PlatSystem, PhysicalCoresCountDistinctCores) {
  const char* twoCoresFourThreads =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
  EXPECT_EQ(physicalCoresFromCpuInfo(twoCoresFourThreads), 2);
  EXPECT_EQ(physicalCoresFromCpuInfo("processor\t: 0\n"), 0);
}

TEST(PlatSystem, FactsOfThisMachine) {
  SystemFacts f = readSystemFacts();
  EXPECT_GE(f.cores, 1);
  EXPECT_GT(f.ramMB, 0);
  EXPECT_LE(f.productName.size(), 46u);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  int a, b, p;
  parseKernelRelease(u.release, a, b, p);
  EXPECT_EQ(f.major, a);
  EXPECT_EQ(f.minor, b);
  EXPECT_GT(f.major, 0);
  double up = uptimeSeconds();
  EXPECT_GT(up, 0.0);
}
