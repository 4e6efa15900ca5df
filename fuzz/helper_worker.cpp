// A client's bytes reach a helper's worker through its socket: the reader
// cuts frames, the worker dispatches events, commands and control messages.
// The input goes through a real socket pair; a second thread writes it and
// reads every reply, each of which must fit a frame and be a JSON object.
// Commands are answered with a completion that carries the message's own
// texts, so the reply bound sees what a peer chose.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "PHWorkerThread.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

class EchoingWorker : public PHWorkerThread {
public:
    using PHWorkerThread::PHWorkerThread;
    bool processCommandMessage(const PHMessage& message) override
    {
        const auto details = message.find("ErrorDetails");
        const auto info = message.find("info");
        if (info != message.end() && info->is_object()) {
            setLastErrorInfo(*info);
        }
        notifyCommand(message.at("Cmd"), message.contains("status") ? -1 : 0,
                      details != message.end() ? std::optional<PHMessage>(*details) : std::nullopt,
                      message.contains("Response") ? std::optional<PHMessage>(message.at("Response")) : std::nullopt);
        return !message.contains("stop");
    }
};

bool readAll(int fd, char* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CNSInitLog(0x1, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::shutdown(pair[1], SHUT_WR);
    });
    std::thread replies([&] {
        char header[8];
        while (readAll(pair[1], header, sizeof(header))) {
            const int32_t length = PHParseHeaderLength(header);
            check(length >= 1 && length <= static_cast<int32_t>(PHMaxBodyLength));
            std::string body(static_cast<size_t>(length), '\0');
            check(readAll(pair[1], body.data(), body.size()));
            check(PHMessage::parse(body, nullptr, false).is_object());
        }
    });
    {
        EchoingWorker worker(pair[0], "3.20.62");
        check(worker.con() != nullptr);
        worker.main();
        check(!worker.con()->isConnected());
    }
    writer.join();
    replies.join();
    ::close(pair[1]);
    return 0;
}
