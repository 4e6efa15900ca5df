// A privileged helper's client for the tests, with framing of its own:
//   kmo_helper_test_client [--uid N] SOCKET STEP...
// Steps, in order:
//   frame:BODY      sends BODY in a "K71" frame
//   raw:BYTES       sends the bytes as they stand
//   read            reads one frame (any length) and prints "reply BODY",
//                   or "closed" when the helper ended the connection
//   drain           reads until the helper closes, each reply printed, then "closed"
//   wait:PATH       waits until PATH exists (the test lets it go on)
//   shut            ends its half of the connection
// With --uid it drops to that user (group too) before it connects; the
// connection's peer is then this very process under that uid. Prints
// "connected" once connected, "refused" when the connection failed.

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// 1 a frame read, 0 closed, -1 broken.
int readExactly(int fd, char* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n == 0) {
            return got == 0 ? 0 : -1;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return got == 0 && errno == ECONNRESET ? 0 : -1;
        }
        got += static_cast<size_t>(n);
    }
    return 1;
}

int readFrame(int fd, std::string& body)
{
    char header[8];
    const int got = readExactly(fd, header, sizeof(header));
    if (got <= 0) {
        return got;
    }
    unsigned length = 0;
    for (int i = 3; i < 8; ++i) {
        const char c = header[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return -1;
        }
        length = length * 16 + static_cast<unsigned>(digit);
    }
    body.assign(length, '\0');
    return length == 0 ? 1 : readExactly(fd, body.data(), length) == 1 ? 1 : -1;
}

void print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int at = 1;
    if (at + 1 < argc && std::strcmp(argv[at], "--uid") == 0) {
        const uid_t uid = static_cast<uid_t>(std::strtoul(argv[at + 1], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::perror("setuid");
            return 2;
        }
        at += 2;
    }
    if (at >= argc) {
        std::fprintf(stderr, "usage: kmo_helper_test_client [--uid N] SOCKET STEP...\n");
        return 2;
    }
    const std::string path = argv[at++];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        print("refused");
        return 1;
    }
    print("connected");
    for (; at < argc; ++at) {
        const std::string step = argv[at];
        if (step.rfind("frame:", 0) == 0) {
            const std::string body = step.substr(6);
            char header[16];
            std::snprintf(header, sizeof(header), "K71%05X", static_cast<unsigned>(body.size()));
            // A helper that closed first shows at the next read.
            sendAll(fd, header + body);
        } else if (step.rfind("raw:", 0) == 0) {
            sendAll(fd, step.substr(4));
        } else if (step == "read" || step == "drain") {
            for (;;) {
                std::string body;
                const int got = readFrame(fd, body);
                print(got > 0 ? "reply " + body : got == 0 ? "closed" : "broken");
                if (step == "read" || got <= 0) {
                    break;
                }
            }
        } else if (step.rfind("wait:", 0) == 0) {
            struct stat status{};
            while (::stat(step.substr(5).c_str(), &status) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (step == "shut") {
            ::shutdown(fd, SHUT_WR);
        }
    }
    ::close(fd);
    return 0;
}
