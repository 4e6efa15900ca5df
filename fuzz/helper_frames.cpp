// A privileged helper's bytes reach the client's reader through its socket.
// The input goes through a real socket pair, written by a second thread so
// inputs larger than the socket's buffer are read as a helper would send
// them. Besides staying within the input: every message read is a JSON
// object that can be written back, and after the reader gives up the
// connection is closed.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "PHProtocolHandler.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CNSInitLog(0x1, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 8) {
        const int32_t length = PHParseHeaderLength(reinterpret_cast<const char*>(data));
        check(length >= -1 && length <= 0xFFFFF);
    }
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
    {
        PHProtocolHandler handler(pair[0], false);
        size_t messages = 0;
        while (std::optional<PHMessage> message = handler.readMessage()) {
            check(message->is_object());
            check(handler.serialize(*message).has_value());
            check(++messages <= size / (PHHeaderLength + 1));
        }
        check(!handler.isConnected());
    }
    // The handler closed its end; the writer's next send fails at once.
    writer.join();
    ::close(pair[1]);
    return 0;
}
