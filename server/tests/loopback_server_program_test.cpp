// kmo_loopback_server as the program's tests and scripts/run start it: a
// meeting on it works (the first joiner moderates, channel data and fast
// packages reach the others, update groups are flushed at them, a killed
// member leaves after the linger time and the others hear it); bad
// arguments and files that cannot serve end it with 2 and a reason (bad
// arguments with the usage too), --help prints the usage and ends it with 0,
// a held session's profile changes come from standard input, and SIGTERM
// ends it with 0. One stopped member or a flood of silent connections holds
// up nobody else, even at four times its descriptor limit.

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "FUniqueFd.h"
#include "PeerProcess.h"
#include "ScriptedParticipant.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <string>
#include <vector>

using namespace FSpace::Testing;

namespace {

TEST(LoopbackServerProgram, BadArgumentsAndSlotFilesEndItWithTwoAndAReason)
{
    TempDir dir{"kmo-server-args"};
    // Files that cannot serve, read neither without end nor at all: a device
    // that never ends, a folder, a pipe nobody writes (whose open would wait
    // for a writer), and a file past the bound.
    const std::string folder = dir.file("folder");
    const std::string pipe = dir.file("pipe");
    const std::string large = dir.file("large.txt");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(large, ""));
    ASSERT_EQ(truncate(large.c_str(), (16 << 20) + 1), 0);
    struct Case {
        std::vector<std::string> arguments;
        // Written to a file of its own for "--slots=SLOTS" and "--service-commands=FILE".
        std::string slotFile;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"--port=5"}, "", "unknown option --port"},
        {{"stray"}, "", "\"stray\": expected --option=value"},
        {{"--session=abc"}, "", "\"abc\" is no session number"},
        {{"--session="}, "", "\"\" is no session number"},
        {{"--session=9999"}, "", "\"9999\" is no session number"},
        {{"--session=1000000000"}, "", "\"1000000000\" is no session number"},
        {{"--session=99999999999999999999"}, "", "is no session number"},
        {{"--session=-12345"}, "", "is no session number"},
        {{"--session=12345", "--session=12346"}, "", "--session given twice"},
        {{"--password=x"}, "", "--password, --slots and --first-joiner need --session"},
        {{"--first-joiner=moderator"}, "", "--password, --slots and --first-joiner need --session"},
        {{"--session=12345", "--first-joiner=owner"}, "", "\"owner\" is neither moderator nor participant"},
        {{"--address=127.0.0"}, "", "--address: \"127.0.0\" is no IPv4 address"},
        {{"--address=localhost"}, "", "\"localhost\" is no IPv4 address"},
        {{"--linger-ms=-1"}, "", "--linger-ms: \"-1\" is no time"},
        {{"--linger-ms=soon"}, "", "\"soon\" is no time"},
        {{"--max-queue-bytes=100"}, "", "--max-queue-bytes: \"100\" is not a number from 65536"},
        {{"--writer-threads=0"}, "", "--writer-threads: \"0\" is not a number from 1 to 64"},
        {{"--verbose"}, "", "unknown option --verbose"},
        {{"-v"}, "", "unknown option -v"},
        {{"--session=12345", "--slots="}, "", "--slots: no file"},
        {{"--session=12345", "--slots=" + dir.file("absent.txt")}, "", "absent.txt: cannot be read"},
        {{"--session=12345", "--slots=/dev/zero"}, "", "/dev/zero is not a regular file"},
        {{"--session=12345", "--slots=" + folder}, "", "folder is not a regular file"},
        {{"--session=12345", "--slots=" + pipe}, "", "pipe is not a regular file"},
        {{"--session=12345", "--slots=" + large}, "", "large.txt is larger than 16 MiB"},
        {{"--session=12345", "--slots=SLOTS"}, "0 float X 1.5\n", ".txt:1: unknown type \"float\""},
        {{"--session=12345", "--slots=SLOTS"}, "# c\n\n0 bool X yes\n", ".txt:3: a bool is true or false"},
        {{"--session=12345", "--slots=SLOTS"}, "0 int X 2147483648\n", "an int is a 32-bit decimal number"},
        {{"--session=12345", "--slots=SLOTS"}, "0 xml X plain\n", "an xml value begins with '<'"},
        {{"--session=12345", "--slots=SLOTS"}, "0 bool\n", "expected CLIENT TYPE NAME VALUE"},
        {{"--session=12345", "--slots=SLOTS"}, "x bool X true\n", "expected CLIENT TYPE NAME VALUE"},
        {{"--refuse-join=0"}, "", "\"0\" is no error code"},
        {{"--refuse-join=100"}, "", "\"100\" is no error code"},
        {{"--refuse-join=x"}, "", "\"x\" is no error code"},
        {{"--switch-off=flush-notices,slots"}, "", "\"slots\" is none of channel-relay, flush-notices, fast-relay"},
        {{"--switch-off="}, "", "--switch-off: \"\" is none of"},
        {{"--service-admin=xyz"}, "", "--service-admin: \"xyz\" is no GUID"},
        {{"--service-admin="}, "", "--service-admin: \"\" is no GUID"},
        {{"--service-admin", "--service-admin"}, "", "--service-admin given twice"},
        {{"--http-status=99"}, "", "--http-status: \"99\" is no status"},
        {{"--http-status=600"}, "", "\"600\" is no status"},
        {{"--account=ann"}, "", "--account: expected NAME:PASSWORD"},
        {{"--account=:pw"}, "", "--account: expected NAME:PASSWORD"},
        {{"--account=ann:a", "--account=ann:b"}, "", "--account: ann given twice"},
        {{"--update-url=ftp://127.0.0.1/u"}, "", "--update-url: \"ftp://127.0.0.1/u\" is no http:// or https://"},
        {{"--update-url=http://a b"}, "", "is no http:// or https:// address"},
        {{"--service-commands=FILE"}, "connect x\n", "--service-commands needs --service-admin"},
        {{"--service-admin", "--service-commands="}, "", "--service-commands: no file"},
        {{"--service-admin", "--service-commands=" + dir.file("absent.txt")}, "", "absent.txt: cannot be read"},
        {{"--service-admin", "--service-commands=/dev/zero"}, "", "/dev/zero is not a regular file"},
        {{"--service-admin", "--service-commands=" + folder}, "", "folder is not a regular file"},
        {{"--service-admin", "--service-commands=" + pipe}, "", "pipe is not a regular file"},
        {{"--service-admin", "--service-commands=" + large}, "", "large.txt is larger than 64 KiB"},
        {{"--service-admin", "--service-commands=FILE"}, "# c\nconnect shutdown\nreboot\n",
         ".txt:3: expected connect COMMAND [PARAMETERS], wol MAC or update URL"},
        {{"--service-admin", "--service-commands=FILE"}, "connect\n", ".txt:1: expected connect COMMAND"},
        {{"--service-admin", "--service-commands=FILE"}, "# none\n\n", ".txt holds no command"},
        {{"--service-admin", "--service-commands=FILE"}, std::string(70000, '#'), ".txt is larger than 64 KiB"},
    };
    // All at once: each start is mostly the loading of the sanitized libraries.
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<std::string> argv{KMO_LOOPBACK_SERVER};
        for (std::string argument : c.arguments) {
            for (const std::string option : {"--slots=SLOTS", "--service-commands=FILE"}) {
                if (argument == option) {
                    const std::string file = dir.file("file" + std::to_string(i) + ".txt");
                    ASSERT_TRUE(writeFile(file, c.slotFile));
                    argument = option.substr(0, option.find('=') + 1) + file;
                }
            }
            argv.push_back(argument);
        }
        servers.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(servers.back()->start(argv, true, dir.file("stderr" + std::to_string(i) + ".txt")));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.arguments.front() + " / " + c.slotFile);
        EXPECT_EQ(servers[i]->wait(120000), 2);
        const std::string error = readFile(dir.file("stderr" + std::to_string(i) + ".txt"));
        EXPECT_NE(error.find("kmo_loopback_server: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A file's fault is the file's, not the command line's.
        const bool fileFault = (c.slotFile.size() > 0 && c.reason.find("needs --service-admin") == std::string::npos) ||
                               c.reason.find("cannot be read") != std::string::npos ||
                               c.reason.find("regular file") != std::string::npos ||
                               c.reason.find("larger than") != std::string::npos;
        EXPECT_EQ(error.find("usage: kmo_loopback_server"), fileFault ? std::string::npos : error.find('\n') + 1)
            << error;
        std::string line;
        EXPECT_FALSE(servers[i]->readLine(line, 100)) << line;
    }
}

TEST(LoopbackServerProgram, HelpPrintsTheUsageAndEndsWithZero)
{
    TempDir dir{"kmo-server-help"};
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ChildProcess server;
        ASSERT_TRUE(server.start({KMO_LOOPBACK_SERVER, option, "--session=bad"}, true, dir.file("stderr.txt")));
        std::string line, seen;
        while (server.readLine(line, 60000)) {
            seen += line + "\n";
        }
        EXPECT_EQ(server.wait(60000), 0);
        EXPECT_EQ(seen.rfind("usage: kmo_loopback_server [--address=ADDRESS]", 0), 0u) << seen;
        EXPECT_NE(seen.find("--linger-ms=MS"), std::string::npos) << seen;
        EXPECT_NE(seen.find("--switch-off=PART"), std::string::npos) << seen;
        // The bounds against slow and hostile peers, each with its default.
        for (const char* bound : {"--stall-ms: a connection", "(default 5000; 0 never)", "--max-queue-bytes:",
                                  "(default 8388608)", "--max-unconfirmed-bytes:", "--key-exchange-ms:",
                                  "--max-pre-key-bytes:", "(default 65536)", "--max-pre-key-connections:",
                                  "(default 256;", "soft descriptor limit is raised", "--max-input-bytes:",
                                  "(default 268435456)", "--max-run:", "--writer-threads:", "(default 2)",
                                  "--reader-threads:", "--layer-threads:", "(default 4)"})
            EXPECT_NE(seen.find(bound), std::string::npos) << bound << "\n" << seen;
        EXPECT_EQ(readFile(dir.file("stderr.txt")), "");
    }
}

// Reads the server's lines (up to 60 s) until one begins with prefix.
bool lineStarting(ChildProcess& server, const std::string& prefix, std::string& line, std::string& seen)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (!server.readLine(line, 1000))
            continue;
        seen += line + "\n";
        if (line.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

TEST(LoopbackServerProgram, HoldsALargeSessionNumberTakesProfileChangesAndEndsOnSigterm)
{
    TempDir dir{"kmo-server-run"};
    const std::string commands = dir.file("commands");
    ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(dir.file("profile.txt"), "0 bool SETTING_BOOL_SETTING_MAINBAR_CHAT_CLIENT true\n"
                                                   "0 xml SETTINGXML <SessionXmlInfo></SessionXmlInfo>\n"));
    ASSERT_TRUE(writeFile(dir.file("change.txt"), "0 bool SETTING_BOOL_SETTING_MAINBAR_CHAT_CLIENT false\n"
                                                  "3 text NOTE caf\xc3\xa9 au lait\n"));
    ChildProcess server;
    // Its standard input is the FIFO the case writes its commands to.
    ASSERT_TRUE(server.start({"sh", "-c", "exec \"$0\" --session=123456789 --password=pw \"--slots=$1\" <\"$2\"",
                              KMO_LOOPBACK_SERVER, dir.file("profile.txt"), commands},
                             true, dir.file("stderr.txt")));
    FSpace::FUniqueFd input(open(commands.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(input.get(), 0);
    std::string line, seen;
    ASSERT_TRUE(lineStarting(server, "ready ", line, seen)) << seen << readFile(dir.file("stderr.txt"));
    EXPECT_NE(line.find(" session=123456789"), std::string::npos) << line;
    EXPECT_NE(seen.find("signer 30"), std::string::npos) << seen;
    EXPECT_NE(seen.find("iv "), std::string::npos) << seen;

    const std::string script = "slots " + dir.file("change.txt") + "\nslots " + dir.file("absent.txt") +
                               "\nslots /dev/zero\nprofile x\nslots " + dir.file("profile.txt") + "\n";
    ASSERT_EQ(write(input.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ASSERT_TRUE(lineStarting(server, "slots applied=", line, seen)) << seen;
    EXPECT_EQ(line, "slots applied=2");
    ASSERT_TRUE(lineStarting(server, "error ", line, seen)) << seen;
    EXPECT_NE(line.find("absent.txt: cannot be read"), std::string::npos) << line;
    ASSERT_TRUE(lineStarting(server, "error ", line, seen)) << seen;
    EXPECT_EQ(line, "error /dev/zero is not a regular file");
    ASSERT_TRUE(lineStarting(server, "error ", line, seen)) << seen;
    EXPECT_EQ(line, "error unknown command: profile x");
    ASSERT_TRUE(lineStarting(server, "slots applied=", line, seen)) << seen;
    EXPECT_EQ(line, "slots applied=2");
    // The end of its input changes nothing: it ends on SIGTERM alone.
    input.reset();
    EXPECT_TRUE(server.running());
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(60000), 0) << readFile(dir.file("stderr.txt"));
}

// One HTTP GET to the address and port; the whole answer up to the close.
std::string httpGet(const std::string& address, unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        const std::string request = "GET /probe HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

// The service side's scripts and pushes come from standard input, each
// acknowledged; an HTTP request on the link's port gets the chosen status.
TEST(LoopbackServerProgram, ServiceAdminTakesScriptsAndAnswersHttpOnTheLinkPort)
{
    TempDir dir{"kmo-server-admin"};
    const std::string commands = dir.file("commands");
    ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
    ChildProcess server;
    ASSERT_TRUE(server.start({"sh", "-c", "exec \"$0\" --service-admin={01234567-89ab-cdef-0123-456789abcdef} "
                                          "--http-status=503 <\"$1\"",
                              KMO_LOOPBACK_SERVER, commands},
                             true, dir.file("stderr.txt")));
    FSpace::FUniqueFd input(open(commands.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(input.get(), 0);
    std::string line, seen;
    ASSERT_TRUE(lineStarting(server, "ready ", line, seen)) << seen << readFile(dir.file("stderr.txt"));
    const std::string address = line.substr(line.find("address=") + 8);
    const std::string answer = httpGet(address, 5000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"script RegisterService success pc one", "done script RegisterService success pc one"},
        {"script UpdateServiceState failures 2 5 not yet", "done script UpdateServiceState failures 2 5 not yet"},
        {"script UnregisterService failure -3", "done script UnregisterService failure -3"},
        {"script UpdateServiceRegistration silent", "done script UpdateServiceRegistration silent"},
        {"script RegisterServiceX success", "error expected script REQUEST"},
        {"script RegisterService maybe", "error unknown answer \"maybe\""},
        {"script RegisterService failures x 5", "error failures: expected a count"},
        {"script RegisterService failure", "error failure: expected a 32-bit error code"},
        {"push 0 wol 00:11:22:33:44:55", "error link 0 takes no push"},
        {"push x wol 00:11", "error expected a link number"},
        {"fault 0 sideways", "error fault LINK no-frame|"},
        {"drop 0", "error no link 0"},
        {"states", "done states"},
    };
    for (const auto& [command, reply] : cases) {
        const std::string text = command + "\n";
        ASSERT_EQ(write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(lineStarting(server, reply.substr(0, reply.find(' ')) + " ", line, seen)) << seen;
        EXPECT_EQ(line.rfind(reply, 0), 0u) << command << ": " << line;
    }
    input.reset();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(60000), 0) << readFile(dir.file("stderr.txt"));
}

std::vector<uint8_t> bytesOfHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(LoopbackServerProgram, AMeetingOnItRelaysFlushesAndLetsAKilledMemberGo)
{
    TempDir dir{"kmo-server-meeting"};
    ChildProcess server;
    ASSERT_TRUE(server.start({KMO_LOOPBACK_SERVER, "--session=55555", "--password=pw", "--linger-ms=300"}, true,
                             dir.file("stderr.txt")));
    std::string line, seen;
    ASSERT_TRUE(lineStarting(server, "ready ", line, seen)) << seen << readFile(dir.file("stderr.txt"));
    const std::string address = line.substr(line.find("address=") + 8);
    const auto port = static_cast<unsigned short>(std::stoi(line.substr(line.find("port=") + 5)));
    std::vector<uint8_t> signer, iv;
    std::istringstream lines(seen);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("signer ", 0) == 0)
            signer = bytesOfHex(l.substr(7));
        if (l.rfind("iv ", 0) == 0)
            iv.assign(l.begin() + 3, l.end());
    }
    ScriptedParticipant alice, bob, carol;
    for (auto [person, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}, std::pair{&carol, "carol"}}) {
        ASSERT_TRUE(person->connect(address, port, signer, iv)) << name;
        ASSERT_GT(person->join(55555, "pw", name), 0) << name;
        ASSERT_TRUE(lineStarting(server, "joined ", line, seen)) << seen;
        EXPECT_NE(line.find(std::string("name=") + name), std::string::npos) << line;
    }
    // Alice, the first, moderates: her record tells the others.
    ASSERT_TRUE(bob.waitFor([&] {
        for (const auto& record : bob.recordsOf("SessionInfo"))
            if (record.header.find("<bIsMaster>true</bIsMaster>") != std::string::npos)
                return true;
        return false;
    }));

    ASSERT_TRUE(alice.sendData(0, 3, "chat line"));
    ASSERT_TRUE(alice.sendFast(2, "key"));
    const std::string group = "<base><iSession>55555</iSession><iSessionKey>" + std::to_string(alice.sessionKey()) +
                              "</iSessionKey><iClientId>" + std::to_string(alice.clientId()) + "</iClientId></base>";
    ASSERT_TRUE(alice.send("<SessionBeginUpdateSlots>" + group + "<strPrefix>p</strPrefix></SessionBeginUpdateSlots>"));
    ASSERT_TRUE(alice.send("<SessionEndUpdateSlots>" + group + "<strPrefix>p</strPrefix></SessionEndUpdateSlots>"));
    for (ScriptedParticipant* person : {&bob, &carol}) {
        ASSERT_TRUE(person->waitFor([&] {
            const auto data = person->recordsOf("SessionData");
            return !data.empty() && data.back().content == "chat line";
        }));
        ASSERT_TRUE(person->waitFor([&] { return !person->fast().empty() && person->fast()[0].content == "key"; }));
        ASSERT_TRUE(person->waitFor([&] {
            // One notice after the joiner's table, one after Alice's group.
            size_t flushes = 0;
            for (const auto& record : person->recordsOf("SessionNotification"))
                flushes += record.header.find("<code>10</code>") != std::string::npos ? 1 : 0;
            return flushes == 2;
        }));
    }
    ASSERT_TRUE(alice.waitFor([&] { return !alice.recordsOf("SessionSendDataReply").empty(); }));
    EXPECT_TRUE(alice.fast().empty());

    // Bob is gone without a word, as a killed client is.
    bob.drop();
    for (ScriptedParticipant* person : {&alice, &carol}) {
        ASSERT_TRUE(person->waitFor([&] {
            const auto left = person->recordsOf("ClientLeftNotification");
            return left.size() == 1 &&
                   left[0].header.find("<idClient>" + std::to_string(bob.clientId()) + "</idClient>") != std::string::npos;
        }));
    }
    ASSERT_TRUE(lineStarting(server, "left ", line, seen)) << seen;
    EXPECT_NE(line.find(" client=" + std::to_string(bob.clientId())), std::string::npos) << line;
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(60000), 0) << readFile(dir.file("stderr.txt"));
}

// Each --account is a log-in of the server's user manager: its password
// (everything after the first colon) logs in, another does not.
// kmo_loopback_server with the accounts ann ("p:w") and bob ("x") and a
// held session 55556, and one connected participant; the password never
// printed.
struct AccountServer {
    TempDir dir{"kmo-server-account"};
    ChildProcess server;
    std::string address;
    unsigned short port = 0;
    std::vector<uint8_t> signer, iv;

    void start()
    {
        ASSERT_TRUE(server.start({KMO_LOOPBACK_SERVER, "--session=55556", "--account=ann:p:w", "--account=bob:x"},
                                 true, dir.file("stderr.txt")));
        std::string line, seen;
        ASSERT_TRUE(lineStarting(server, "ready ", line, seen)) << seen << readFile(dir.file("stderr.txt"));
        EXPECT_EQ(seen.find("p:w"), std::string::npos) << "a password is never printed: " << seen;
        address = line.substr(line.find("address=") + 8);
        port = static_cast<unsigned short>(std::stoi(line.substr(line.find("port=") + 5)));
        std::istringstream lines(seen);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("signer ", 0) == 0)
                signer = bytesOfHex(l.substr(7));
            if (l.rfind("iv ", 0) == 0)
                iv.assign(l.begin() + 3, l.end());
        }
    }
    // Sends the log-in and answers whether the server took it.
    static bool logIn(ScriptedParticipant& p, const std::string& user, const std::string& password)
    {
        const size_t before = p.recordsOf("LoginUserReply").size();
        if (!p.send("<LoginUser><strUsername>" + user + "</strUsername><strPassword>" + password +
                    "</strPassword><strToken>UserManager</strToken></LoginUser>") ||
            !p.waitFor([&] { return p.recordsOf("LoginUserReply").size() > before; }))
            return false;
        return p.recordsOf("LoginUserReply").back().header.find("<bSuccess>true</bSuccess>") != std::string::npos;
    }
    void stop()
    {
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        EXPECT_EQ(server.wait(60000), 0) << readFile(dir.file("stderr.txt"));
    }
};

TEST(LoopbackServerProgram, AnAccountLogsInWithItsPasswordOnly)
{
    AccountServer accounts;
    ASSERT_NO_FATAL_FAILURE(accounts.start());
    ScriptedParticipant ann;
    ASSERT_TRUE(ann.connect(accounts.address, accounts.port, accounts.signer, accounts.iv));
    ASSERT_GT(ann.join(55556, "", "ann"), 0);
    const struct {
        const char* user;
        const char* password;
        bool accepted;
    } logins[] = {{"ann", "p", false}, {"ann", "p:w", true}, {"bob", "p:w", false}, {"bob", "x", true}};
    for (const auto& login : logins) {
        SCOPED_TRACE(std::string(login.user) + " " + login.password);
        EXPECT_EQ(AccountServer::logIn(ann, login.user, login.password), login.accepted);
    }
    accounts.stop();
}

// With accounts, nobody opens a session or reads and changes plans before a
// log-in, and an account changes only its own plans.
TEST(LoopbackServerProgram, WithAccountsOpeningAndPlanningNeedALogIn)
{
    AccountServer accounts;
    ASSERT_NO_FATAL_FAILURE(accounts.start());
    ScriptedParticipant ann, bob;
    ASSERT_TRUE(ann.connect(accounts.address, accounts.port, accounts.signer, accounts.iv));
    ASSERT_TRUE(bob.connect(accounts.address, accounts.port, accounts.signer, accounts.iv));
    const std::string open = "<SessionOpen><iEncryptionType>1</iEncryptionType></SessionOpen>";
    const auto plan = [](const char* name, const char* deleted) {
        return std::string("<UpdateReservation><reservation><guidReservation>{11111111-2222-3333-4444-"
                           "555555555555}</guidReservation><strReservation>r1</strReservation><bDeleted>") +
               deleted + "</bDeleted><strName>" + name + "</strName></reservation></UpdateReservation>";
    };
    const std::string list = "<GetReservations><bSendOldReservations>true</bSendOldReservations>"
                             "<bSendOtherUsersReservations>true</bSendOtherUsersReservations></GetReservations>";
    // Records of one link come back in order: whatever a request before a
    // log-in gets has arrived once the log-in's reply has.
    const auto listed = [&](ScriptedParticipant& p, const std::string& user, const std::string& password) {
        p.clear();
        EXPECT_TRUE(p.send(list));
        EXPECT_TRUE(AccountServer::logIn(p, user, password));
        std::vector<std::string> names;
        for (const auto& record : p.recordsOf("Reservation")) {
            const size_t at = record.header.find("<strName>") + 9;
            names.push_back(record.header.substr(at, record.header.find("</strName>") - at));
        }
        return names;
    };

    ASSERT_TRUE(ann.send(open));
    ASSERT_TRUE(ann.waitFor([&] { return !ann.recordsOf("SessionOpenReply").empty(); }));
    const std::string refused = ann.recordsOf("SessionOpenReply").back().header;
    EXPECT_NE(refused.find("<iErrorCode>14</iErrorCode>"), std::string::npos) << refused;
    EXPECT_NE(refused.find("login required"), std::string::npos) << refused;
    // Not logged in: planned, nothing kept; listed, nothing.
    ASSERT_TRUE(ann.send(plan("Unowned", "false")));
    EXPECT_TRUE(listed(ann, "ann", "p:w").empty());

    ASSERT_TRUE(ann.send(open));
    ASSERT_TRUE(ann.waitFor([&] { return !ann.recordsOf("SessionOpenReply").empty(); }));
    const std::string opened = ann.recordsOf("SessionOpenReply").back().header;
    EXPECT_NE(opened.find("<bSuccess>true</bSuccess>"), std::string::npos) << opened;
    ASSERT_TRUE(ann.send(plan("Ann's", "false")));
    EXPECT_EQ(listed(ann, "ann", "p:w"), std::vector<std::string>{"Ann's"});

    // Bob sees nothing before his log-in, and his rename and deletion of
    // Ann's plan change nothing.
    EXPECT_TRUE(listed(bob, "bob", "x").empty());
    ASSERT_TRUE(bob.send(plan("Bob's now", "false")));
    ASSERT_TRUE(bob.send(plan("Ann's", "true")));
    EXPECT_EQ(listed(bob, "bob", "x"), std::vector<std::string>{"Ann's"});
    EXPECT_EQ(listed(ann, "ann", "p:w"), std::vector<std::string>{"Ann's"});
    accounts.stop();
}



// What a test of the server's bounds needs of the running program: its
// address, port, signing key and IV from its first lines.
struct RunningServer {
    TempDir dir{"kmo-server-bounds"};
    ChildProcess server;
    std::string address, line, seen;
    unsigned short port = 0;
    std::vector<uint8_t> signer, iv;
    std::string signerHex;

    // before: what runs the server (prlimit and its options), if anything.
    bool start(std::vector<std::string> arguments, std::vector<std::string> before = {})
    {
        arguments.insert(arguments.begin(), KMO_LOOPBACK_SERVER);
        arguments.insert(arguments.begin(), before.begin(), before.end());
        if (!server.start(arguments, true, dir.file("stderr.txt")) || !lineStarting(server, "ready ", line, seen))
            return false;
        address = line.substr(line.find("address=") + 8);
        port = static_cast<unsigned short>(std::stoi(line.substr(line.find("port=") + 5)));
        std::istringstream lines(seen);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("signer ", 0) == 0) {
                signerHex = l.substr(7);
                signer = bytesOfHex(signerHex);
            }
            if (l.rfind("iv ", 0) == 0)
                iv.assign(l.begin() + 3, l.end());
        }
        return !signer.empty() && !iv.empty();
    }
};

// The longest of count echoes in a row, each waited for (up to 30 s).
std::chrono::milliseconds longestEcho(ScriptedParticipant& person, int& nextId, int count)
{
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < count; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        if (!person.echoAnswered(++nextId))
            return std::chrono::hours(1);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
    }
    return longest;
}

// A member whose client stopped (SIGSTOP) while another sends channel data
// to everyone: the steady member's echo goes on (a stall of seconds is the
// fault: the server wrote to the stopped one under the lock every link
// needs), the stopped one is dropped once nothing could be written to it for
// the stall time, the others hear it leave, and resumed it is told its link
// is unknown rather than left a silent ghost of the meeting.
TEST(LoopbackServerProgram, AStoppedMemberHoldsUpNobodyAndIsToldWhenItRunsAgain)
{
    RunningServer s;
    ASSERT_TRUE(s.start({"--session=55557", "--password=pw", "--linger-ms=300", "--stall-ms=1000",
                         "--max-queue-bytes=1048576"}))
        << s.seen << readFile(s.dir.file("stderr.txt"));
    ChildProcess viewer;
    ASSERT_TRUE(viewer.start({KMO_SCRIPTED_PEER, s.address, std::to_string(s.port), s.signerHex,
                              std::string(s.iv.begin(), s.iv.end()), "55557", "pw", "viewer"},
                             true, s.dir.file("viewer.txt")));
    std::string line;
    ASSERT_TRUE(viewer.readLine(line, 60000)) << readFile(s.dir.file("viewer.txt"));
    ASSERT_EQ(line.rfind("joined client=", 0), 0u) << line;
    const int viewerId = std::stoi(line.substr(14));
    ScriptedParticipant alice, bob;
    for (auto [person, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
        ASSERT_TRUE(person->connect(s.address, s.port, s.signer, s.iv)) << name;
        ASSERT_GT(person->join(55557, "pw", name), 0) << name;
    }
    int echoId = 0;
    const auto calm = longestEcho(alice, echoId, 5);

    ASSERT_EQ(kill(viewer.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{viewer.pid()};
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const std::string chunk(65536, 'x');
        while (sending.load() && bob.sendDataAnswered(0, 3, chunk))
            ++sent;
    });
    const auto leftViewer = [&] {
        for (const auto& left : alice.recordsOf("ClientLeftNotification"))
            if (left.header.find("<idClient>" + std::to_string(viewerId) + "</idClient>") != std::string::npos)
                return true;
        return false;
    };
    std::chrono::milliseconds worst{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!leftViewer() && std::chrono::steady_clock::now() < end)
        worst = std::max(worst, longestEcho(alice, echoId, 1));
    worst = std::max(worst, longestEcho(alice, echoId, 5));
    sending.store(false);
    sender.join();
    std::printf("echo with the viewer stopped: longest %lld ms (calm %lld ms), %d chunks sent\n",
                static_cast<long long>(worst.count()), static_cast<long long>(calm.count()), sent.load());
    EXPECT_TRUE(leftViewer());
    EXPECT_GT(sent.load(), 16) << "the sender was held up";
    EXPECT_LT(worst, std::chrono::milliseconds(1000));

    // Running again, its client finds its link refused: "connection lost".
    ASSERT_EQ(kill(viewer.pid(), SIGCONT), 0);
    bool told = false;
    for (int i = 0; i < 60 && !told; ++i)
        told = viewer.readLine(line, 1000) && line == "failure 999";
    EXPECT_TRUE(told) << readFile(s.dir.file("viewer.txt"));
    viewer.stop();
    ASSERT_EQ(kill(s.server.pid(), SIGTERM), 0);
    EXPECT_EQ(s.server.wait(60000), 0) << readFile(s.dir.file("stderr.txt"));
}

// Connections that never send a key exchange hold up neither a member's echo
// nor a newcomer's join, and each is closed after the key-exchange time.
TEST(LoopbackServerProgram, SilentConnectionsAreClosedAndLockNobodyOut)
{
    RunningServer s;
    ASSERT_TRUE(s.start({"--session=55558", "--password=pw", "--key-exchange-ms=500"}))
        << s.seen << readFile(s.dir.file("stderr.txt"));
    ScriptedParticipant alice;
    ASSERT_TRUE(alice.connect(s.address, s.port, s.signer, s.iv));
    ASSERT_GT(alice.join(55558, "pw", "alice"), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    ASSERT_EQ(inet_pton(AF_INET, s.address.c_str(), &to.sin_addr), 1);
    std::vector<FSpace::FUniqueFd> silent;
    for (int i = 0; i < 300; ++i) {
        FSpace::FUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        silent.push_back(std::move(fd));
    }
    int echoId = 0;
    EXPECT_LT(longestEcho(alice, echoId, 10), std::chrono::milliseconds(1000));
    ScriptedParticipant carol;
    ASSERT_TRUE(carol.connect(s.address, s.port, s.signer, s.iv));
    EXPECT_GT(carol.join(55558, "pw", "carol"), 0);
    // Each silent one ends: its read sees the server's close.
    size_t closed = 0;
    for (FSpace::FUniqueFd& fd : silent) {
        timeval wait{30, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        closed += recv(fd.get(), &byte, 1, 0) <= 0 && errno != EAGAIN ? 1 : 0;
        fd.reset();
    }
    EXPECT_EQ(closed, silent.size());
    EXPECT_LT(longestEcho(alice, echoId, 5), std::chrono::milliseconds(1000));
    ASSERT_EQ(kill(s.server.pid(), SIGTERM), 0);
    EXPECT_EQ(s.server.wait(60000), 0) << readFile(s.dir.file("stderr.txt"));
}

// Connections to the server that never send a byte, count of them open at
// once from a thread of their own: each one the server closes is opened
// again at once, as a client that means to hold every one of them does.
class SilentFlood {
public:
    SilentFlood(const std::string& address, unsigned short port, size_t count) : m_count(count)
    {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &m_to.sin_addr);
        m_thread = std::thread([this] { run(); });
    }
    ~SilentFlood() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // Connections the server closed, each opened again.
    size_t reopened() const { return m_reopened.load(); }

private:
    bool open(int poller, std::unordered_set<int>& open)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if ((connect(fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) != 0 && errno != EINPROGRESS) ||
            epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            return false;
        }
        open.insert(fd);
        return true;
    }

    void run()
    {
        const int poller = epoll_create1(EPOLL_CLOEXEC);
        std::unordered_set<int> open;
        epoll_event events[256];
        while (!m_stop.load()) {
            // Those that could not be opened are tried again after a wait.
            while (open.size() < m_count && this->open(poller, open)) {
            }
            const int ready = epoll_wait(poller, events, 256, 20);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                open.erase(fd);
                ++m_reopened;
            }
        }
        for (int fd : open)
            close(fd);
        close(poller);
    }

    const size_t m_count;
    sockaddr_in m_to{};
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_reopened{0};
    std::thread m_thread;
};

// Connections that never send a byte, four times the server's descriptor
// limit and each opened again as soon as the server closes it, lock no
// newcomer out: the server takes every new connection, closes the one
// without a key exchange that waited longest and sent nothing, and a
// newcomer whose key exchange comes at once gets in. The case lowers the
// server's descriptor limit (soft 64, hard 128): it raises the soft limit to
// the hard one and says so. Before, the silent ones held every descriptor
// until their key-exchange time ran out, the listener waited on each failed
// accept, and a newcomer waited behind them in the listen backlog for many
// seconds, for good while they were opened again.
TEST(LoopbackServerProgram, SilentConnectionsAtFourTimesTheDescriptorLimitLockNoNewcomerOut)
{
    constexpr size_t Hard = 128;
    RunningServer s;
    ASSERT_TRUE(s.start({"--session=55559", "--password=pw"}, {"prlimit", "--nofile=64:" + std::to_string(Hard), "--"}))
        << s.seen << readFile(s.dir.file("stderr.txt"));
    const std::string log = readFile(s.dir.file("stderr.txt"));
    EXPECT_NE(log.find("descriptors: soft limit 64 raised to the hard limit 128; connections at most 96, 48 of them "
                       "without a key exchange"),
              std::string::npos)
        << log;
    // A member joined before stays served. Its join is also the server's
    // first key exchange and join: the sanitizers' first check of each type
    // they meet needs descriptors of their own, which there are none of
    // once the limit is reached.
    ScriptedParticipant alice;
    ASSERT_TRUE(alice.connect(s.address, s.port, s.signer, s.iv));
    ASSERT_GT(alice.join(55559, "pw", "alice"), 0);
    SilentFlood flood(s.address, s.port, 4 * Hard);
    // The server is at its bound and closes them as they come.
    ASSERT_TRUE(waitUntil([&] { return flood.reopened() >= 4 * Hard; }, 60000)) << flood.reopened();
    // A second is a deadline for getting in at all: before, it took many
    // seconds or never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    ScriptedParticipant carol;
    const bool linked = carol.connect(s.address, s.port, s.signer, s.iv, left());
    EXPECT_TRUE(linked) << "no link within a second";
    EXPECT_GT(linked ? carol.join(55559, "pw", "carol", left()) : 0, 0) << "not joined within a second";
    const int spare = left();
    const size_t reopened = flood.reopened();
    flood.stop();
    std::printf("%d ms of the second left; %zu silent connections closed and opened again\n", spare,
                reopened);
    int echoId = 0;
    EXPECT_TRUE(carol.echoAnswered(++echoId));
    EXPECT_TRUE(alice.echoAnswered(++echoId));
    ASSERT_EQ(kill(s.server.pid(), SIGTERM), 0);
    EXPECT_EQ(s.server.wait(60000), 0) << readFile(s.dir.file("stderr.txt"));
}

}  // namespace
