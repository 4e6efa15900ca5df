// The probe fixture's texts against what the kernel itself writes: a
// listener's record in /proc/net/tcp and tcp6 carries the fixture's address
// form, and the written files read back in the kernel's layout.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "FUniqueFd.h"
#include "PeerProcess.h"
#include "ProbeRoot.h"

using FSpace::Testing::ProbeRoot;

namespace {

// A listener on the loopback address of that family; its port, 0 when none.
int listenOn(int family, FSpace::FUniqueFd& fd)
{
    // The socket goes into the caller's descriptor, because the listener must still be open when
    // the caller reads the kernel's table after this returns.
    fd.reset(::socket(family, SOCK_STREAM, 0));
    if (!fd) {
        return 0;
    }
    // The zeroed storage leaves the port at 0, which makes bind pick a free one, so the test
    // cannot collide with a port already in use.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    }
    // The order matters: getsockname comes last because the port is known once bind has chosen it.
    // It overwrites the address, and a failure at any step returns 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // The port is stored in network order, so it is turned to host order here. A bound socket
    // never has port 0, which leaves 0 free to mean failure.
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Splits a line at white space and compares its second and fourth fields, as in "0: 0100007F:0D3D
// 00000000:0000 0A". State 0A is a listening socket. The heading line needs no special case, since
// its words match neither field, and a file that cannot be opened gives false.
bool kernelListsListener(const std::string& file, const std::string& local)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(ProbeRootForms, AddressesAsTheKernelWritesThem)
{
    // The four address bytes 7F 00 00 01 are printed as one little-endian word, hence 0100007F.
    // The port is printed as a plain number: 3389 is 0D3D.
    EXPECT_EQ(ProbeRoot::tcp4("127.0.0.1", 3389), "0100007F:0D3D");
    EXPECT_EQ(ProbeRoot::tcp6("::", 3389), "00000000000000000000000000000000:0D3D");
    FSpace::FUniqueFd fd4, fd6;
    const int port4 = listenOn(AF_INET, fd4);
    ASSERT_NE(port4, 0);
    EXPECT_TRUE(kernelListsListener("/proc/net/tcp", ProbeRoot::tcp4("127.0.0.1", static_cast<uint16_t>(port4))));
    const int port6 = listenOn(AF_INET6, fd6);
    // A machine without IPv6 has no loopback listener there, so that half is passed over, while
    // the IPv4 half above is required.
    if (port6 != 0) {
        EXPECT_TRUE(kernelListsListener("/proc/net/tcp6", ProbeRoot::tcp6("::1", static_cast<uint16_t>(port6))));
    }
}

TEST(ProbeRootForms, FilesInTheKernelsLayout)
{
    FSpace::Testing::TempDir dir("kpr");
    const ProbeRoot root(dir.path());
    ASSERT_TRUE(root.writeDefaults());
    const std::string meminfo = FSpace::Testing::readFile(root.path("/proc/meminfo"));
    EXPECT_NE(meminfo.find("MemTotal:       16777216 kB\n"), std::string::npos);
    EXPECT_NE(meminfo.find("SwapFree:        2097152 kB\n"), std::string::npos);
    const std::string stat = FSpace::Testing::readFile(root.path("/proc/stat"));
    // Finding the text at position 0 with rfind is a test for how the file starts. The "cpu" line
    // holds totals: 220 user ticks with 100 of them on cpu0.
    EXPECT_EQ(stat.rfind("cpu  220 0 90 2000 0 0 0 0 0 0\ncpu0 100 0 50 1000 0 0 0 0 0 0\ncpu1 ", 0), 0u);
    // The second list numbers the processors. The first entry is written as cpu3, and the one
    // numbered -1 gets no line, so "intr" follows cpu3 directly.
    ASSERT_TRUE(root.writeStat({ProbeRoot::CpuTimes{1, 2, 3, 4, 5, 6, 7, 8}, ProbeRoot::CpuTimes{}}, {3, -1}));
    EXPECT_EQ(FSpace::Testing::readFile(root.path("/proc/stat")).rfind("cpu  1 2 3 4 5 6 7 8 0 0\ncpu3 1 2 3 4 5 6 7 8 0 0\nintr", 0), 0u);
    // The parser used on the kernel's own table also has to find the fixture's listener, here
    // 00000000:0016 for port 22.
    EXPECT_TRUE(kernelListsListener(root.path("/proc/net/tcp"), ProbeRoot::tcp4("0.0.0.0", 22)));
    EXPECT_EQ(FSpace::Testing::readFile(root.path("/proc/sys/kernel/hostname")), "probe-host.example\n");
    ASSERT_TRUE(root.writeLoginRecords(ProbeRoot::loginRecord(7, 501, ":0", "alice", ":0")));
    EXPECT_GT(std::filesystem::file_size(root.path("/var/run/utmp")), 0u);
}
