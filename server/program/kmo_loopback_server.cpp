// kmo_loopback_server: the session server of a meeting on this machine or
// its network, which scripts/run starts and the program's tests drive. It
// runs the whole loopback session server (meetings, slots with their flush
// notices, data channels with send credit, the fast-package relay, the
// services), listening at the port the client's TCP transport connects to,
// on a free loopback address (127.0.5.x, held machine-wide while it runs)
// or on the address given. It optionally holds a session open under a
// chosen number whose slot table comes from a file and whose first joiner
// moderates, optionally refuses every join with a chosen error code, and
// prints what it records on standard output, one flushed line each:
//
//   signer <hex>            the DER key its key replies are signed with
//   iv <text>               the packager's initialisation vector
//   ready port=N session=M address=A  listening (M 0 without a held session)
//   joined link=L session=S client=C name=<name>
//   left link=L session=S client=C        the member is no longer in the session
//   link L end=<leave|disconnect|closed>
//   http <request line>     an HTTP request on the link's port (a search's challenge)
//   slots applied=N         a slot file read from standard input was applied
//   service link=L <header> a request of the remote-access service (--service-admin),
//                           its XML with line breaks as "\n"
//   done <command>          a line of standard input that was applied
//   error <text>            a line of standard input that was not applied
//
// Standard input takes "slots <file>": the file's slots become the held
// session's values and reach every member (a profile change). With
// --service-admin it also takes the service's scripts and pushes:
//   script REQUEST success [NAME] | failure CODE [TEXT] | failures N CODE [TEXT] | silent
//   push LINK connect COMMAND [PARAMETERS] | wol MAC | update URL
//   fault LINK no-frame|not-xml|unknown-root|duplicate-children|three-in-one
//   drop LINK [reset]
//   states                  prints each service's state table, one line a value,
//                           "state GUID KEY=VALUE", then "update-error GUID TEXT"
//                           (backslash, CR and LF as "\\", "\r" and "\n")
// where REQUEST is RegisterService, UnregisterService, UpdateServiceRegistration or
// UpdateServiceState and "failures N" answers N failures, then successes. SIGTERM and
// SIGINT end it cleanly with exit code 0; --help prints the usage and exits
// with 0, bad arguments print it and exit with 2, and so does a file named
// on the command line that cannot serve (not a regular file, too large,
// unreadable, or not what it should hold), with the reason. At start it
// raises its soft descriptor limit to the hard one and says both on
// standard error.

#include "LoopbackSessionHost.h"
#include "FComTransporterTcp.h"
#include "FPortLock.h"
#include "FUniqueFd.h"
#include "stringconversion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Server;

namespace {

constexpr int BadUsage = 2;
constexpr const char* Usage =
    "usage: kmo_loopback_server [--address=ADDRESS] [--session=NUMBER [--password=TEXT] [--slots=FILE]\n"
    "                            [--first-joiner=moderator|participant]] [--linger-ms=MS] [--refuse-join=CODE]\n"
    "                            [--switch-off=PART[,PART...]] [--service-admin[=GUID]] [--http-status=STATUS]\n"
    "                            [--account=NAME:PASSWORD ...] [--service-commands=COMMANDS]\n"
    "                            [--update-url=URL] [--stall-ms=MS] [--max-queue-bytes=BYTES]\n"
    "                            [--max-unconfirmed-bytes=BYTES] [--key-exchange-ms=MS]\n"
    "                            [--max-pre-key-bytes=BYTES] [--max-pre-key-connections=COUNT]\n"
    "                            [--max-input-bytes=BYTES] [--max-run=COUNT]\n"
    "                            [--writer-threads=COUNT] [--reader-threads=COUNT] [--layer-threads=COUNT]\n"
    "       kmo_loopback_server --help\n"
    "  Bounds that keep one slow or hostile peer from holding up the others:\n"
    "    --stall-ms: a connection from which nothing could be written for this long is\n"
    "      closed and its link lost (default 5000; 0 never).\n"
    "    --max-queue-bytes: what may wait to be written to one connection; past it the\n"
    "      connection is closed and its link lost (default 8388608).\n"
    "    --max-unconfirmed-bytes: what one link may leave unconfirmed; past it the link is\n"
    "      given up, its member leaves and, coming back, is refused (default 33554432).\n"
    "    --key-exchange-ms: a connection without a key exchange this long is closed\n"
    "      (default 5000; 0 never).\n"
    "    --max-pre-key-bytes: the longest package before a key exchange (default 65536).\n"
    "    --max-pre-key-connections: the connections open at once without a key exchange; past\n"
    "      it the one that waited longest and sent nothing is closed, so that a new connection\n"
    "      is always taken (default 256; at most half of what the descriptor limit leaves).\n"
    "    --max-input-bytes: what all connections together may hold unread (default 268435456).\n"
    "    --max-run: the most empty packages one run command may declare (default 65536).\n"
    "    --writer-threads: the threads that write to every connection (default 2).\n"
    "    --reader-threads: the threads that read every connection (default 2).\n"
    "    --layer-threads: the threads that run every link's session layer (default 4).\n"
    "    However many links there are, the server runs these and six threads of its own.\n"
    "    At start the soft descriptor limit is raised to the hard one; connections take what it\n"
    "    leaves beside 32 descriptors of the server's (at most 16384).\n"
    "  ADDRESS: the IPv4 address to listen on (default: a free loopback address 127.0.5.x);\n"
    "    the address of this machine's network lets clients on other machines join.\n"
    "  NUMBER: 10000 to 999999999, a session held open from the start; its first joiner\n"
    "    moderates unless --first-joiner=participant.\n"
    "  MS: how long a lost link may stay away before it leaves its session (default 30000).\n"
    "  CODE: the join reply's error code, 1 to 99: every join is refused.\n"
    "  URL: an http:// or https:// address: the first join that the number and password let\n"
    "    in is answered \"update required\" (code 6) with it, so that the client fetches its\n"
    "    update there.\n"
    "  PART: channel-relay, flush-notices, fast-relay or moderator-close (a meeting a client\n"
    "    opened ends when its last moderator leaves), switched off to show what a meeting\n"
    "    loses without it (tests).\n"
    "  GUID: every registration of a remote-access service gets it (default: a new one each);\n"
    "    --service-admin answers the service's requests on every link.\n"
    "  COMMANDS: a file of notifications sent to each service after its first state report\n"
    "    answered with success (needs --service-admin): one a line, \"connect COMMAND [PARAMETERS]\",\n"
    "    \"wol MAC\" or \"update URL\"; empty lines and lines starting with # are skipped; a\n"
    "    regular file of at most 64 KiB.\n"
    "  STATUS: 100 to 599, the status an HTTP request on the link's port gets (default 200).\n"
    "  NAME:PASSWORD: a log-in account of the server's user manager (repeatable); the\n"
    "    password is the text after the first \":\". With accounts, opening a session and\n"
    "    planning need a log-in; each account sees and changes only its own plans and\n"
    "    its agent users'.\n"
    "  FILE: one slot a line, \"CLIENT TYPE NAME VALUE\", a regular file of at most 16 MiB;\n"
    "  TYPE bool (true|false), int, text or xml (the rest of the line; sent as XML and a zero byte).\n";

std::mutex g_outLock;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_outLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string utf8Of(const std::wstring& text)
{
    return NSStringFromFWString(FGStr<wchar_t>(text.c_str())).value_or("?");
}

std::wstring wideOfUtf8(const std::string& text)
{
    const FGStr<wchar_t> wide = FWStringFromNSString(text);
    return std::wstring(wide.c_str() != nullptr ? wide.c_str() : L"");
}

// A decimal number in [low, high]; nothing for anything else.
std::optional<long long> numberIn(const std::string& text, long long low, long long high)
{
    if (text.empty() || text.size() > 12 || (text[0] == '-' ? text.size() == 1 : false))
        return std::nullopt;
    long long value = 0;
    const bool negative = text[0] == '-';
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

// What a file named on the command line (or in a "slots" line) holds: a
// regular file of at most maxBytes, read whole; false with the reason. A
// device, a pipe or a folder is refused before anything is read, and a file
// that grows past the bound while it is read is refused too.
bool readBoundedFile(const std::string& path, size_t maxBytes, std::string& text, std::string& why)
{
    // Without waiting for a pipe's writer, and never the terminal's.
    FUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        why = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    const std::string bound = maxBytes >= (1u << 20) ? std::to_string(maxBytes >> 20) + " MiB"
                                                     : std::to_string(maxBytes >> 10) + " KiB";
    if (!S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        why = path + " is larger than " + bound;
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = path + ": cannot be read (" + std::strerror(errno) + ")";
            return false;
        }
        if (got == 0)
            return true;
        if (text.size() + static_cast<size_t>(got) > maxBytes) {
            why = path + " is larger than " + bound;
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

constexpr size_t MaxSlotFileBytes = 16u << 20;
constexpr size_t MaxCommandFileBytes = 64u << 10;

// One slot of a table file: its values, and for an XML value the plain
// bytes the server seals with the session's key.
struct FileSlot {
    LoopbackSessionSlots::Slot slot;
    bool sealed = false;
    std::string plain;
};

// The slots of a table file; false with the reason (file and line).
bool readSlotFile(const std::string& path, std::vector<FileSlot>& slots, std::string& why)
{
    std::string text;
    if (!readBoundedFile(path, MaxSlotFileBytes, text, why))
        return false;
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream fields(line);
        std::string client, type, name;
        fields >> client >> type >> name;
        std::string value;
        std::getline(fields, value);
        if (const size_t start = value.find_first_not_of(" \t"); start != std::string::npos)
            value.erase(0, start);
        else
            value.clear();
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const auto clientId = numberIn(client, 0, 0x7FFFFFFF);
        if (!clientId || name.empty()) {
            why = where + "expected CLIENT TYPE NAME VALUE";
            return false;
        }
        FileSlot entry;
        entry.slot.clientId = static_cast<int>(*clientId);
        entry.slot.name = wideOfUtf8(name);
        if (type == "bool") {
            if (value != "true" && value != "false") {
                why = where + "a bool is true or false";
                return false;
            }
            entry.slot.dataType = LoopbackSessionSlots::Bool;
            entry.slot.boolValue = value == "true";
        } else if (type == "int") {
            const auto parsed = numberIn(value, -0x80000000LL, 0x7FFFFFFF);
            if (!parsed) {
                why = where + "an int is a 32-bit decimal number";
                return false;
            }
            entry.slot.dataType = LoopbackSessionSlots::Int;
            entry.slot.intValue = static_cast<int>(*parsed);
        } else if (type == "text") {
            entry.slot.dataType = LoopbackSessionSlots::Text;
            entry.slot.text = wideOfUtf8(value);
        } else if (type == "xml") {
            if (value.empty() || value[0] != '<') {
                why = where + "an xml value begins with '<'";
                return false;
            }
            entry.slot.dataType = LoopbackSessionSlots::Binary;
            entry.sealed = true;
            entry.plain = value;
            entry.plain.push_back('\0');
        } else {
            why = where + "unknown type \"" + type + "\" (bool, int, text, xml)";
            return false;
        }
        slots.push_back(std::move(entry));
    }
    return true;
}

// Stores the slots as the held session's own values; how many were stored.
size_t applySlots(LoopbackSessionMeetings& meetings, LoopbackSessionSlots& table, int session,
                  std::vector<FileSlot> slots, std::string& why)
{
    size_t stored = 0;
    for (FileSlot& entry : slots) {
        if (entry.sealed) {
            const auto sealed =
                meetings.sealForSession(session, LoopbackSessionMeetings::Bytes(entry.plain.begin(), entry.plain.end()));
            if (sealed.empty()) {
                why = "the session holds no key";
                return stored;
            }
            entry.slot.content.assign(sealed.begin(), sealed.end());
            entry.slot.binaryLength = static_cast<int>(entry.plain.size());
        }
        if (!table.writeForSession(session, entry.slot)) {
            why = "the session's slot table is full";
            return stored;
        }
        ++stored;
    }
    return stored;
}

struct Arguments {
    int session = 0;
    std::wstring password;
    std::string slotFile;
    int refuseJoin = 0;  // 0: joins are answered
    std::string updateUrl;  // empty: no join is told to update
    std::string address;  // empty: a free loopback address
    bool firstJoinerModerates = true;
    bool firstJoinerGiven = false;
    int lingerMs = 30000;
    bool channelRelay = true;
    bool flushNotices = true;
    bool fastRelay = true;
    bool closeWithoutModerator = true;
    bool serviceAdmin = false;
    std::string serviceGuid;  // empty: a new one per registration
    std::string serviceCommandsFile;
    int httpStatus = 200;
    // The link layer's bounds (see the usage).
    long long stallMs = 5000;
    long long maxQueueBytes = 8 << 20;
    long long maxUnconfirmedBytes = 32 << 20;
    long long keyExchangeMs = 5000;
    long long maxPreKeyBytes = 64 << 10;
    long long maxPreKeyConnections = 256;
    long long maxInputBytes = 256 << 20;
    long long maxRun = 65536;
    long long writerThreads = 2;
    long long readerThreads = 2;
    long long layerThreads = 4;
    bool help = false;
    // User name and password of each log-in account.
    std::vector<std::pair<std::wstring, std::wstring>> accounts;
};

// The words of a line; the rest of the line after the first count words,
// its blanks kept, as one more word when there is any.
std::vector<std::string> wordsOf(const std::string& line, size_t count)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (words.size() < count) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return words;
        const size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    at = line.find_first_not_of(' ', at);
    if (at != std::string::npos)
        words.push_back(line.substr(at));
    return words;
}

// A notification to a service: the kind word ("connect", "wol" or "update")
// and the rest of the line ("COMMAND [PARAMETERS]", "MAC" or "URL"); false
// for anything else.
bool notificationOf(const std::string& kind, const std::string& rest, LoopbackServiceAdmin::Notification& out)
{
    using Kind = LoopbackServiceAdmin::Notification::Kind;
    if (rest.empty())
        return false;
    if (kind == "connect") {
        const std::vector<std::string> parts = wordsOf(rest, 1);
        out = {Kind::Connect, wideOfUtf8(parts[0]), wideOfUtf8(parts.size() > 1 ? parts[1] : std::string())};
    } else if (kind == "wol") {
        out = {Kind::Wol, wideOfUtf8(rest), {}};
    } else if (kind == "update") {
        out = {Kind::AutoUpdate, wideOfUtf8(rest), {}};
    } else {
        return false;
    }
    return true;
}

// A command script of --service-commands; false with the reason.
bool readServiceCommands(const std::string& path, std::vector<LoopbackServiceAdmin::Notification>& out,
                         std::string& why)
{
    constexpr size_t MaxCommands = 1000;
    std::string text;
    if (!readBoundedFile(path, MaxCommandFileBytes, text, why))
        return false;
    std::istringstream file(text);
    size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> words = wordsOf(line, 1);
        if (words.empty())
            continue;
        LoopbackServiceAdmin::Notification notification;
        if (!notificationOf(words[0], words.size() > 1 ? words[1] : std::string(), notification)) {
            why = path + ":" + std::to_string(number) + ": expected connect COMMAND [PARAMETERS], wol MAC or update URL";
            return false;
        }
        if (out.size() == MaxCommands) {
            why = path + ": more than 1000 commands";
            return false;
        }
        out.push_back(std::move(notification));
    }
    if (out.empty()) {
        why = path + " holds no command";
        return false;
    }
    return true;
}

bool parse(int argc, char** argv, Arguments& out, std::string& why)
{
    std::set<std::string> seen;
    bool passwordGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            out.help = true;
            return true;
        }
        const size_t equals = argument.find('=');
        const std::string option = argument.substr(0, equals);
        static const std::set<std::string> known = {"--session", "--password", "--slots", "--first-joiner",
                                                     "--refuse-join", "--address", "--linger-ms", "--update-url",
                                                     "--switch-off", "--service-admin", "--http-status", "--account",
                                                     "--service-commands", "--stall-ms", "--max-queue-bytes",
                                                     "--max-unconfirmed-bytes", "--key-exchange-ms",
                                                     "--max-pre-key-bytes", "--max-pre-key-connections",
                                                     "--max-input-bytes", "--max-run",
                                                     "--writer-threads", "--reader-threads", "--layer-threads"};
        struct Bound {
            long long* into;
            long long low, high;
        };
        const std::map<std::string, Bound> bounds = {
            {"--stall-ms", {&out.stallMs, 0, 86400000}},
            {"--max-queue-bytes", {&out.maxQueueBytes, 65536, 1ll << 32}},
            {"--max-unconfirmed-bytes", {&out.maxUnconfirmedBytes, 65536, 1ll << 34}},
            {"--key-exchange-ms", {&out.keyExchangeMs, 0, 86400000}},
            {"--max-pre-key-bytes", {&out.maxPreKeyBytes, 4096, 64 << 20}},
            {"--max-pre-key-connections", {&out.maxPreKeyConnections, 1, 1000000}},
            {"--max-input-bytes", {&out.maxInputBytes, 1 << 20, 1ll << 36}},
            {"--max-run", {&out.maxRun, 2, 10000000}},
            {"--writer-threads", {&out.writerThreads, 1, 64}},
            {"--reader-threads", {&out.readerThreads, 1, 64}},
            {"--layer-threads", {&out.layerThreads, 1, 64}},
        };
        if (argument.size() > 1 && argument[0] == '-' && known.count(option) == 0) {
            why = "unknown option " + option;
            return false;
        }
        if (argument == "--service-admin") {
            if (!seen.insert(option).second) {
                why = option + " given twice";
                return false;
            }
            out.serviceAdmin = true;
            continue;
        }
        // Accounts are repeatable; every other option is given once.
        if (equals == std::string::npos || (option != "--account" && !seen.insert(option).second)) {
            why = equals == std::string::npos ? "\"" + argument + "\": expected --option=value"
                                              : option + " given twice";
            return false;
        }
        const std::string value = argument.substr(equals + 1);
        if (option == "--session") {
            const auto number = numberIn(value, 10000, 999999999);
            if (!number) {
                why = "--session: \"" + value + "\" is no session number (10000 to 999999999)";
                return false;
            }
            out.session = static_cast<int>(*number);
        } else if (option == "--password") {
            out.password = wideOfUtf8(value);
            passwordGiven = true;
        } else if (option == "--slots") {
            if (value.empty()) {
                why = "--slots: no file";
                return false;
            }
            out.slotFile = value;
        } else if (option == "--refuse-join") {
            const auto code = numberIn(value, 1, 99);
            if (!code) {
                why = "--refuse-join: \"" + value + "\" is no error code (1 to 99)";
                return false;
            }
            out.refuseJoin = static_cast<int>(*code);
        } else if (option == "--update-url") {
            // The client fetches from it: a plain address of bounded length.
            const bool web = value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0;
            if (!web || value.size() > 2048 || value.find_first_of(" \t\r\n\"<>") != std::string::npos) {
                why = "--update-url: \"" + value.substr(0, 80) + "\" is no http:// or https:// address";
                return false;
            }
            out.updateUrl = value;
        } else if (option == "--address") {
            in_addr parsed{};
            if (inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
                why = "--address: \"" + value + "\" is no IPv4 address";
                return false;
            }
            out.address = value;
        } else if (option == "--first-joiner") {
            if (value != "moderator" && value != "participant") {
                why = "--first-joiner: \"" + value + "\" is neither moderator nor participant";
                return false;
            }
            out.firstJoinerModerates = value == "moderator";
            out.firstJoinerGiven = true;
        } else if (const auto bound = bounds.find(option); bound != bounds.end()) {
            const auto number = numberIn(value, bound->second.low, bound->second.high);
            if (!number) {
                why = option + ": \"" + value + "\" is not a number from " + std::to_string(bound->second.low) +
                      " to " + std::to_string(bound->second.high);
                return false;
            }
            *bound->second.into = *number;
        } else if (option == "--linger-ms") {
            const auto ms = numberIn(value, 0, 86400000);
            if (!ms) {
                why = "--linger-ms: \"" + value + "\" is no time (0 to 86400000 ms)";
                return false;
            }
            out.lingerMs = static_cast<int>(*ms);
        } else if (option == "--service-admin") {
            try {
                const FGUID guid{FStrToken<char>(value.c_str(), static_cast<long>(value.size()))};
                if (guid.isCleared())
                    throw std::invalid_argument("empty");
            } catch (...) {
                why = "--service-admin: \"" + value + "\" is no GUID";
                return false;
            }
            out.serviceAdmin = true;
            out.serviceGuid = value;
        } else if (option == "--service-commands") {
            if (value.empty()) {
                why = "--service-commands: no file";
                return false;
            }
            out.serviceCommandsFile = value;
        } else if (option == "--http-status") {
            const auto status = numberIn(value, 100, 599);
            if (!status) {
                why = "--http-status: \"" + value + "\" is no status (100 to 599)";
                return false;
            }
            out.httpStatus = static_cast<int>(*status);
        } else if (option == "--account") {
            const size_t colon = value.find(':');
            if (colon == 0 || colon == std::string::npos) {
                why = "--account: expected NAME:PASSWORD";
                return false;
            }
            const std::wstring name = wideOfUtf8(value.substr(0, colon));
            for (const auto& account : out.accounts) {
                if (account.first == name) {
                    why = "--account: " + value.substr(0, colon) + " given twice";
                    return false;
                }
            }
            out.accounts.emplace_back(name, wideOfUtf8(value.substr(colon + 1)));
        } else if (option == "--switch-off") {
            const std::string known = "\" is none of channel-relay, flush-notices, fast-relay, moderator-close";
            if (value.empty() || value.back() == ',') {
                why = "--switch-off: \"" + value + known;
                return false;
            }
            std::istringstream parts(value);
            for (std::string part; std::getline(parts, part, ',');) {
                if (part == "channel-relay")
                    out.channelRelay = false;
                else if (part == "flush-notices")
                    out.flushNotices = false;
                else if (part == "fast-relay")
                    out.fastRelay = false;
                else if (part == "moderator-close")
                    out.closeWithoutModerator = false;
                else {
                    why = "--switch-off: \"" + part + known;
                    return false;
                }
            }
        } else {
            why = "unknown option " + option;
            return false;
        }
    }
    if (!out.serviceCommandsFile.empty() && !out.serviceAdmin) {
        why = "--service-commands needs --service-admin";
        return false;
    }
    if (out.session == 0 && (passwordGiven || !out.slotFile.empty() || out.firstJoinerGiven)) {
        why = "--password, --slots and --first-joiner need --session";
        return false;
    }
    return true;
}

// Prints the HTTP requests not yet printed. Called before each service
// request is printed too, so that a search's challenge shows before the
// link it led to.
void reportHttp(LoopbackSessionServer& server)
{
    static std::mutex lock;
    static size_t seen = 0;
    std::lock_guard<std::mutex> guard(lock);
    const size_t requests = server.httpRequestCount();
    if (requests == seen)
        return;
    const std::vector<std::string> lines = server.httpRequests();
    const size_t fresh = std::min(requests - seen, lines.size());
    for (size_t i = lines.size() - fresh; i < lines.size(); ++i)
        say("http " + lines[i]);
    seen = requests;
}

// Prints joins, leaves and link ends as the server records them.
class Recorder {
public:
    explicit Recorder(LoopbackSessionHost& host) : m_host(host)
    {
        m_host.meetings().keepMemberChanges(true);
        m_thread = std::thread([this] { run(); });
    }
    ~Recorder()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    void run()
    {
        // Ten looks a second: waking on the meetings' changes would wake it
        // for every record a meeting relays.
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_stop) {
            m_wake.wait_for(guard, std::chrono::milliseconds(100), [this] { return m_stop; });
            guard.unlock();
            report();
            guard.lock();
        }
    }

    void report()
    {
        LoopbackSessionMeetings& meetings = m_host.meetings();
        // Only what changed is read: a look at every member of a large
        // meeting for each join would cost the server as much as the join.
        const uint64_t version = meetings.membersVersion();
        std::vector<LoopbackSessionMeetings::MemberChange> changes;
        if (version != m_version && meetings.memberChangesFrom(m_changesSeen, changes)) {
            m_version = version;
            for (const auto& change : changes) {
                const std::pair<int, int> member{change.sessionId, change.clientId};
                if (change.joined) {
                    if (m_joined.emplace(member, change.link).second)
                        say("joined link=" + std::to_string(change.link) + " session=" +
                            std::to_string(change.sessionId) + " client=" + std::to_string(change.clientId) +
                            " name=" + utf8Of(change.username));
                } else if (const auto found = m_joined.find(member); found != m_joined.end()) {
                    say("left link=" + std::to_string(found->second) + " session=" +
                        std::to_string(change.sessionId) + " client=" + std::to_string(change.clientId));
                    m_joined.erase(found);
                }
            }
        } else if (version != m_version) {
            // Fallen behind the changes kept: the sessions as they are now.
            m_version = version;
            std::set<std::pair<int, int>> present;
            for (int id : meetings.sessionIds()) {
                const auto session = meetings.session(id);
                if (!session)
                    continue;
                for (const auto& member : session->members) {
                    if (!member.joined)
                        continue;
                    present.insert({id, member.clientId});
                    if (m_joined.emplace(std::make_pair(id, member.clientId), member.link).second)
                        say("joined link=" + std::to_string(member.link) + " session=" + std::to_string(id) +
                            " client=" + std::to_string(member.clientId) + " name=" + utf8Of(member.username));
                }
            }
            for (auto it = m_joined.begin(); it != m_joined.end();) {
                if (present.count(it->first) == 0) {
                    say("left link=" + std::to_string(it->second) + " session=" + std::to_string(it->first.first) +
                        " client=" + std::to_string(it->first.second));
                    it = m_joined.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& [link, end] : m_host.server().linkEndsFrom(m_endsSeen))
            say("link " + std::to_string(link) + " end=" + end);
        reportHttp(m_host.server());
    }

    LoopbackSessionHost& m_host;
    std::map<std::pair<int, int>, size_t> m_joined;  // (session, client) -> link
    uint64_t m_version = ~uint64_t(0);
    size_t m_changesSeen = 0;
    size_t m_endsSeen = 0;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;  // m_lock
    std::thread m_thread;
};

// "script ..." of standard input; false with the reason.
bool scriptCommand(const std::string& line, LoopbackServiceAdmin& admin, std::string& why)
{
    const std::vector<std::string> words = wordsOf(line, 3);
    LoopbackServiceAdmin::Request request;
    if (words.size() < 3 || !LoopbackServiceAdmin::requestOf(words[1], request)) {
        why = "expected script REQUEST success|failure|failures|silent ...";
        return false;
    }
    LoopbackServiceAdmin::Script script;
    const std::string& kind = words[2];
    const std::string rest = words.size() > 3 ? words[3] : std::string();
    if (kind == "success") {
        script.name = wideOfUtf8(rest);
    } else if (kind == "silent") {
        script.kind = LoopbackServiceAdmin::Script::Kind::Silent;
    } else if (kind == "failure" || kind == "failures") {
        std::vector<std::string> parts = wordsOf(rest, kind == "failures" ? 2 : 1);
        size_t next = 0;
        if (kind == "failures") {
            const auto count = parts.empty() ? std::nullopt : numberIn(parts[0], 1, 1000000);
            if (!count) {
                why = "failures: expected a count (1 to 1000000)";
                return false;
            }
            script.failuresFirst = static_cast<int>(*count);
            next = 1;
        } else {
            script.kind = LoopbackServiceAdmin::Script::Kind::Failure;
        }
        const auto code = parts.size() > next ? numberIn(parts[next], -0x80000000LL, 0x7FFFFFFF) : std::nullopt;
        if (!code) {
            why = kind + ": expected a 32-bit error code";
            return false;
        }
        script.code = static_cast<int>(*code);
        if (parts.size() > next + 1)
            script.text = wideOfUtf8(parts[next + 1]);
    } else {
        why = "unknown answer \"" + kind + "\" (success, failure, failures, silent)";
        return false;
    }
    admin.script(request, script);
    return true;
}

// "push", "fault" and "drop" of standard input; false with the reason.
bool linkCommand(const std::string& line, LoopbackSessionHost& host, std::string& why)
{
    const std::vector<std::string> words = wordsOf(line, 3);
    const auto link = words.size() > 1 ? numberIn(words[1], 0, 1000000) : std::nullopt;
    if (!link) {
        why = "expected a link number";
        return false;
    }
    LoopbackServiceAdmin& admin = host.serviceAdmin();
    const std::string what = words.size() > 2 ? words[2] : std::string();
    const std::string rest = words.size() > 3 ? words[3] : std::string();
    bool pushed = false;
    if (words[0] == "drop") {
        if (!what.empty() && what != "reset") {
            why = "drop LINK [reset]";
            return false;
        }
        if (static_cast<size_t>(*link) >= host.server().linkCount()) {
            why = "no link " + words[1];
            return false;
        }
        host.server().drop(what == "reset", static_cast<size_t>(*link));
        return true;
    }
    if (words[0] == "push") {
        LoopbackServiceAdmin::Notification notification;
        if (!notificationOf(what, rest, notification)) {
            why = "push LINK connect|wol|update ...";
            return false;
        }
        pushed = admin.push(static_cast<size_t>(*link), notification);
    } else {
        static const std::map<std::string, LoopbackServiceAdmin::Fault> faults = {
            {"no-frame", LoopbackServiceAdmin::Fault::NoFrame},
            {"not-xml", LoopbackServiceAdmin::Fault::NotXml},
            {"unknown-root", LoopbackServiceAdmin::Fault::UnknownRoot},
            {"duplicate-children", LoopbackServiceAdmin::Fault::DuplicateChildren},
            {"three-in-one", LoopbackServiceAdmin::Fault::ThreeInOneWrite}};
        const auto fault = faults.find(what);
        if (fault == faults.end()) {
            why = "fault LINK no-frame|not-xml|unknown-root|duplicate-children|three-in-one";
            return false;
        }
        pushed = admin.pushFault(static_cast<size_t>(*link), fault->second);
    }
    if (!pushed) {
        why = "link " + words[1] + " takes no push";
        return false;
    }
    return true;
}

// A text on one line: backslash, CR and LF escaped.
std::string oneLine(const std::wstring& text)
{
    std::string line;
    for (char c : utf8Of(text)) {
        if (c == '\\')
            line += "\\\\";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else
            line.push_back(c);
    }
    return line;
}

// "states" of standard input: every service's table.
void printStates(LoopbackServiceAdmin& admin)
{
    for (const auto& [guid, table] : admin.stateTables()) {
        const std::string service = utf8Of(guid);
        for (const auto& [key, value] : table.values())
            say("state " + service + " " + oneLine(key) + "=" + oneLine(value));
        say("update-error " + service + " " + oneLine(table.updateError()));
    }
}

// One line of standard input.
void command(const std::string& line, LoopbackSessionHost& host, const Arguments& arguments)
{
    if (line.empty())
        return;
    const std::string verb = line.substr(0, line.find(' '));
    if (line == "states") {
        if (!arguments.serviceAdmin) {
            say("error states needs --service-admin");
            return;
        }
        printStates(host.serviceAdmin());
        say("done states");
        return;
    }
    if (verb == "script" || verb == "push" || verb == "fault" || verb == "drop") {
        if (!arguments.serviceAdmin && verb != "drop") {
            say("error " + verb + " needs --service-admin");
            return;
        }
        std::string why;
        const bool done = verb == "script" ? scriptCommand(line, host.serviceAdmin(), why)
                                           : linkCommand(line, host, why);
        say(done ? "done " + line : "error " + why);
        return;
    }
    if (line.rfind("slots ", 0) != 0) {
        say("error unknown command: " + line);
        return;
    }
    if (arguments.session == 0) {
        say("error no session is held");
        return;
    }
    std::vector<FileSlot> read;
    std::string why;
    if (!readSlotFile(line.substr(6), read, why)) {
        say("error " + why);
        return;
    }
    const size_t stored = applySlots(host.meetings(), host.slots(), arguments.session, std::move(read), why);
    if (!why.empty())
        say("error " + why);
    say("slots applied=" + std::to_string(stored));
}

// Raises the soft descriptor limit to the hard one; what it did, for the log.
std::string raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("limits unknown (") + std::strerror(errno) + ")";
    auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    const rlim_t soft = limit.rlim_cur;
    if (soft == limit.rlim_max)
        return "soft and hard limit " + text(soft);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "soft limit " + text(soft) + " kept below the hard limit " + text(limit.rlim_max) + " (" +
               std::strerror(errno) + ")";
    return "soft limit " + text(soft) + " raised to the hard limit " + text(limit.rlim_max);
}

// A request's line: its header on one line.
std::string serviceLine(const LoopbackServiceAdmin::Received& request)
{
    std::string line = "service link=" + std::to_string(request.link) + " ";
    for (char c : request.header) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line.push_back(c);
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    std::string why;
    if (!parse(argc, argv, arguments, why)) {
        std::fprintf(stderr, "kmo_loopback_server: %s\n%s", why.c_str(), Usage);
        return BadUsage;
    }
    if (arguments.help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    std::vector<FileSlot> table;
    if (!arguments.slotFile.empty() && !readSlotFile(arguments.slotFile, table, why)) {
        std::fprintf(stderr, "kmo_loopback_server: %s\n", why.c_str());
        return BadUsage;
    }
    std::vector<LoopbackServiceAdmin::Notification> serviceCommands;
    if (!arguments.serviceCommandsFile.empty() &&
        !readServiceCommands(arguments.serviceCommandsFile, serviceCommands, why)) {
        std::fprintf(stderr, "kmo_loopback_server: %s\n", why.c_str());
        return BadUsage;
    }

    // A usual shell or unit hands down a soft limit far below the hard one:
    // every connection is a descriptor.
    const std::string descriptors = raiseDescriptorLimit();

    // Before any thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalDescriptor = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalDescriptor < 0) {
        std::fprintf(stderr, "kmo_loopback_server: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    // The client's TCP transport always connects to its default port: a
    // free loopback address keeps instances apart. A given address is the
    // caller's to keep free.
    std::optional<FTest::FPortLock> portLock;
    LoopbackSessionHost::Options options;
    if (arguments.address.empty()) {
        portLock.emplace(FComTransporterSocket::DefaultPort, "");
        options.link.address = portLock->address();
    } else {
        options.link.address = arguments.address;
        options.link.loopbackOnly = false;
    }
    options.link.port = FComTransporterSocket::DefaultPort;
    // What a meeting sends on its fast channels is relayed, not kept.
    options.link.fastKeepBytes = 0;
    options.linger = std::chrono::milliseconds(arguments.lingerMs);
    options.channelRelay = arguments.channelRelay;
    options.flushNotices = arguments.flushNotices;
    options.fastRelay = arguments.fastRelay;
    options.closeWithoutModerator = arguments.closeWithoutModerator;
    options.serviceAdmin = arguments.serviceAdmin;
    options.link.httpStatus = arguments.httpStatus;
    options.link.stallMs = static_cast<int>(arguments.stallMs);
    options.link.maxQueuedBytes = static_cast<size_t>(arguments.maxQueueBytes);
    options.link.maxUnconfirmedBytes = static_cast<size_t>(arguments.maxUnconfirmedBytes);
    options.link.keyExchangeMs = static_cast<int>(arguments.keyExchangeMs);
    options.link.maxPreKeyBytes = static_cast<uint32_t>(arguments.maxPreKeyBytes);
    options.link.maxPreKeyConnections = static_cast<size_t>(arguments.maxPreKeyConnections);
    options.link.maxInputBytes = static_cast<size_t>(arguments.maxInputBytes);
    options.link.maxRun = static_cast<int32_t>(arguments.maxRun);
    options.link.writerThreads = static_cast<int>(arguments.writerThreads);
    options.link.readerThreads = static_cast<int>(arguments.readerThreads);
    options.layerThreads = static_cast<int>(arguments.layerThreads);
    LoopbackSessionHost host(options);
    if (options.link.address.empty() || !host.start()) {
        std::fprintf(stderr, "kmo_loopback_server: cannot listen on %s port %u%s%s\n",
                     options.link.address.empty() ? "a free loopback address" : options.link.address.c_str(),
                     static_cast<unsigned>(FComTransporterSocket::DefaultPort),
                     host.server().startError().empty() ? "" : " (",
                     host.server().startError().empty() ? "" : (host.server().startError() + ")").c_str());
        return 1;
    }
    std::fprintf(stderr, "kmo_loopback_server: descriptors: %s; connections at most %zu, %zu of them without a key "
                 "exchange\n", descriptors.c_str(), host.server().connectionRoom(), host.server().preKeyRoom());
    LoopbackSessionMeetings& meetings = host.meetings();
    LoopbackSessionSlots& slots = host.slots();
    if (arguments.serviceAdmin) {
        if (!arguments.serviceGuid.empty())
            host.serviceAdmin().setServiceGuid(FGUID(FStrToken<char>(arguments.serviceGuid.c_str())));
        host.serviceAdmin().setCommandScript(std::move(serviceCommands));
        host.serviceAdmin().setListener(
            [&host](const LoopbackServiceAdmin::Received& request) {
                reportHttp(host.server());
                say(serviceLine(request));
            });
    }
    if (arguments.session != 0) {
        LoopbackSessionMeetings::PreOpened held;
        held.number = arguments.session;
        held.password = arguments.password;
        held.firstJoinerMaster = arguments.firstJoinerModerates;
        if (!meetings.openSession(held)) {
            std::fprintf(stderr, "kmo_loopback_server: session %d cannot be held\n", arguments.session);
            return 1;
        }
        applySlots(meetings, slots, arguments.session, std::move(table), why);
        if (!why.empty()) {
            std::fprintf(stderr, "kmo_loopback_server: %s: %s\n", arguments.slotFile.c_str(), why.c_str());
            return 1;
        }
    }

    for (const auto& [name, password] : arguments.accounts) {
        LoopbackSessionServices::LoginAccount account;
        account.password = password;
        account.displayName = name;
        account.guidUser.generate();
        host.services().addAccount(name, account);
    }
    if (!arguments.accounts.empty()) {
        host.meetings().setLoginGate([&host](size_t link) { return !host.services().loggedInUser(link).isCleared(); });
    }

    if (!arguments.updateUrl.empty()) {
        LoopbackSessionMeetings::Refusal refusal;
        refusal.code = 6;
        refusal.text = L"update required";
        refusal.updateUrl = wideOfUtf8(arguments.updateUrl);
        refusal.times = 1;
        meetings.refuse(LoopbackSessionMeetings::Request::Join, refusal);
    }
    if (arguments.refuseJoin != 0) {
        LoopbackSessionMeetings::Refusal refusal;
        refusal.code = arguments.refuseJoin;
        refusal.text = L"refused by kmo_loopback_server";
        meetings.refuse(LoopbackSessionMeetings::Request::Join, refusal);
    }

    int status = 0;
    {
        Recorder recorder(host);
        LoopbackSessionServer& server = host.server();
        const auto iv = server.iv();
        say("signer " + LoopbackSessionMeetings::hexOf(server.signerPublicKey()));
        say("iv " + std::string(iv.begin(), iv.end()));
        say("ready port=" + std::to_string(server.port()) + " session=" + std::to_string(arguments.session) +
            " address=" + server.address());

        pollfd watched[2] = {{signalDescriptor, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        std::string pending;
        bool inputOpen = true;
        for (;;) {
            if (poll(watched, inputOpen ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                status = 1;
                break;
            }
            if (watched[0].revents & POLLIN)
                break;
            if (inputOpen && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
                if (got <= 0) {
                    inputOpen = false;
                    continue;
                }
                pending.append(buffer, static_cast<size_t>(got));
                for (size_t feed; (feed = pending.find('\n')) != std::string::npos;) {
                    command(pending.substr(0, feed), host, arguments);
                    pending.erase(0, feed + 1);
                }
                // A line without end that keeps growing is no command.
                if (pending.size() > 65536)
                    pending.clear();
            }
        }
    }
    host.stop();
    close(signalDescriptor);
    return status;
}
