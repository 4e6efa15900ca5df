// The probes the service's state reports rest on: the TCP table, the
// interfaces' addresses, and the system's identity, memory, processor load
// and disk space, read from fixture files under a temporary root or from
// this machine where the figures can be checked with the system's tools.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FSysInfoNetAdapters.h"
#include "FSysInfoNetstat.h"
#include "FSysInfoSystem.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "FXSysInfo.h"
#include "NetNamespace.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

std::string narrow(const FGStr<wchar_t>& text) { return FGStr<char>(text.c_str()).c_str(); }

// The standard output of a shell command.
std::string commandOutput(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

// A temporary root with <root>/proc/... files written by the case.
class ProbeFiles {
public:
    ProbeFiles() : m_env(FSysRoot::EnvironmentVariable, m_dir.path().c_str())
    {
        std::filesystem::create_directories(m_dir.path() + "/proc/net");
        std::filesystem::create_directories(m_dir.path() + "/proc/sys/kernel");
    }
    bool write(const std::string& relative, const std::string& text) const
    {
        return Testing::writeFile(m_dir.path() + relative, text);
    }
    void remove(const std::string& relative) const { std::filesystem::remove(m_dir.path() + relative); }
    const std::string& path() const { return m_dir.path(); }

private:
    Testing::TempDir m_dir{"kmo-probe"};
    Testing::ScopedEnv m_env;
};

std::string dotted(const uint8_t (&address)[4])
{
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::string describe(const FSysInfoNetstatData& r)
{
    return std::to_string(r.state) + " " + dotted(r.localAddress) + ":" + std::to_string(r.localPort) + " " +
           dotted(r.remoteAddress) + ":" + std::to_string(r.remotePort);
}

std::vector<std::string> describe(const FSysInfoNetstatData* table, unsigned int count)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < count; ++i) {
        out.push_back(describe(table[i]));
    }
    return out;
}

std::vector<std::string> describe(const FList<FSysInfoNetstatData>& list)
{
    std::vector<std::string> out;
    for (const FSysInfoNetstatData& record : list) {
        out.push_back(describe(record));
    }
    return out;
}

const char* const kTitle =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcpLine(int slot, const std::string& local, const std::string& remote, const std::string& state)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "%4d: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 "
                  "10 0\n",
                  slot, local.c_str(), remote.c_str(), state.c_str(), 10000 + slot);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCP table

TEST(TcpTable, AddressesPortsAndStatesOfEachLine)
{
    ProbeFiles root;
    ASSERT_TRUE(root.write("/proc/net/tcp", std::string(kTitle) + tcpLine(0, "0100007F:0D3D", "00000000:0000", "0A") +
                                                tcpLine(1, "0201A8C0:01BB", "6401A8C0:C350", "01") +
                                                tcpLine(2, "0201a8c0:01bb", "6401a8c0:c350", "06") +
                                                tcpLine(3, "00000000:0D3D", "00000000:0000", "0A") +
                                                tcpLine(4, "0100007F:0050", "0100007F:9C40", "0C") +
                                                tcpLine(5, "0100007F:0050", "0100007F:9C40", "0b")));
    FSysInfoNetstatData* table = nullptr;
    unsigned int count = 99;
    ASSERT_TRUE(FSysInfoNetstat::getTcpTable(table, count));
    const std::unique_ptr<FSysInfoNetstatData[]> owned(table);
    ASSERT_EQ(count, 7u);
    EXPECT_EQ(table[0].state, 0u) << "the title line";
    EXPECT_EQ(describe(table + 1, count - 1), (std::vector<std::string>{
                                          "2 127.0.0.1:3389 0.0.0.0:0",
                                          "5 192.168.1.2:443 192.168.1.100:50000",
                                          "11 192.168.1.2:443 192.168.1.100:50000",
                                          "2 0.0.0.0:3389 0.0.0.0:0",
                                          "0 127.0.0.1:80 127.0.0.1:40000",
                                          "9 127.0.0.1:80 127.0.0.1:40000",
                                      }));

    FSysInfoNetstatData* services = nullptr;
    ASSERT_TRUE(FSysInfoNetstat::getTcpServices(services, count));
    const std::unique_ptr<FSysInfoNetstatData[]> ownedServices(services);
    EXPECT_EQ(describe(services, count),
              (std::vector<std::string>{"2 127.0.0.1:3389 0.0.0.0:0", "2 0.0.0.0:3389 0.0.0.0:0"}));
    EXPECT_EQ(describe(FSysInfoNetstat::getTcpServiceList()),
              (std::vector<std::string>{"2 127.0.0.1:3389 0.0.0.0:0", "2 0.0.0.0:3389 0.0.0.0:0"}));
}

TEST(TcpTable, EveryStateCodeAndMalformedFields)
{
    const std::pair<const char*, uint32_t> codes[] = {
        {"01", 5}, {"02", 3}, {"03", 4}, {"04", 6}, {"05", 7}, {"06", 11}, {"07", 1},
        {"08", 8}, {"09", 10}, {"0A", 2}, {"0B", 9}, {"00", 0}, {"0C", 0}, {"FF", 0}, {"zz", 0}, {"A", 0}};
    for (const auto& [code, state] : codes) {
        const std::string text = tcpLine(0, "0100007F:0D3D", "00000000:0000", code);
        unsigned int count = 0;
        const std::unique_ptr<FSysInfoNetstatData[]> table(FSysInfoNetstat::parseTable(text.data(), text.size(), count));
        ASSERT_EQ(count, 1u) << code;
        EXPECT_EQ(table[0].state, state) << code;
    }
    // Five fields or fewer give nothing; short or bad digits count as 0.
    const std::string text = "0: 0100007F:0D3D 00000000:0000 0A 1\n"
                             "0: 7F 0 0A a b\n"
                             "0: 01G0007F:0D3X 00000000 0A a b\n"
                             "\n   \n";
    unsigned int count = 0;
    const std::unique_ptr<FSysInfoNetstatData[]> table(FSysInfoNetstat::parseTable(text.data(), text.size(), count));
    EXPECT_EQ(describe(table.get(), count),
              (std::vector<std::string>{"2 0.0.0.127:0 0.0.0.0:0", "2 127.0.0.1:3376 0.0.0.0:0"}));
    EXPECT_EQ(FSysInfoNetstat::parseTable("", 0, count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(TcpTable, TitleAloneEmptyMissingAndOversizedFiles)
{
    ProbeFiles root;
    FSysInfoNetstatData marker;
    FSysInfoNetstatData* table = &marker;
    unsigned int count = 7;
    EXPECT_FALSE(FSysInfoNetstat::getTcpTable(table, count)) << "no file";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(table, &marker);
    count = 7;
    EXPECT_FALSE(FSysInfoNetstat::getTcpServices(table, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(table, &marker);
    EXPECT_EQ(FSysInfoNetstat::getTcpServiceList().getCount(), 0);

    ASSERT_TRUE(root.write("/proc/net/tcp", ""));
    EXPECT_FALSE(FSysInfoNetstat::getTcpTable(table, count)) << "an empty file";
    EXPECT_EQ(table, &marker);

    ASSERT_TRUE(root.write("/proc/net/tcp", kTitle));
    ASSERT_TRUE(FSysInfoNetstat::getTcpTable(table, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(table[0].state, 0u);
    delete[] table;
    table = &marker;
    ASSERT_TRUE(FSysInfoNetstat::getTcpServices(table, count));
    EXPECT_EQ(count, 0u);
    delete[] table;

    // Lines but no record: true and nothing to read.
    ASSERT_TRUE(root.write("/proc/net/tcp", "\n\n"));
    ASSERT_TRUE(FSysInfoNetstat::getTcpTable(table, count));
    EXPECT_EQ(count, 0u);
    delete[] table;

    // One byte past the longest table read.
    table = &marker;
    const std::string file = root.path() + "/proc/net/tcp";
    std::filesystem::resize_file(file, FSysInfoNetstat::MaxTableBytes + 1);
    EXPECT_FALSE(FSysInfoNetstat::getTcpTable(table, count));
    EXPECT_EQ(table, &marker);
    EXPECT_EQ(count, 0u);
}

TEST(SystemFiles, ReadToTheEndUpToTheBound)
{
    Testing::TempDir dir;
    std::string text = "old";
    for (const size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{40000}, size_t{40001}}) {
        const std::string written(size, 'k');
        ASSERT_TRUE(Testing::writeFile(dir.file("f"), written));
        const bool fits = size <= 40000;
        EXPECT_EQ(FXSysInfo::readSystemFile(dir.file("f").c_str(), 40000, text), fits) << size;
        EXPECT_EQ(text, fits ? written : std::string()) << size;
    }
    EXPECT_FALSE(FXSysInfo::readSystemFile(dir.file("none").c_str(), 40000, text));
    EXPECT_FALSE(FXSysInfo::readSystemFile(dir.path().c_str(), 40000, text)) << "a folder reads as an error";
    EXPECT_FALSE(FXSysInfo::readSystemFile(nullptr, 40000, text));
    // The kernel's files report no size and are still read whole.
    ASSERT_TRUE(FXSysInfo::readSystemFile("/proc/self/status", 1 << 20, text));
    EXPECT_NE(text.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
}

TEST(TcpTable, Tcp6ListenersJoinTheServiceList)
{
    ProbeFiles root;
    const std::string any6 = "00000000000000000000000000000000";
    ASSERT_TRUE(root.write("/proc/net/tcp6", std::string(kTitle) + tcpLine(0, any6 + ":0D3D", any6 + ":0000", "0A") +
                                                 tcpLine(1, "0000000000000000FFFF00000100007F:0050", any6 + ":0000", "0A") +
                                                 tcpLine(2, "0000000000000000ffff00000201a8c0:01bb", any6 + ":0000", "0a") +
                                                 tcpLine(3, "00000000000000000000000001000000:0016", any6 + ":0000", "0A") +
                                                 tcpLine(4, "0000000000000000FFFF00000100007F:0050",
                                                         "0000000000000000FFFF00000100007F:9C40", "01")));
    // Without the IPv4 table the IPv6 one still counts.
    EXPECT_EQ(describe(FSysInfoNetstat::getTcpServiceList()),
              (std::vector<std::string>{"2 0.0.0.0:3389 0.0.0.0:0", "2 127.0.0.1:80 0.0.0.0:0",
                                        "2 192.168.1.2:443 0.0.0.0:0", "2 0.0.0.0:22 0.0.0.0:0"}));
    ASSERT_TRUE(root.write("/proc/net/tcp", std::string(kTitle) + tcpLine(0, "0100007F:1F90", "00000000:0000", "0A")));
    const std::vector<std::string> both = describe(FSysInfoNetstat::getTcpServiceList());
    ASSERT_EQ(both.size(), 5u);
    EXPECT_EQ(both[0], "2 127.0.0.1:8080 0.0.0.0:0") << "the IPv4 table first";
    // The table of getTcpTable is the IPv4 one alone.
    FSysInfoNetstatData* table = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(FSysInfoNetstat::getTcpTable(table, count));
    delete[] table;
    EXPECT_EQ(count, 2u);
}

TEST(TcpTable, AListenerOnLoopbackIsFound)
{
    Testing::ScopedEnv root(FSysRoot::EnvironmentVariable, nullptr);
    FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string expected = "2 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " 0.0.0.0:0";
    const std::vector<std::string> found = describe(FSysInfoNetstat::getTcpServiceList());
    fd.reset();
    EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end()) << expected;
    const std::vector<std::string> after = describe(FSysInfoNetstat::getTcpServiceList());
    EXPECT_EQ(std::find(after.begin(), after.end(), expected), after.end()) << "gone once closed";
}

// ---------------------------------------------------------------------------
// Network adapters

namespace {

// An ifaddrs chain made by the case.
struct Records {
    std::vector<std::unique_ptr<ifaddrs>> records;
    std::vector<std::unique_ptr<sockaddr_storage>> addresses;
    std::deque<std::string> names;  // the records point into it

    sockaddr* v4(const char* text)
    {
        auto storage = std::make_unique<sockaddr_storage>();
        auto* in = reinterpret_cast<sockaddr_in*>(storage.get());
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &in->sin_addr);
        addresses.push_back(std::move(storage));
        return reinterpret_cast<sockaddr*>(addresses.back().get());
    }
    sockaddr* link(std::vector<unsigned char> bytes)
    {
        auto storage = std::make_unique<sockaddr_storage>();
        auto* ll = reinterpret_cast<sockaddr_ll*>(storage.get());
        ll->sll_family = AF_PACKET;
        ll->sll_halen = static_cast<unsigned char>(bytes.size());
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), sizeof ll->sll_addr), ll->sll_addr);
        addresses.push_back(std::move(storage));
        return reinterpret_cast<sockaddr*>(addresses.back().get());
    }
    void add(const char* name, sockaddr* address, sockaddr* mask = nullptr)
    {
        auto record = std::make_unique<ifaddrs>();
        names.emplace_back(name);
        record->ifa_name = names.back().data();
        record->ifa_addr = address;
        record->ifa_netmask = mask;
        if (!records.empty()) {
            records.back()->ifa_next = record.get();
        }
        records.push_back(std::move(record));
    }
};

std::vector<std::string> describe(const FSysInfoNetAdapters::EntryList& list)
{
    std::vector<std::string> out;
    for (const FRef<FSysInfoNetAdapters::IPAdapterEntry>& entry : list) {
        out.push_back(narrow(entry->Name()) + " " + narrow(entry->IP()) + "/" + narrow(entry->Mask()) + " " +
                      narrow(entry->MAC()));
    }
    return out;
}

}  // namespace

TEST(NetAdapters, RecordsOfTheWalk)
{
    Records r;
    r.add("eth0", r.v4("10.0.0.5"), r.v4("255.255.255.0"));
    r.add("lo", r.v4("127.0.0.1"), r.v4("255.0.0.0"));
    r.add("lo", r.v4("127.0.0.2"), r.v4("255.0.0.0"));
    r.add("none", nullptr);
    r.add("nomask", r.v4("10.9.9.9"));
    r.add("eth0", r.link({0x02, 0x00, 0x0a, 0xbc, 0xde, 0xf0}));
    r.add("tun0", r.v4("10.8.0.1"), r.v4("255.255.255.255"));
    r.add("tun0", r.link({}));
    r.add("short", r.v4("10.7.0.1"), r.v4("255.255.0.0"));
    r.add("short", r.link({0xab, 0x01}));
    r.add("bare", r.v4("10.6.0.1"), r.v4("255.255.255.0"));
    FSysInfoNetAdapters::EntryList list;
    FSysInfoNetAdapters::appendAdapters(r.records.front().get(), list);
    EXPECT_EQ(describe(list), (std::vector<std::string>{
                                  "eth0 10.0.0.5/255.255.255.0 02:00:0a:bc:de:f0",  // link record after the address
                                  "lo 127.0.0.2/255.0.0.0 ",
                                  "tun0 10.8.0.1/255.255.255.255 00:00:00:00:00:00",
                                  "short 10.7.0.1/255.255.0.0 ab:01:00:00:00:00",
                                  "bare 10.6.0.1/255.255.255.0 ",
                              }));
}

namespace {

// The entries, and what ip shows, as seen from a thread inside the namespace.
struct NamespaceView {
    bool entered = false;
    unsigned int result = 1;
    std::vector<std::string> entries;
    std::vector<std::string> shown;
};

NamespaceView lookInside(const Testing::NetNamespace& ns)
{
    NamespaceView view;
    std::thread inside([&] {
        view.entered = ns.enter();
        if (!view.entered) {
            return;
        }
        FSysInfoNetAdapters::EntryList list;
        view.result = FSysInfoNetAdapters::getNetworkIPAdapters(list);
        view.entries = describe(list);
        // ip's view from the same namespace: a child inherits the thread's.
        std::map<std::string, std::string> macs;
        std::istringstream links(commandOutput("ip -o link"));
        const std::regex linkLine(R"(^\d+: ([^:@]+)[:@].* link/\S+ ([0-9a-f:]{17}) .*)");
        for (std::string line; std::getline(links, line);) {
            std::smatch m;
            if (std::regex_match(line, m, linkLine)) {
                macs[m[1]] = m[2];
            }
        }
        std::istringstream addresses(commandOutput("ip -o -4 addr"));
        const std::regex addressLine(R"(^\d+: (\S+)\s+inet (\d+\.\d+\.\d+\.\d+)/(\d+) .*)");
        for (std::string line; std::getline(addresses, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, addressLine) || m[2] == "127.0.0.1") {
                continue;
            }
            const int bits = std::stoi(m[3]);
            const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
            in_addr in{htonl(mask)};
            view.shown.push_back(std::string(m[1]) + " " + std::string(m[2]) + "/" + ::inet_ntoa(in) + " " +
                                 macs[m[1]]);
        }
    });
    inside.join();
    return view;
}

}  // namespace

TEST(NetAdapters, ADummyInterfaceWithTwoAddressesInANamespace)
{
    if (!Testing::NetNamespace::available()) {
        GTEST_SKIP() << "no network namespace can be made here (unshare -n fails), so no interface of our own";
    }
    Testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip("link set lo up"), 0);
    const NamespaceView alone = lookInside(ns);
    ASSERT_TRUE(alone.entered);
    EXPECT_EQ(alone.result, 0u);
    EXPECT_TRUE(alone.entries.empty()) << "loopback alone: 127.0.0.1 is passed over, ::1 is IPv6";
    EXPECT_TRUE(alone.shown.empty());

    // A kernel without the dummy driver still has bridges, equally
    // Ethernet-like with an address of our choosing.
    if (ns.ip("link add kmo0 type dummy") != 0) {
        std::printf("no dummy interfaces in this kernel: a bridge stands in\n");
        ASSERT_EQ(ns.ip("link add kmo0 type bridge"), 0);
    }
    ASSERT_EQ(ns.ip("link set kmo0 address 02:00:00:00:00:0a"), 0);
    ASSERT_EQ(ns.ip("addr add 10.11.12.13/24 dev kmo0"), 0);
    ASSERT_EQ(ns.ip("addr add 172.20.1.2/16 dev kmo0"), 0);
    ASSERT_EQ(ns.ip("-6 addr add fd00::5/64 dev kmo0"), 0);
    const NamespaceView view = lookInside(ns);
    ASSERT_TRUE(view.entered);
    EXPECT_EQ(view.result, 0u);
    EXPECT_EQ(view.entries, (std::vector<std::string>{"kmo0 10.11.12.13/255.255.255.0 02:00:00:00:00:0a",
                                                      "kmo0 172.20.1.2/255.255.0.0 02:00:00:00:00:0a"}));
    EXPECT_EQ(view.entries, view.shown);
}

// ---------------------------------------------------------------------------
// System identity

namespace {

void forgetIdentity()
{
    FSysInfoSystem::m_data.strHostName = FGStr<wchar_t>();
    FSysInfoSystem::m_data.strComputerName = FGStr<wchar_t>();
    FSysInfoSystem::m_data.strDomain = FGStr<wchar_t>();
    FSysInfoSystem::m_data.strUserName = FGStr<wchar_t>();
    FSysInfoSystem::m_data.uMajorVersion = 0;
}

}  // namespace

TEST(SystemIdentity, ComputerNameAndDomainOfTheHostName)
{
    ProbeFiles root;
    struct Case {
        const char* host;
        const char* name;
        const char* domain;
    } cases[] = {
        {"a.b.c", "a", "b.c"}, {"a.", "a", ""}, {".a", ".a", "local"}, {"plain", "plain", "local"},
        {"w.x\n", "w", "x"},
    };
    for (const Case& c : cases) {
        forgetIdentity();
        ASSERT_TRUE(root.write("/proc/sys/kernel/hostname", c.host));
        FGStr<wchar_t> name(L"old"), domain(L"old"), user(L"old"), fqdn(L"old");
        EXPECT_EQ(FSysInfoSystem::getComputerInfo(name, domain, user), 0) << c.host;
        EXPECT_EQ(FSysInfoSystem::getComputerFQDN(fqdn), 0) << c.host;
        EXPECT_EQ(narrow(fqdn), std::string(c.host).substr(0, std::string(c.host).find('\n'))) << c.host;
        EXPECT_EQ(narrow(name), c.name) << c.host;
        EXPECT_EQ(narrow(domain), c.domain) << c.host;
        const char* login = ::getlogin();
        EXPECT_EQ(narrow(user), login != nullptr ? login : "") << c.host;
    }
    // Cached: a changed host name is seen only by a new process.
    forgetIdentity();
    ASSERT_TRUE(root.write("/proc/sys/kernel/hostname", "first.example.org\n"));
    FGStr<wchar_t> name, domain, user, fqdn(L"replaced");
    FSysInfoSystem::getComputerInfo(name, domain, user);
    ASSERT_TRUE(root.write("/proc/sys/kernel/hostname", "second.example.net\n"));
    FSysInfoSystem::getComputerInfo(name, domain, user);
    FSysInfoSystem::getComputerFQDN(fqdn);
    EXPECT_EQ(narrow(name), "first");
    EXPECT_EQ(narrow(domain), "example.org");
    EXPECT_EQ(narrow(fqdn), "first.example.org");

    // Without the kernel's file the host name is gethostname's.
    forgetIdentity();
    root.remove("/proc/sys/kernel/hostname");
    FSysInfoSystem::getComputerFQDN(fqdn);
    char own[256] = {};
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    EXPECT_EQ(narrow(fqdn), own);
    EXPECT_EQ(narrow(getHostname()), own);
    forgetIdentity();
}

TEST(SystemIdentity, ReleaseNumbersAndTheAppendedTexts)
{
    forgetIdentity();
    std::string release = commandOutput("uname -r");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(release, m, std::regex(R"(^(\d+)\.(\d+)(?:\.(\d+))?)"))) << release;
    const std::string numbers = std::string(m[1]) + "." + std::string(m[2]) + "." +
                                (m[3].matched ? std::string(m[3]) : std::string("0"));
    int major = -1, minor = -1, patch = -1;
    getOSVersionNumbers(major, minor, patch);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), numbers);

    FGStr<wchar_t> name(L"replaced"), full(L"Full:"), version(L"v");
    EXPECT_EQ(FSysInfoSystem::getOSInfo(name, full, version), 0);
    EXPECT_EQ(narrow(name), "Linux ");
    EXPECT_EQ(narrow(version), "v" + numbers);
    EXPECT_EQ(narrow(full), "Full:Linux v" + numbers);
    EXPECT_EQ(FSysInfoSystem::m_data.uMajorVersion, static_cast<uint32_t>(major));
    EXPECT_EQ(narrow(FSysInfoSystem::getOSFullName()), "Linux " + numbers);
    // Cached numbers are used as they are.
    FSysInfoSystem::m_data.uMajorVersion = 10;
    FSysInfoSystem::m_data.uMinorVersion = 15;
    FSysInfoSystem::m_data.uPatchNumber = 7;
    EXPECT_EQ(narrow(FSysInfoSystem::getOSFullName()), "Linux 10.15.7");
    forgetIdentity();
}

// ---------------------------------------------------------------------------
// Memory, processor load, disk

TEST(SystemLoad, MemoryFromMeminfoInBytes)
{
    ProbeFiles root;
    ASSERT_TRUE(root.write("/proc/meminfo", "MemTotal:       16318428 kB\n"
                                            "MemFree:         1204392 kB\n"
                                            "MemAvailable:    9876543 kB\n"
                                            "SwapCached:          512 kB\n"
                                            "SwapTotal:       2097148 kB\n"
                                            "SwapFree:        2000000 kB"));
    uint64_t swapTotal = 1, swapFree = 1, total = 1, free = 1;
    EXPECT_EQ(FSysInfoSystem::getMemoryInfo(swapTotal, swapFree, total, free), 0);
    EXPECT_EQ(swapTotal, 2097148ull * 1024);
    EXPECT_EQ(swapFree, 2000000ull * 1024);
    EXPECT_EQ(total, 16318428ull * 1024);
    EXPECT_EQ(free, 1204392ull * 1024);
    unsigned long long figures[4] = {};
    EXPECT_EQ(FSysInfoSystem::getMemoryInfo(figures[0], figures[1], figures[2], figures[3]), 0);
    EXPECT_EQ(figures[0], swapTotal);
    EXPECT_EQ(figures[3], free);

    ASSERT_TRUE(root.write("/proc/meminfo", "MemTotal: 4 kB\nSwapFree:\nMemFreeX: 9 kB\n"));
    EXPECT_EQ(FSysInfoSystem::getMemoryInfo(swapTotal, swapFree, total, free), 0);
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(swapTotal, 0u);
    EXPECT_EQ(swapFree, 0u);
    EXPECT_EQ(free, 0u) << "MemFreeX is not MemFree";
    root.remove("/proc/meminfo");
    EXPECT_EQ(FSysInfoSystem::getMemoryInfo(swapTotal, swapFree, total, free), 0);
    EXPECT_EQ(swapTotal + swapFree + total + free, 0u);
}

namespace {

// A stat text: one cpuN line per (busy, idle) pair, split over the fields.
std::string statText(const std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>>& cpus)
{
    std::string text = "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (const auto& [index, ticks] : cpus) {
        const uint64_t busy = ticks.first;
        const uint64_t idle = ticks.second;
        // user nice system idle iowait irq softirq steal guest guest_nice
        text += "cpu" + std::to_string(index) + " " + std::to_string(busy - busy / 2 - busy / 4 - 3) + " " +
                std::to_string(busy / 4) + " " + std::to_string(busy / 2) + " " + std::to_string(idle - idle / 3) +
                " " + std::to_string(idle / 3) + " 1 1 1 500 500\n";
    }
    return text + "intr 123 0 0\nctxt 999\nbtime 1700000000\n";
}

}  // namespace

TEST(SystemLoad, ProcessorLoadOverTheIntervalBetweenCalls)
{
    ProbeFiles root;
    std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> cpus;
    for (int i = 0; i < 8; ++i) {
        cpus.push_back({i, {1000 + 10 * i, 50000 + 7 * i}});
    }
    ASSERT_TRUE(root.write("/proc/stat", statText(cpus)));
    FXSysInfo::getCPUAverageLoad();  // the sample the interval starts from
    // One processor fully busy, seven idle.
    cpus[0].second.first += 400;
    for (int i = 1; i < 8; ++i) {
        cpus[i].second.second += 400;
    }
    ASSERT_TRUE(root.write("/proc/stat", statText(cpus)));
    EXPECT_DOUBLE_EQ(FSysInfoSystem::getCPUAverageLoad(), 12.5);

    // Unchanged counters: no figure at all.
    EXPECT_TRUE(std::isnan(FXSysInfo::getCPUAverageLoad()));

    // A processor gone offline is left out rather than spoiling the rest.
    cpus.erase(cpus.begin() + 5);
    cpus[0].second.first += 100;
    cpus[1].second.first += 100;
    for (size_t i = 2; i < cpus.size(); ++i) {
        cpus[i].second.second += 100;
    }
    ASSERT_TRUE(root.write("/proc/stat", statText(cpus)));
    EXPECT_NEAR(FXSysInfo::getCPUAverageLoad(), 200.0 / 7, 1e-4);

    // An unreadable file gives 0 and keeps the sample: the next interval
    // still starts at it.
    root.remove("/proc/stat");
    EXPECT_EQ(FXSysInfo::getCPUAverageLoad(), 0.0);
    cpus[0].second.first += 30;
    cpus[0].second.second += 10;
    for (size_t i = 1; i < cpus.size(); ++i) {
        cpus[i].second.second += 40;
    }
    ASSERT_TRUE(root.write("/proc/stat", statText(cpus)));
    EXPECT_NEAR(FXSysInfo::getCPUAverageLoad(), 75.0 / 7, 1e-4);
    ASSERT_TRUE(root.write("/proc/stat", "cpu  1 2 3 4\nintr 0\n"));
    EXPECT_EQ(FXSysInfo::getCPUAverageLoad(), 0.0) << "no cpuN line";
}

TEST(SystemLoad, StatLinesAndWrappingCounters)
{
    const std::string text = "cpu 9 9 9 9\ncpu3 1 2 3 4 5 6 7 8 9 10\ncpu10 7\ncpux 1 1\ncpu\n";
    std::vector<FXSysInfo::CpuTicks> cpus;
    ASSERT_TRUE(FXSysInfo::parseCpuStat(text.data(), text.size(), cpus));
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].index, 3u);
    EXPECT_EQ(cpus[0].busy, 1u + 2 + 3 + 6 + 7 + 8);
    EXPECT_EQ(cpus[0].idle, 4u + 5);
    EXPECT_EQ(cpus[1].index, 10u);
    EXPECT_EQ(cpus[1].busy, 7u);
    EXPECT_EQ(cpus[1].idle, 0u);
    // First sample: since boot.
    EXPECT_DOUBLE_EQ(FXSysInfo::loadBetween(nullptr, {{0, 1, 3}}), 25.0);
    // A counter that wrapped still gives its step.
    const std::vector<FXSysInfo::CpuTicks> before{{0, UINT64_MAX - 9, 100}};
    const std::vector<FXSysInfo::CpuTicks> after{{0, 10, 120}};
    EXPECT_DOUBLE_EQ(FXSysInfo::loadBetween(&before, after), 50.0);
    // No processor in both samples: no figure.
    EXPECT_TRUE(std::isnan(FXSysInfo::loadBetween(&before, {{1, 5, 5}})));
}

TEST(SystemLoad, DiskSpaceOfTheRootsFileSystemAsDfShowsIt)
{
    ProbeFiles root;
    struct Seen {
        bool own = false;
        std::string why;
        unsigned int result = 1;
        uint64_t total = 0, free = 0;
        std::string df;
    } seen;
    // On a file system of its own nobody else writes to, both readings
    // agree to the byte; elsewhere the shared disk moves between them.
    std::thread reader([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
            seen.why = std::strerror(errno);
        } else {
            seen.own = true;
            Testing::writeFile(root.path() + "/filler", std::string(1 << 20, 'x'));
        }
        seen.result = FSysInfoSystem::getSystemDiskSpace(seen.total, seen.free);
        seen.df = commandOutput("df -B1 --output=size,avail " + root.path() + " | tail -n 1");
        if (seen.own) {
            ::umount2(root.path().c_str(), MNT_DETACH);
        }
    });
    reader.join();
    EXPECT_EQ(seen.result, 0u);
    unsigned long long size = 0, avail = 0;
    ASSERT_EQ(std::sscanf(seen.df.c_str(), "%llu %llu", &size, &avail), 2) << seen.df;
    EXPECT_EQ(seen.total, size);
    if (seen.own) {
        EXPECT_EQ(seen.free, avail);
        EXPECT_EQ(seen.total, 8u << 20);
        EXPECT_LE(seen.free, (7u << 20) + (64u << 10));
    } else {
        std::printf("no private file system (%s): the free space is compared within 1 %%\n", seen.why.c_str());
        EXPECT_NEAR(static_cast<double>(seen.free), static_cast<double>(avail), static_cast<double>(size) / 100);
    }
    // No such folder: nothing known.
    Testing::ScopedEnv missing(FSysRoot::EnvironmentVariable, (root.path() + "/none").c_str());
    EXPECT_EQ(FXSysInfo::getSystemDiskSpaceInfo(seen.total, seen.free), FXSysInfo::ErrorNoInfo);
    EXPECT_EQ(seen.total + seen.free, 0u);
    unsigned long long total = 1, free = 1;
    EXPECT_EQ(FSysInfoSystem::getSystemDiskSpace(total, free), FXSysInfo::ErrorNoInfo);
    EXPECT_EQ(total + free, 0u);
}
