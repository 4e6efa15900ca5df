// The session server's link reader itself, fed raw bytes on a connection of
// its own: package headers of any magic, length and id (the commands -1,
// -4 and -6 among them), fast-package framing, an HTTP request head, a key
// exchange with arbitrary key bytes. A joined scripted participant beside it
// must still have its echo answered within 1 s after every input, and the
// server must still be running. An input is sent whole (cut where its first
// byte says, so that the reader meets packages split across reads), then the
// connection's writing half is closed and the server's answers are read
// until it closes too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionHost.h"
#include "ScriptedParticipant.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Session = 525252;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "session server link fuzz: %s\n", what);
    std::abort();
}

struct Fixture {
    Fixture()
    {
        LoopbackSessionHost::Options options;
        options.linger = std::chrono::milliseconds(100);
        // Small bounds, so that inputs reach them.
        options.link.maxPackageLength = 1u << 20;
        options.link.maxPreKeyBytes = 4096;
        options.link.maxRun = 4096;
        options.link.keyExchangeMs = 1000;
        host = std::make_unique<LoopbackSessionHost>(options);
        if (!host->start()) {
            fail("the server does not start");
        }
        LoopbackSessionMeetings::PreOpened held;
        held.number = Session;
        held.password = L"pw";
        held.firstJoinerMaster = true;
        host->meetings().openSession(held);
        joinSteady();
    }

    void joinSteady()
    {
        steady = std::make_unique<ScriptedParticipant>();
        LoopbackSessionServer& server = host->server();
        if (!steady->connect(server.address(), server.port(), server.signerPublicKey(), server.iv()) ||
            steady->join(Session, "pw", "steady") == 0) {
            fail("the steady participant cannot join");
        }
        steadyLink = server.linkCount() - 1;
        resumes = server.stats(steadyLink).resumes;
    }

    // An input that carries the steady link's GUID (the fuzzer learns it
    // from the comparisons) continues that link on its own connection, as
    // the link's rules want: the steady one is then joined anew.
    bool steadyTakenOver()
    {
        if (host->server().stats(steadyLink).resumes == resumes) {
            return false;
        }
        joinSteady();
        return true;
    }

    // The hostile bytes on a connection of their own.
    void feed(const uint8_t* data, size_t size)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(host->server().port());
        if (fd < 0 || inet_pton(AF_INET, host->server().address().c_str(), &to.sin_addr) != 1 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            fail("no connection to the server");
        }
        const size_t cut = size > 1 ? data[0] % size : 0;
        for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, std::pair<size_t, size_t>{cut, size}}) {
            for (size_t at = from; at < to;) {
                const ssize_t sent = ::send(fd, data + at, to - at, MSG_NOSIGNAL);
                if (sent <= 0) {
                    break;
                }
                at += static_cast<size_t>(sent);
            }
        }
        ::shutdown(fd, SHUT_WR);
        // Whatever it answers, until it closes (the key-exchange time at most).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                break;
            }
        }
        ::close(fd);
    }

    // The steady link's echo comes back within 1 s.
    void checkSteady()
    {
        if (!steady->echoAnswered(++echoId, 1000)) {
            fail("the steady link was not served within 1 s");
        }
        steady->clear();
    }

    std::unique_ptr<LoopbackSessionHost> host;
    std::unique_ptr<ScriptedParticipant> steady;
    size_t steadyLink = 0;
    size_t resumes = 0;
    int echoId = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture f;
    if (size > (1u << 16)) {
        return 0;
    }
    f.feed(data, size);
    if (!f.steadyTakenOver()) {
        f.checkSteady();
    }
    return 0;
}
