#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "FSysInfoNet.h"
#include "FSysInfoPaths.h"
#include "FSysInfoSystem.h"
#include "FSysVersionInfo.h"
#include "FTypeResource.h"
#include "FTypeTime.h"
#include "FXSysInfo.h"

using namespace FSpace;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

std::string narrow(const FGStr<wchar_t>& text) { return FGStr<char>(text.c_str()).c_str(); }
std::string narrow(const wchar_t* text) { return FGStr<char>(text).c_str(); }

// Sets or unsets environment variables for one scope.
class EnvScope {
public:
    void set(const char* name, const char* value)
    {
        remember(name);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvScope()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    void remember(const char* name)
    {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

class SysInfoPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kmo-sysinfo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        FSysInfoPaths::setUserLogDirW(nullptr);
    }
    void TearDown() override
    {
        FSysInfoPaths::setUserLogDirW(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    EnvScope env;
};

}  // namespace

// ---------------------------------------------------------------------------
// Paths

TEST_F(SysInfoPaths, HomeFolderAndDefaultLogFolder)
{
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {home, home + "/"},
        {home + "/", home + "/"},
        {std::string(), "./"},
        {std::nullopt, "./"},
    };
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (const auto& c : cases) {
        env.set("HOME", c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(narrow(FSysInfoPaths::getHomeFolderW()), c.expected);
        const FMStr<wchar_t> built = FSysInfoPaths::getHomeFolder();
        EXPECT_EQ(narrow(built.c_str()), c.expected);
        EXPECT_EQ(narrow(FSysInfoPaths::getUserLogDirW()), c.expected + "KmLogs/");
        const std::string logs = c.expected + "KmLogs";
        struct stat st;
        EXPECT_EQ(stat(logs.c_str(), &st), 0) << "the default folder is created: " << logs;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    std::filesystem::current_path(cwd);
}

TEST_F(SysInfoPaths, SetUserLogDirStoresWithSeparatorAndCreatesASharedStickyFolder)
{
    const std::string logDir = dir + "/var-log-x";
    FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>(logDir.c_str()).c_str());
    EXPECT_EQ(narrow(FSysInfoPaths::getUserLogDirW()), logDir + "/");
    struct stat st;
    ASSERT_EQ(stat(logDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // An existing folder keeps its mode; a trailing separator is not doubled.
    const std::string existing = dir + "/existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>((existing + "/").c_str()).c_str());
    EXPECT_EQ(narrow(FSysInfoPaths::getUserLogDirW()), existing + "/");
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    env.set("HOME", dir.c_str());
    FSysInfoPaths::setUserLogDirW(L"");
    EXPECT_EQ(narrow(FSysInfoPaths::getUserLogDirW()), dir + "/KmLogs/");
}

TEST_F(SysInfoPaths, NewLogFileNameIsFolderPrefixTimeSuffix)
{
    env.set("HOME", dir.c_str());
    const std::string before = FTime(true).toCStringEx().c_str();
    const std::string name = narrow(FSysInfoPaths::getNewLogFileNameW("logbook.", ".txt"));
    const std::string after = FTime(true).toCStringEx().c_str();
    const std::string folder = dir + "/KmLogs/logbook.";
    ASSERT_EQ(name.compare(0, folder.size(), folder), 0) << name;
    std::string stamp = name.substr(folder.size());
    EXPECT_THAT(stamp, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.txt"));
    stamp = stamp.substr(0, 23);
    stamp[13] = ':';
    stamp[16] = ':';
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);

    FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>(dir.c_str()).c_str());
    const std::string custom = narrow(FSysInfoPaths::getNewLogFileNameW("EncodedVideo-1-", ".h264"));
    EXPECT_THAT(custom, MatchesRegex(dir + "/EncodedVideo-1-[-0-9T.]{23}\\.h264"));
}

TEST_F(SysInfoPaths, MakeDirectoryAndExists)
{
    const std::string one = dir + "/one";
    EXPECT_EQ(TFSysFile<wchar_t>::makeDirectory(FGStr<wchar_t>(one.c_str()).c_str()), 0);
    EXPECT_TRUE(TFSysFile<wchar_t>::exists(FGStr<wchar_t>(one.c_str()).c_str()));
    EXPECT_EQ(TFSysFile<wchar_t>::makeDirectory(FGStr<wchar_t>(one.c_str()).c_str()), -1) << "exists already";
    EXPECT_EQ(TFSysFile<wchar_t>::makeDirectory(FGStr<wchar_t>((dir + "/a/b").c_str()).c_str()), -1)
        << "no parents are made";
    EXPECT_EQ(TFSysFile<wchar_t>::makeDirectory(nullptr), -1);
    EXPECT_EQ(TFSysFile<wchar_t>::makeDirectory(L""), -1);
    std::ofstream(dir + "/file") << "x";
    EXPECT_TRUE(TFSysFile<wchar_t>::exists(FGStr<wchar_t>((dir + "/file").c_str()).c_str()));
    EXPECT_FALSE(TFSysFile<wchar_t>::exists(FGStr<wchar_t>((dir + "/none").c_str()).c_str()));
    EXPECT_FALSE(TFSysFile<wchar_t>::exists(nullptr));
    EXPECT_FALSE(TFSysFile<wchar_t>::exists(L""));
}

TEST_F(SysInfoPaths, IsDirectory)
{
    std::ofstream(dir + "/file") << "x";
    ::symlink(dir.c_str(), (dir + "/link").c_str());
    EXPECT_TRUE(TFSysFile<wchar_t>::isDirectory(FGStr<wchar_t>(dir.c_str()).c_str()));
    EXPECT_TRUE(TFSysFile<wchar_t>::isDirectory(FGStr<wchar_t>((dir + "/link").c_str()).c_str()));
    EXPECT_FALSE(TFSysFile<wchar_t>::isDirectory(FGStr<wchar_t>((dir + "/file").c_str()).c_str()));
    EXPECT_FALSE(TFSysFile<wchar_t>::isDirectory(FGStr<wchar_t>((dir + "/none").c_str()).c_str()));
    EXPECT_FALSE(TFSysFile<wchar_t>::isDirectory(nullptr));
    EXPECT_FALSE(TFSysFile<wchar_t>::isDirectory(L""));
}

TEST(SysInfoSystem, OperatingSystemNameIsLinuxAndTheKernelRelease)
{
    EXPECT_TRUE(FSysInfoSystem::osFullNameOf("6.1.0-18-amd64") == L"Linux 6.1.0");
    EXPECT_TRUE(FSysInfoSystem::osFullNameOf("5.10") == L"Linux 5.10.0");
    EXPECT_TRUE(FSysInfoSystem::osFullNameOf("") == L"Linux 0.0.0");
    EXPECT_TRUE(FSysInfoSystem::osFullNameOf(nullptr) == L"Linux 0.0.0");
    const std::string name = narrow(FSysInfoSystem::getOSFullName());
    EXPECT_THAT(name, MatchesRegex("Linux [0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(AppContext, ArgumentsWithoutTheProgramName)
{
    const char* argv[] = {"/usr/libexec/kalmo/KmoHostService", "unregistermode", "--foreground"};
    const FAppContext context(3, argv);
    ASSERT_EQ(context.ArgCount(), 2);
    EXPECT_TRUE(context.Arg(0) == L"unregistermode");
    EXPECT_TRUE(context.Arg(1) == L"--foreground");
    EXPECT_EQ(FAppContext().ArgCount(), 0);
    EXPECT_TRUE(FAppContext().Arg(0).isEmpty());
    EXPECT_TRUE(FAppContext().Arg(-3).isEmpty());
    const std::string path = narrow(context.Path());
    EXPECT_NE(path.find("sysinfo_test"), std::string::npos) << path;
    EXPECT_EQ(context.ProcessId(), ::getpid());
    EXPECT_TRUE(::pthread_equal(context.Thread(), ::pthread_self()));
    EXPECT_EQ(context.Handle(), 0u);
}

TEST(AppContext, NegativeAndOutOfRangeIndicesAreClamped)
{
    const char* argv[] = {"prog", "a", "b", "c"};
    const FAppContext context(4, argv);
    const std::pair<long, const wchar_t*> cases[] = {
        {0, L"a"}, {2, L"c"}, {-1, L"c"}, {-3, L"a"}, {3 + 5, L"c"}, {-3 - 5, L"a"}, {-2, L"b"}};
    for (const auto& [index, word] : cases) {
        EXPECT_TRUE(context.Arg(index) == word) << index;
    }
    FAppContext copy(FAppContext(2, argv));
    copy = context;
    ASSERT_EQ(copy.ArgCount(), 3);
    EXPECT_TRUE(copy.Arg(1) == L"b");
    EXPECT_TRUE(copy.Path() == context.Path());
}

TEST(SysInfoSystem, TempPathComesFromTheCache)
{
    FGStr<wchar_t> path(L"old");
    EXPECT_EQ(FSysInfoSystem::getTempPath(path), 0);
    EXPECT_TRUE(path.isEmpty());
    FSysInfoSystem::m_data.strTempPath = L"/tmp/cache/";
    EXPECT_EQ(FSysInfoSystem::getTempPath(path), 0);
    EXPECT_TRUE(path == L"/tmp/cache/");
    FSysInfoSystem::m_data.strTempPath = FGStr<wchar_t>();
}

// ---------------------------------------------------------------------------
// Version and uptime

TEST(SysVersionInfo, TextForm)
{
    struct Case {
        Platform::SystemFacts facts;
        const char* expected;
    } cases[] = {
        {{"MacBookPro16,1", 8, 2300, 16384, 10, 15, 0},
         "Linux 10.15 running on MacBookPro16,1  Cores: 8 at 2300 MHz,  RAM: 16384 MB"},
        {{"ThinkPad X1", 4, 2400, 15872, 6, 1, 55}, "Linux 6.1.55 running on ThinkPad X1  Cores: 4 at 2400 MHz,  RAM: 15872 MB"},
        {{"", 1, 0, 0, 0, 0, 0}, "Linux 0.0 running on   Cores: 1 at 0 MHz,  RAM: 0 MB"},
        {{std::string(60, 'm'), 2, 1, 2, 5, 10, 1},
         "Linux 5.10.1 running on mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm  Cores: 2 at 1 MHz,  RAM: 2 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(getSystemVersionInfo(c.facts)), c.expected);
    }
}

TEST(SysVersionInfo, ThisMachine)
{
    const std::string text = narrow(getSystemVersionInfo());
    EXPECT_THAT(text, MatchesRegex("Linux [0-9]+\\.[0-9]+(\\.[0-9]+)? running on .*  Cores: [1-9][0-9]* at [0-9]+ "
                                   "MHz,  RAM: [1-9][0-9]* MB"));
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    int major = 0, minor = 0, patch = 0;
    Platform::parseKernelRelease(u.release, major, minor, patch);
    const std::string start = "Linux " + std::to_string(major) + "." + std::to_string(minor) +
                              (patch > 0 ? "." + std::to_string(patch) : std::string()) + " running on ";
    EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
}

TEST(SysUpTime, AgreesWithTheKernel)
{
    std::ifstream in("/proc/uptime");
    double kernel = 0;
    in >> kernel;
    const double first = FXSysInfo::getSystemUpTime();
    const double second = FXSysInfo::getSystemUpTime();
    EXPECT_GT(first, 0.0);
    EXPECT_LE(first, second);
    // /proc/uptime leaves out suspended time; the boot clock counts it.
    EXPECT_GE(first + 1.0, kernel);
}

// ---------------------------------------------------------------------------
// Proxy settings

namespace {

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                       "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

class SysInfoProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kProxyVariables) {
            env.set(name, nullptr);
        }
    }

    std::string answer(const wchar_t* key)
    {
        FRef<FSysInfoObject> out;
        if (provider.getObject(key, out) != 0) {
            return "<none>";
        }
        EXPECT_EQ(out->ObjectType(), 2);
        EXPECT_EQ(out->Key(), key);
        return out->Value().toCString().c_str();
    }

    EnvScope env;
    FSysInfoNetProxy provider;
};

}  // namespace

TEST(SysInfoProxyData, DefaultRecord)
{
    Sys::Info::Net::ProxyData data;
    EXPECT_STREQ(data.Name().c_str(), "ProxyData");
    ASSERT_EQ(data.MemberCount(), 9u);
    const char* names[] = {"Connection", "HttpProxy",  "HttpsProxy",   "FtpProxy", "SocksProxy",
                           "ByPassUrls", "AutoDetect", "ConfigScript", "Source"};
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_STREQ(data.Member(i).Name().c_str(), names[i]);
        EXPECT_EQ(data.Member(i).Type(), i == 6 ? FTypeBool : FTypeWString) << names[i];
    }
    EXPECT_FALSE(data.AutoDetect.Value());
    EXPECT_TRUE(data.HttpProxy.Value().isEmpty());
    EXPECT_TRUE(data.Source.Value().isEmpty());

    data.HttpProxy = FGStr<wchar_t>(L"h:1");
    Sys::Info::Net::ProxyData copy(data);
    EXPECT_TRUE(copy.HttpProxy.Value() == L"h:1");
}

TEST_F(SysInfoProxy, KeysAndNames)
{
    EXPECT_STREQ(narrow(provider.Key()).c_str(), "system.network.proxy");
    EXPECT_STREQ(narrow(provider.Name()).c_str(), "Network proxy servers");
    FSysInfoKeys keys;
    EXPECT_EQ(provider.getKeys(keys), 0);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : keys) {
        pairs.emplace_back(narrow(pair.key), narrow(pair.value));
    }
    EXPECT_THAT(pairs, ElementsAre(std::pair<std::string, std::string>("system.network.proxy", "Network proxy servers"),
                                   std::pair<std::string, std::string>("system.network.proxy.http", "HTTP proxy server"),
                                   std::pair<std::string, std::string>("system.network.proxy.https", "HTTPS proxy server"),
                                   std::pair<std::string, std::string>("system.network.proxy.ftp", "FTP proxy server"),
                                   std::pair<std::string, std::string>("system.network.proxy.socks", "SOCKS proxy server"),
                                   std::pair<std::string, std::string>("system.network.proxy.source", "Configuration source")));
}

TEST_F(SysInfoProxy, RootKeyAnswersAMapOfSevenDetailKeys)
{
    FRef<FSysInfoObject> out;
    ASSERT_EQ(provider.getObject(L"system.network.proxy", out), 0);
    EXPECT_EQ(out->ObjectType(), 5);
    EXPECT_EQ(out->Key(), FSysInfoNet_Proxy);
    const TFValueBase<FTypeId> value = out->Value();
    EXPECT_EQ(value.Type(), FTypeNone);
    EXPECT_TRUE(value.Name().isEmpty());
    ASSERT_NE(out->Map(), nullptr);
    std::vector<std::string> keys;
    for (const auto& pair : *out->Map()) {
        keys.push_back(narrow(pair.key));
    }
    EXPECT_THAT(keys, ElementsAre("system.network.proxy.http", "system.network.proxy.https", "system.network.proxy.ftp",
                                  "system.network.proxy.socks", "system.network.proxy.source",
                                  "system.network.proxy.autodetect", "system.network.proxy.script"));
}

TEST_F(SysInfoProxy, UnknownKeysLeaveTheOutputAlone)
{
    provider.refreshInfo();
    FRef<FSysInfoObject> out;
    ASSERT_EQ(provider.getObject(FSysInfoNet_Proxy, out), 0);
    FSysInfoObject* before = out.get();
    for (const wchar_t* key : {L"system.network.proxyfoo", L"system.network.proxy.", L"system.network.proxy.httpx",
                               L"SYSTEM.NETWORK.PROXY", L""}) {
        EXPECT_EQ(provider.getObject(key, out), -1) << narrow(key);
        EXPECT_EQ(out.get(), before);
    }
    EXPECT_EQ(provider.getObject(nullptr, out), -1);
    EXPECT_EQ(out.get(), before);
}

TEST_F(SysInfoProxy, NothingSetLeavesTheListEmptyAndTheDetailKeysUnanswered)
{
    env.set("no_proxy", "");
    EXPECT_EQ(provider.refreshInfo(), 0);
    EXPECT_TRUE(provider.Proxies().isEmpty());
    FRef<FSysInfoObject> out;
    for (const wchar_t* key : {FSysInfoNet_Proxy_HTTP, FSysInfoNet_Proxy_HTTPS, FSysInfoNet_Proxy_FTP,
                               FSysInfoNet_Proxy_SOCKS, FSysInfoNet_Proxy_AUTODETECT, FSysInfoNet_Proxy_SCRIPT,
                               FSysInfoNet_Proxy_SOURCE, FSysInfoNet_Proxy_CONFIG}) {
        EXPECT_EQ(provider.getObject(key, out), -1) << narrow(key);
        EXPECT_TRUE(out.isNull());
    }
}

TEST_F(SysInfoProxy, EnvironmentTable)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const char* http;
        const char* https;
        const char* ftp;
        const char* socks;
        const char* bypass;
    } cases[] = {
        {{{"http_proxy", "http://user:secret@proxy.local:3128/"}, {"HTTP_PROXY", "http://upper:1"}},
         "proxy.local:3128", "", "", "", ""},
        {{{"HTTPS_PROXY", "https://secure.local:8443"}}, "", "secure.local:8443", "", "", ""},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "upper.local:1"}}, "", "upper.local:1", "", "", ""},
        {{{"ftp_proxy", "ftp.local:21"}, {"no_proxy", "localhost,.corp"}}, "", "", "ftp.local:21", "", "localhost,.corp"},
        {{{"all_proxy", "socks5://u:p@s.local:1080"}}, "", "", "", "s.local:1080", ""},
        {{{"all_proxy", "SOCKS4a://s4.local:1081"}, {"http_proxy", "[::1]:3128"}}, "[::1]:3128", "", "", "s4.local:1081", ""},
        {{{"all_proxy", "http://not-socks:1"}, {"NO_PROXY", "*.example"}}, "", "", "", "", "*.example"},
    };
    for (const auto& c : cases) {
        EnvScope scope;
        for (const auto& [name, value] : c.variables) {
            scope.set(name, value);
        }
        SCOPED_TRACE(c.variables.front().second);
        EXPECT_EQ(provider.refreshInfo(), 0);
        ASSERT_EQ(provider.Proxies().getCount(), 1);
        EXPECT_EQ(answer(FSysInfoNet_Proxy_HTTP), c.http);
        EXPECT_EQ(answer(FSysInfoNet_Proxy_HTTPS), c.https);
        EXPECT_EQ(answer(FSysInfoNet_Proxy_FTP), c.ftp);
        EXPECT_EQ(answer(FSysInfoNet_Proxy_SOCKS), c.socks);
        EXPECT_EQ(answer(FSysInfoNet_Proxy_SOURCE), "environment");
        EXPECT_EQ(answer(FSysInfoNet_Proxy_SCRIPT), "");
        EXPECT_TRUE(narrow(provider.Proxies()[0]->ByPassUrls.Value()) == c.bypass);
        EXPECT_TRUE(provider.Proxies()[0]->Connection.Value() == L"environment");
        EXPECT_FALSE(provider.Proxies()[0]->AutoDetect.Value());
    }
    EXPECT_EQ(provider.releaseInfo(), 0);
    EXPECT_TRUE(provider.Proxies().isEmpty());
}

TEST_F(SysInfoProxy, ConfigKeyAnswersAllRecordsAsOneArray)
{
    env.set("http_proxy", "http://admin:pw@proxy.local:3128");
    provider.refreshInfo();
    FRef<FSysInfoObject> out;
    ASSERT_EQ(provider.getObject(FSysInfoNet_Proxy_CONFIG, out), 0);
    EXPECT_EQ(out->ObjectType(), 2);
    EXPECT_STREQ(narrow(out->Name()).c_str(), "Network proxy server configurations");
    const TFValueBase<FTypeId> value = out->Value();
    EXPECT_EQ(value.Type(), FTypeStructure | FTypeArray);
    EXPECT_STREQ(value.Name().c_str(), "HttpConfigurations");
    ASSERT_EQ(FValueArrayBase::ArrayItemCount(value), 1u);
    const TFValueBase<FTypeId>* item = FValueArrayBase::ArrayItem(value, 0);
    EXPECT_STREQ(item->Name().c_str(), "environment");
    const auto& record = item->As<Sys::Info::Net::ProxyData>();
    EXPECT_TRUE(record.HttpProxy.Value() == L"proxy.local:3128");
    EXPECT_EQ(narrow(value.toWString()).find("pw"), std::string::npos) << "no credentials anywhere";
}

TEST(SysInfoProxyHostPort, Forms)
{
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"http://proxy:3128", "proxy:3128"},
        {"http://user:pass@proxy:3128/", "proxy:3128"},
        {"user@host:1", "host:1"},
        {"  host:2  ", "host:2"},
        {"socks5h://h:1080", "h:1080"},
        {"http://host:80/path?q#f", "host:80"},
        {"host", "host"},
        {"HTTP://Proxy.Example:8080", "Proxy.Example:8080"},
        {"http://[::1]:3128", "[::1]:3128"},
        // A password's "/", "?", "#" or "@" ends the user information only
        // when encoded; unencoded the value is no URL and gives no proxy,
        // never a piece of the credentials.
        {"http://alice:pa%2Fss@proxy:3128", "proxy:3128"},
        {"http://alice:pa/ss@proxy:3128", ""},
        {"http://alice:pa?ss@proxy:3128", ""},
        {"http://alice:pa#ss@proxy:3128", ""},
        {"http://alice:p@ss@proxy:3128", ""},
        {"socks5h://a:b@c@d:9", ""},
        {"http://proxy:99999", ""},
        {"http://", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(FSysInfoNetProxy::proxyHostPort(c.value)), c.expected) << (c.value ? c.value : "null");
    }
}
