// The service's settings file, its log books and its system-log entries.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "CNSLog.h"
#include "FType.h"
#include "LogCapture.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

// Turns the outcome of building a service into text, so a test can compare success and failure the
// same way. Each test writes its settings first, because the constructor is what reads and judges
// them.
struct SettingsFile : ServiceFixture {
    // The constructor's exception text and place; empty when it built.
    std::string constructError(std::unique_ptr<ScriptedService>* made = nullptr)
    {
        // The caller's pointer is touched only on success. A service it already held is destroyed
        // by the move, after the new one has been built, so for a moment both exist.
        try {
            auto service = make();
            if (made != nullptr) {
                *made = std::move(service);
            }
            return std::string();
        } catch (const FException& error) {
            // The place may be null, and adding a null char pointer to a string is undefined,
            // hence the check.
            return std::string(error.what()) + " at " + (error.where() ? error.where() : "");
        }
    }
};

TEST_F(SettingsFile, MissingOrEmptyClientPathIsInvalid)
{
    // No element, an empty element and a self-closing one count alike as a missing path. The false
    // argument matters: with the helper's default the client path is set, as
    // EveryValueReachesItsMember shows.
    for (const char* children : {"", "<KalmoClient></KalmoClient>", "<KalmoClient/>"}) {
        SCOPED_TRACE(children);
        settings(children, false);
        EXPECT_EQ(constructError(), "Configuration invalid at KmoHostService()");
        // The reason reaches the user log book although the constructor throws, so the book is
        // opened before the settings are judged.
        EXPECT_EQ(countLines(userLog(), {"Invalid configuration file", "settings.xml"}), 1u);
        // Each round expects exactly one line in the book; removing the files keeps the last
        // round's line out of the next count.
        for (const std::string& file : logFiles(root, "KmoRSUserLog_")) {
            ::unlink(file.c_str());
        }
    }
}

// The package's server setting: a value that names no server stops the
// service with its reason, rather than leaving it searching for ever.
TEST_F(SettingsFile, UnreadableDirectServerIsInvalidWithItsReason)
{
    // The port rows cover an empty port, a second colon, and the values just outside the range on
    // both sides, 0 and 65536. An empty host and a host with a blank have reasons of their own.
    const struct {
        const char* value;
        const char* reason;
    } rows[] = {
        {"127.0.0.1:", "the port is not a number from 1 to 65535"},
        {"127.0.0.1:5000:1", "the port is not a number from 1 to 65535"},
        {"host:0", "the port is not a number from 1 to 65535"},
        {"host:65536", "the port is not a number from 1 to 65535"},
        {":5000", "no host"},
        {"a b:5000", "the host holds a character that is not a letter, digit, '.', '-' or '_'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        settings(std::string("<DirectConnectionServer>") + row.value + "</DirectConnectionServer>");
        EXPECT_EQ(constructError(), "Configuration invalid at KmoHostService()");
        // The log line has to quote the value as written, so that the faulty element can be found
        // in the file.
        const std::string why = std::string("DirectConnectionServer \"") + row.value + "\": " + row.reason;
        EXPECT_EQ(countLines(userLog(), {"Invalid configuration file", "settings.xml", why}), 1u);
        // As above, one round's line must not be counted in the next.
        for (const std::string& file : logFiles(root, "KmoRSUserLog_")) {
            ::unlink(file.c_str());
        }
    }
    // Accepted forms are a bare host, a host with a port, a bracketed IPv6 address and a full URL
    // with a path.
    for (const char* value : {"127.0.0.1", "127.0.0.1:5000", "[::1]:8080", "http://h:1/x"}) {
        SCOPED_TRACE(value);
        settings(std::string("<DirectConnectionServer>") + value + "</DirectConnectionServer>");
        EXPECT_EQ(constructError(), "");
    }
}

TEST_F(SettingsFile, UntrustedOrNestedSettingsAreInvalid)
{
    // The same text builds a service at the end of the test, so the permission, owner, link and
    // folder rows fail for the way the file is stored and not for its content.
    const std::string good = ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>");
    // Each row puts the file in place by its own function. An ASSERT inside such a function leaves
    // only that function; the loop goes on and the row is still marked as failed.
    struct Case {
        const char* name;
        std::function<void()> write;
    } cases[] = {
        {"group-writable", [&] { ASSERT_TRUE(root.writeSettings(good, 0664)); }},
        {"writable by others", [&] { ASSERT_TRUE(root.writeSettings(good, 0646)); }},
        {"another owner's", [&] { ASSERT_TRUE(root.writeSettings(good, 0644, 65534)); }},
        {"a link", [&] {
             // The target holds valid settings, so only the link in place of the file can be the
             // reason for the refusal.
             const std::string real = root.path() + "/real-settings.xml";
             ASSERT_TRUE(writeFile(real, good));
             ::unlink(root.settingsPath().c_str());
             ASSERT_EQ(::symlink(real.c_str(), root.settingsPath().c_str()), 0);
         }},
        {"a folder writable by others", [&] {
             // The file itself is in order here. With mode 0777 on the folder anybody could
             // replace it, so the folder's mode is judged as well.
             ASSERT_TRUE(root.writeSettings(good));
             ASSERT_EQ(::chmod(root.configFolder().c_str(), 0777), 0);
         }},
        {"nested client", [&] {
             // This file loads, but the path sits one level too deep and is not found. It
             // therefore fails like a missing path.
             ASSERT_TRUE(root.writeSettings(
                 ServiceRoot::settingsText("<Group><KalmoClient>/usr/bin/KalmoDesk</KalmoClient></Group>")));
         }},
        {"not XML", [&] { ASSERT_TRUE(root.writeSettings("KalmoClient=/usr/bin/KalmoDesk")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(root.configFolder().c_str(), 0755);
        c.write();
        // Capturing starts after the file is written, so the log holds only what the constructor
        // reports.
        LogCapture log;
        EXPECT_EQ(constructError(), "Configuration invalid at KmoHostService()");
        // The nested row is the one case where loading succeeds, so it must not log a load
        // failure; the other rows must.
        const bool nested = std::string(c.name) == "nested client";
        EXPECT_EQ(log.contains("KmoHostService: Failed to load settings from file: " + root.settingsPath()), !nested);
    }
    ::chmod(root.configFolder().c_str(), 0755);
    // With the folder mode and content restored the service builds again, so a refusal leaves
    // nothing behind that blocks a later start.
    ASSERT_TRUE(root.writeSettings(good));
    EXPECT_EQ(constructError(), "");
}

TEST_F(SettingsFile, SecondsSettingsKeepTheirDefaultOnTheMarker)
{
    // The leading number is taken as seconds and multiplied by 1000: "15s" gives 15000, while
    // "abc" and " 15" give 0 because neither starts with a digit or sign. "-2222" is the marker
    // for the default of 10000. 3000000 seconds would be 3000000000 milliseconds, above the int
    // limit of 2147483647, so the result stops at INT_MAX, and likewise at INT_MIN below.
    struct Case {
        const char* text;
        int milliseconds;
    } cases[] = {{"abc", 0},          {"-2222", 10000},   {"", 10000},         {"15", 15000},
                 {"15s", 15000},      {"-5", -5000},      {"3000000", INT_MAX}, {"-3000000", INT_MIN},
                 {" 15", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        settings(std::string("<NoConnectionWaitTime>") + c.text + "</NoConnectionWaitTime>");
        std::unique_ptr<ScriptedService> service;
        ASSERT_EQ(constructError(&service), "");
        EXPECT_EQ(service->noConnectionWait(), c.milliseconds);
        // The maximum wait is a separate setting and keeps its 600 seconds whatever the first wait
        // is.
        EXPECT_EQ(service->noConnectionMaxWait(), 600000);
    }
    // Without the element the default applies, the same as for an empty one.
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    EXPECT_EQ(service->noConnectionWait(), 10000);
}

// The two search waits are whole seconds times 1000 as unsigned numbers,
// without the marker: a negative value is a very long wait, not none.
TEST_F(SettingsFile, SearchWaitsAreUnsignedSecondsTimesAThousand)
{
    // The product wraps at 2 to the power of 32: -1 gives 4294967296 - 1000 = 4294966296, and
    // -2222 gives 4294967296 - 2222000 = 4292745296. So "-2222" does not select the default here.
    // Only a missing or empty element does, while "abc" counts as 0.
    const struct {
        const char* text;  // nullptr: no element
        unsigned int milliseconds;
    } cases[] = {{nullptr, 10000u}, {"", 10000u}, {"0", 0u}, {"3", 3000u}, {"-1", 4294966296u},
                 {"-2222", 4292745296u}, {"abc", 0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        std::string children;
        if (c.text != nullptr) {
            // Both elements get the same text, so one row checks both searches.
            children = std::string("<QuickestUpdateServerTimeout>") + c.text + "</QuickestUpdateServerTimeout>" +
                       "<QuickestSessionServerTimeout>" + c.text + "</QuickestSessionServerTimeout>";
        }
        settings(children);
        std::unique_ptr<ScriptedService> service;
        ASSERT_EQ(constructError(&service), "");
        EXPECT_EQ(service->updateServerSearch().waitTime(), c.milliseconds);
        EXPECT_EQ(service->sessionServerSearch().waitTime(), c.milliseconds);
    }
}

// Sets the values away from their defaults first, then reads the defaults from an empty file. A
// setting wired to the wrong member shows up because the numbers differ from each other.
TEST_F(SettingsFile, EveryValueReachesItsMember)
{
    settings("<DirectConnectionServer>one.example</DirectConnectionServer>"
             "<DirectConnectionServer></DirectConnectionServer>"
             "<DirectConnectionServer>two.example:8080</DirectConnectionServer>"
             "<DirectConnectionServerList>http://list.example/a.txt</DirectConnectionServerList>"
             "<DirectConnectionServerList>http://list.example/b.txt</DirectConnectionServerList>"
             "<TimeoutUpdateServiceStateFailed>7</TimeoutUpdateServiceStateFailed>"
             "<UpdateServiceStateFailureRetries>3</UpdateServiceStateFailureRetries>"
             "<PackagerConnectTimeout>9</PackagerConnectTimeout>"
             "<PackagerIdleInterval>2</PackagerIdleInterval>"
             "<QuickestUpdateServerTimeout>4</QuickestUpdateServerTimeout>"
             "<QuickestSessionServerTimeout>6</QuickestSessionServerTimeout>"
             "<NoConnectionMaxWaitTime>60</NoConnectionMaxWaitTime>"
             "<PortmapperCommandPort>6000</PortmapperCommandPort>");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    // The element may be repeated, and the empty one between the two servers is dropped without
    // ending the list.
    ASSERT_EQ(service->directServers().getCount(), 2);
    EXPECT_EQ(narrowBytes(service->directServers()[0]), "one.example");
    EXPECT_EQ(narrowBytes(service->directServers()[1]), "two.example:8080");
    // Each source is followed by a semicolon, the last one too; code that splits this text gets an
    // empty piece at the end.
    EXPECT_EQ(narrowBytes(service->serverListSources()), "http://list.example/a.txt;http://list.example/b.txt;");
    // Units differ: this timeout stays in seconds, 7 for "7", while the connect timeout, idle
    // interval and search waits below are stored in milliseconds.
    EXPECT_EQ(service->registrationTimeout(), 7u);
    EXPECT_EQ(service->retryLimit(), 3u);
    EXPECT_EQ(service->connectTimeout(), 9000);
    EXPECT_EQ(service->idleInterval(), 2000);
    EXPECT_EQ(service->updateSearchWait(), 4000u);
    EXPECT_EQ(service->sessionSearchWait(), 6000u);
    // The wait is held twice, in the service and in the search object it was handed to, and both
    // have to agree.
    EXPECT_EQ(service->updateServerSearch().waitTime(), 4000u);
    EXPECT_EQ(service->sessionServerSearch().waitTime(), 6000u);
    EXPECT_EQ(service->noConnectionMaxWait(), 60000);
    EXPECT_EQ(service->portmapperCommandPort(), 6000u);
    EXPECT_EQ(narrowBytes(service->clientProgramPath()), "/usr/bin/KalmoDesk");
    EXPECT_EQ(narrowBytes(service->ServiceName()), "KalmoRemoteservice");
    // The first direct server is chosen ahead of the server lists.
    EXPECT_EQ(narrowBytes(service->networkProbeHost()), "one.example");

    // An empty set of children brings back the default of each member checked below; nothing
    // carries over from the service built before.
    settings("");
    ASSERT_EQ(constructError(&service), "");
    EXPECT_EQ(service->registrationTimeout(), 30u);
    EXPECT_EQ(service->retryLimit(), 10u);
    EXPECT_EQ(service->connectTimeout(), 5000);
    EXPECT_EQ(service->updateSearchWait(), 10000u);
    EXPECT_EQ(service->portmapperCommandPort(), 5011u);
}

TEST_F(SettingsFile, SessionSearchReportsAreLogged)
{
    // Without this switch the transfer log is off, and the reports would have no book to land in.
    settings("<EnableTransferLog>1</EnableTransferLog>");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    // The loop attaches the service log when it starts.
    service->createTransferLogBook();
    // The test calls the search's report functions itself, so no real search or network is needed.
    // The error number 113 has to appear as an item of its own.
    service->sessionServerSearch().onSearchFailed(&service->sessionServerSearch(), -1, 113, L"Http-Search-Module",
                                                  L"No server found");
    // The item logged is the second number, 0. The status 500 appears only within the message
    // text.
    service->sessionServerSearch().onSearchWarning(&service->sessionServerSearch(), 500, 0, L"src", L"Http-Status 500");
    // The update-server search has no subscriber.
    service->updateServerSearch().onSearchWarning(&service->updateServerSearch(), 404, 0, L"upd", L"Http-Status 404");
    service->updateServerSearch().onSearchFailed(&service->updateServerSearch(), -1, 0, L"upd", L"No server found");
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Server Search Error", "113", "No server found", "Source:",
                                         "Http-Search-Module"}),
              1u);
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Server Search Warning", "0", "Http-Status 500", "Source:",
                                         "src"}),
              1u);
    // Had the second search been logged, its source "upd" would stand as an item in some line, so
    // looking for that one word covers both of its reports.
    for (const auto& line : logLines(transferLog())) {
        for (const std::string& item : line) {
            EXPECT_NE(item, "upd");
        }
    }
}

TEST_F(SettingsFile, StateIntervalsAreRaisedDroppedAndReplaced)
{
    // An interval from 1 to 29 is raised to 30, as 5 is here; 45 stays. Zero drops the key, a
    // negative value is kept as it is, the second "twice" replaces the first, and an entry without
    // a key is ignored.
    settings("<State key=\"five\" interval=\"5\"/><State key=\"zero\" interval=\"0\"/>"
             "<State key=\"big\" interval=\"45\"/><State key=\"negative\" interval=\"-5\"/>"
             "<State key=\"twice\" interval=\"100\"/><State key=\"twice\" interval=\"200\"/>"
             "<State interval=\"60\"/>");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    const FMap<FGStr<wchar_t>, int> intervals = service->stateIntervals();
    std::vector<std::pair<std::string, int>> got;
    for (const auto& pair : intervals) {
        got.emplace_back(narrowBytes(pair.key), pair.value);
    }
    // The order counts too: the keys come out as they stood in the settings, not sorted by name.
    const std::vector<std::pair<std::string, int>> expected{{"five", 30}, {"big", 45}, {"negative", -5}, {"twice", 200}};
    EXPECT_EQ(got, expected);
}

TEST_F(SettingsFile, LogPathUnderTheRootHoldsTheUserLogBook)
{
    settings("<LogPath>/srv/kalmo-logs</LogPath>");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    // The configured absolute path is placed below the test's root, so the test does not touch the
    // real /srv.
    const std::string folder = root.path() + "/srv/kalmo-logs/";
    struct stat st {};
    // Only the last folder of the path is created. With its parent missing nothing is made, and
    // the service still builds.
    ASSERT_EQ(::stat(folder.c_str(), &st), -1) << "the parent /srv does not exist, so the setting is ignored";

    // Once the parent exists, the same settings make the next service create and use the folder.
    ASSERT_EQ(::mkdir((root.path() + "/srv").c_str(), 0755), 0);
    ASSERT_EQ(constructError(&service), "");
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type and keeps the permission bits, including set-id and sticky,
    // so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(narrowBytes(service->logFolder()), folder);
    EXPECT_EQ(ServiceRoot::filesStartingWith(folder, "KmoRSUserLog_").size(), 1u);

    // A relative folder is never used.
    settings("<LogPath>relative-logs</LogPath>");
    ASSERT_EQ(constructError(&service), "");
    // The relative setting is passed over in favour of the default log folder; it is not an error.
    EXPECT_EQ(narrowBytes(service->logFolder()), root.logFolder());
}

TEST_F(SettingsFile, OldLogFilesOfTheFolderAreRemoved)
{
    // The limit is one day, 86400 seconds. The old file is 86401 seconds old and goes; the recent
    // one, at 86000, stays. notes.log is older than both and stays as well, so age alone does not
    // decide.
    const std::string old = root.logFolder() + "KmoRSUserLog_old.txt";
    const std::string kept = root.logFolder() + "notes.log";
    const std::string recent = root.logFolder() + "recent.txt";
    for (const std::string& file : {old, kept, recent}) {
        ASSERT_TRUE(writeFile(file, "x"));
    }
    const std::string link = root.logFolder() + "link.txt";
    ASSERT_EQ(::symlink(old.c_str(), link.c_str()), 0);
    // Ages are counted back from the platform's test clock and not from the system time.
    const int64_t now = platform.testClock().utcSeconds();
    for (const auto& [file, age] : std::vector<std::pair<std::string, int64_t>>{{old, 86401}, {kept, 90000}, {recent, 86000}}) {
        // Access and modification time are set alike, so the result does not hang on which of the
        // two is read.
        timespec times[2] = {{now - age, 0}, {now - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    EXPECT_NE(::access(old.c_str(), F_OK), 0);
    EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
    EXPECT_EQ(::access(recent.c_str(), F_OK), 0);
    struct stat st {};
    // The link's target has just been removed, so access or stat would fail on it; lstat asks
    // about the link itself.
    EXPECT_EQ(::lstat(link.c_str(), &st), 0) << "a link is left alone";
}

TEST_F(SettingsFile, TransferLogSwitches)
{
    // "EnableTransferLog" accepts "On" and "1" but not "yes". The user's switch accepts "true" in
    // either case and numbers other than 0, such as 2 and -1. The last row shows that an
    // unrecognised "yes" does not turn the log off: the user's switch still decides.
    struct Case {
        const char* enable;       // "EnableTransferLog", null for none
        const char* userSwitch;   // "TransferLogEnabled", null for none
        bool on;
    } cases[] = {
        {"On", nullptr, true},     {"1", nullptr, true},   {"yes", nullptr, false}, {nullptr, "2", true},
        {nullptr, "TRUE", true},   {nullptr, "-1", true},  {nullptr, "0", false},   {nullptr, "no", false},
        {nullptr, nullptr, false}, {"yes", "true", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enable ? c.enable : "-") + "/" + (c.userSwitch ? c.userSwitch : "-"));
        // The preferences belong to the platform and outlive each service, so a switch from the
        // row before would otherwise still apply.
        platform.preferences().clearData(L"TransferLogEnabled");
        if (c.userSwitch != nullptr) {
            platform.preferences().setData(L"TransferLogEnabled", widenBytes(c.userSwitch));
        }
        settings(c.enable ? std::string("<EnableTransferLog>") + c.enable + "</EnableTransferLog>" : std::string());
        std::unique_ptr<ScriptedService> service;
        ASSERT_EQ(constructError(&service), "");
        EXPECT_EQ(service->transferLogOn(), c.on);
    }
}

TEST_F(SettingsFile, InstallationStampForcesTheTransferLogForEightHours)
{
    const int64_t now = platform.testClock().utcSeconds();
    // Eight hours are 28800 seconds, and that age still counts; at 28801 the stamp has expired and
    // is removed. A stamp 60 seconds in the future forces nothing and is removed too.
    struct Case {
        int64_t age;
        bool on;
        bool kept;
    } cases[] = {{3600, true, true}, {28800, true, true}, {28801, false, false}, {9 * 3600, false, false},
                 {-60, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        // The user's switch is set to off, so only the stamp can turn the log on.
        platform.preferences().setData(L"TransferLogEnabled", L"0");
        const unsigned long long stamp = static_cast<unsigned long long>(now - c.age);
        platform.preferences().setData(L"InstallationTimestamp", stamp);
        settings("");
        std::unique_ptr<ScriptedService> service;
        ASSERT_EQ(constructError(&service), "");
        EXPECT_EQ(service->transferLogOn(), c.on);
        unsigned long long left = 0;
        // getData returns 0 when the value exists, which makes this a test for the stamp's
        // presence.
        EXPECT_EQ(platform.preferences().getData(L"InstallationTimestamp", left) == 0, c.kept);
    }
    // With "EnableTransferLog" the stamp is not looked at.
    platform.preferences().setData(L"InstallationTimestamp", static_cast<unsigned long long>(now - 9 * 3600));
    settings("<EnableTransferLog>1</EnableTransferLog>");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    unsigned long long left = 0;
    // The stamp is nine hours old and would have been removed had it been examined, so finding it
    // still there proves it was left alone.
    EXPECT_EQ(platform.preferences().getData(L"InstallationTimestamp", left), 0u);
}

TEST_F(SettingsFile, ClientTransferLogPublishesTheLogFolder)
{
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    FGStr<wchar_t> published;
    // A result other than 0 means the key is absent: without the setting no folder is published.
    EXPECT_NE(platform.preferences().getData(L"AdminSessionLogPath", published), 0u);
    EXPECT_FALSE(service->clientTransferLogOn());

    settings("<EnableClientTransferLog>true</EnableClientTransferLog>");
    ASSERT_EQ(constructError(&service), "");
    EXPECT_TRUE(service->clientTransferLogOn());
    // Building the service is enough to publish the folder; no start is needed.
    ASSERT_EQ(platform.preferences().getData(L"AdminSessionLogPath", published), 0u);
    EXPECT_EQ(narrowBytes(published), root.logFolder());
}

// Shares the fixture's helpers under a suite name of its own, for tests that look at the books
// rather than at the settings.
struct LogBooks : SettingsFile {};

TEST_F(LogBooks, UserLogBookIsNamedAndBeginsWithVersionAndSystem)
{
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    const auto names = ServiceRoot::filesStartingWith(root.logFolder(), "KmoRSUserLog_");
    ASSERT_EQ(names.size(), 1u);
    // The name carries date, time with milliseconds and the process id. The time uses dashes where
    // colons would be usual, and the dots are escaped so that they match only a dot.
    const std::regex form("KmoRSUserLog_\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.\\d{3}_" +
                          std::to_string(::getpid()) + "\\.txt");
    EXPECT_TRUE(std::regex_match(names[0], form)) << names[0];
    const std::string text = readText(userLog());
    // The note on the time zone has to be the very first line, newline included.
    EXPECT_EQ(text.rfind("---- Alle Zeiten in UTC / all times are UTC ----\n", 0), 0u);
    const auto lines = logLines(userLog());
    ASSERT_GE(lines.size(), 2u);
    // logLines starts with the first record, so the note above is not among the lines. The version
    // is a literal and has to be changed with the program's version.
    EXPECT_EQ(lines[0], (std::vector<std::string>{"RemoteService Version", "3.20.62.2913"}));
    ASSERT_EQ(lines[1].size(), 2u);
    EXPECT_EQ(lines[1][0], "Operating system");
    // regex_match has to cover the whole item, so the kernel release is cut to three numbers,
    // without a suffix such as "-generic".
    EXPECT_TRUE(std::regex_match(lines[1][1], std::regex("Linux \\d+\\.\\d+\\.\\d+"))) << lines[1][1];
}

TEST_F(LogBooks, PlainLogGoesToTheTransferLogWhileOnElseTheUserLog)
{
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    // CNSLog is not given a service; where its line goes depends on the books that are attached at
    // that moment.
    CNSLog("plain line while off");
    EXPECT_EQ(countLines(userLog(), {"plain line while off"}), 1u);

    // The first service has to be gone before the second is built. Otherwise constructError would
    // destroy it only after the new one had been constructed.
    service.reset();
    settings("<EnableTransferLog>1</EnableTransferLog>");
    ASSERT_EQ(constructError(&service), "");
    // The switch alone does not open the book; the assertion below makes sure a file exists before
    // its lines are counted.
    service->createTransferLogBook();
    ASSERT_FALSE(transferLog().empty());
    CNSLog("plain line while on");
    EXPECT_EQ(countLines(transferLog(), {"plain line while on"}), 1u);
    // The line goes to one book, not to both.
    EXPECT_EQ(countLines(userLog(), {"plain line while on"}), 0u);
}

// Losing both books must not stop the service: it has to build, start and connect, with null books
// and a log line for each failure.
TEST_F(LogBooks, UnopenableFolderLeavesARunningServiceWithoutLogBooks)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    // The log folder becomes a plain file: nothing can be opened inside it.
    ASSERT_EQ(::rmdir(root.logFolder().c_str()), 0);
    ASSERT_TRUE(writeFile(root.path() + "/var/log/com.kalmo.remote", "not a folder"));
    LogCapture log;
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    EXPECT_TRUE(log.contains("KmoHostService: Failed to create User LogBook."));
    EXPECT_TRUE(service->userLogBook().isNull());

    // Gives the service a server to connect to, so the loop can run without a real search.
    service->find = [] { return std::string("server.example"); };
    EXPECT_EQ(service->onServiceStart(), 0);
    // The transfer book is created by the running loop, not by the constructor. Waiting for
    // connections makes sure that attempt is over before its traces are checked.
    ASSERT_TRUE(service->waitForConnections(2));
    EXPECT_TRUE(log.contains("KmoHostService: Failed to create FLogBookFile"));
    EXPECT_TRUE(service->transferLogBook().isNull());
}

TEST_F(LogBooks, SysLogEntryJoinsTheItemsWithSpaces)
{
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    FLogRecord three;
    three << "Registration" << "failed:" << 17;
    service->addSysLog(FSysLogBase::Error, three);
    // An empty record must add no entry, which is why exactly one is expected below.
    service->addSysLog(FSysLogBase::Success, FLogRecord());
    const auto entries = platform.recordingSysLog().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, FSysLogBase::Error);
    EXPECT_EQ(entries[0].eventId, 0u);
    // The blanks between the items are entries of their own, so three items become five, and the
    // number 17 arrives as text.
    EXPECT_EQ(entries[0].lines, (std::vector<std::string>{"Registration", " ", "failed:", " ", "17"}));
    // The same call also writes the record to the user log book, there as plain items without the
    // blanks.
    EXPECT_EQ(countLines(userLog(), {"Registration", "failed:", "17"}), 1u);
}

}  // namespace

namespace {

TEST_F(SettingsFile, NetworkProbeHostIsTheFirstHostTheServiceContacts)
{
    // The host is taken out of the URL without scheme, user, port or path, and an IPv6 address
    // loses its brackets. A direct server comes before any list, and among several lists the first
    // counts.
    struct Case {
        const char* children;
        const char* host;
    } cases[] = {
        {"<DirectConnectionServer>https://user@one.example:443/path</DirectConnectionServer>"
         "<DirectConnectionServerList>http://list.example/a.txt</DirectConnectionServerList>",
         "one.example"},
        {"<DirectConnectionServer>[::1]:8080</DirectConnectionServer>", "::1"},
        {"<DirectConnectionServerList>http://list.example:81/a.txt</DirectConnectionServerList>"
         "<DirectConnectionServerList>http://other.example/b.txt</DirectConnectionServerList>",
         "list.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        settings(c.children);
        std::unique_ptr<ScriptedService> service;
        ASSERT_EQ(constructError(&service), "");
        EXPECT_EQ(narrowBytes(service->networkProbeHost()), c.host);
    }
    // With neither a direct server nor a list, the update host template is used and %num% becomes
    // 1, giving up1.example. The variable is set before the service is built.
    ScopedEnv updateHosts("KMO_UPDATE_HOST_TEMPLATE", "https://up%num%.example/list");
    settings("");
    std::unique_ptr<ScriptedService> service;
    ASSERT_EQ(constructError(&service), "");
    EXPECT_EQ(narrowBytes(service->networkProbeHost()), "up1.example");
}

// Pins the built-in times in milliseconds and the rules for overriding them by text.
TEST(ServiceTiming, ShippedValuesAndTheEnvironmentForm)
{
    const KmoServiceTiming shipped;
    EXPECT_EQ(shipped.networkBudget, 120000u);
    EXPECT_EQ(shipped.networkSpacing, 3000u);
    EXPECT_EQ(shipped.closePause, 1000u);
    EXPECT_EQ(shipped.pauseTick, 30000u);
    EXPECT_EQ(shipped.delayedShutdown, 2000u);
    EXPECT_EQ(shipped.watchdog, 360000u);
    EXPECT_EQ(shipped.agentWait, 30000u);

    // Each entry is judged on its own: an unknown name is skipped and a bad value keeps that
    // field's default, while the entries around it still apply. The rejected 86400001 is one more
    // than the milliseconds of a day.
    const KmoServiceTiming parsed = KmoServiceTiming::parse(
        "watchdog=2000,network=9,unknown=5,pause_tick=abc,close_pause=,delayed_shutdown=86400001,network_spacing=0,"
        "agent_wait=250");
    EXPECT_EQ(parsed.watchdog, 2000u);
    EXPECT_EQ(parsed.networkBudget, 9u);
    EXPECT_EQ(parsed.pauseTick, 30000u) << "not a number";
    EXPECT_EQ(parsed.closePause, 1000u) << "no value";
    EXPECT_EQ(parsed.delayedShutdown, 2000u) << "beyond the bound";
    // Zero is a valid value and does not mean "use the default".
    EXPECT_EQ(parsed.networkSpacing, 0u);
    EXPECT_EQ(parsed.agentWait, 250u);

    // An overlong text is dropped as a whole: even the valid watchdog=1 at its start has no
    // effect, and the default of 360000 remains.
    const KmoServiceTiming tooLong = KmoServiceTiming::parse("watchdog=1," + std::string(2000, 'x'));
    EXPECT_EQ(tooLong.watchdog, 360000u);
}

}  // namespace
