// logind's replies and signals as the sleep monitor reads them: an Inhibit
// reply, a PrepareForSleep signal and the Properties.Get replies of
// IdleHint and IdleActionUSec, each holding whatever values and types the
// input lists, the way a peer on the bus may send them. Besides staying
// within the input: an inhibitor is a descriptor of our own above 2 only
// when the reply starts with one, nothing else stays open once the message
// is gone, and the idle period is between a second and a day and can be
// added to the clock.
// Layout: reader byte, then values: type byte, then the value's bytes
// (a string: length byte and bytes); a variant is its inner type's byte
// with the top bit set.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "LogindReplies.h"
#include "bus_message.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::Reader;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

int devNull()
{
    static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

// The lowest descriptor free: what a leak would move.
int lowestFree()
{
    devNull();
    const int probe = ::dup(devNull());
    ::close(probe);
    return probe;
}

const char kTypes[] = {'b', 'y', 'n', 'q', 'i', 'u', 'x', 't', 'd', 's', 'o', 'g', 'h'};

// Appends one value of the type; false when sd-bus refused it.
bool append(sd_bus_message* m, char type, Reader& in)
{
    switch (type) {
    case 's':
    case 'o':
    case 'g': {
        std::string text;
        for (uint8_t n = in.byte(); n > 0 && in.left() > 0; --n) {
            text.push_back(static_cast<char>(in.byte()));
        }
        if (type == 'o') {
            text = "/" + text;
        }
        return sd_bus_message_append_basic(m, type, text.c_str()) >= 0;
    }
    case 'h': {
        const int fd = devNull();
        return sd_bus_message_append_basic(m, 'h', &fd) >= 0;
    }
    default: {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = value << 8 | in.byte();
        }
        uint8_t bytes[8];
        std::memcpy(bytes, &value, sizeof bytes);
        if (type == 'b') {
            const int flag = static_cast<int>(value & 0xFF) % 3;  // 2 stands for a non-zero other than 1
            return sd_bus_message_append_basic(m, 'b', &flag) >= 0;
        }
        return sd_bus_message_append_basic(m, type, bytes) >= 0;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    sd_bus* const b = Testing::fuzzBus();  // made before the count of what is open
    const int before = lowestFree();
    const uint8_t reader = in.byte() % 4;
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_signal(b, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep") >= 0);
    char first = 0;
    bool variantFirst = false;
    for (int values = 0; in.left() > 0 && values < 16; ++values) {
        const uint8_t pick = in.byte();
        const char type = kTypes[(pick & 0x7F) % sizeof kTypes];
        const bool variant = pick & 0x80;
        if (values == 0) {
            first = type;
            variantFirst = variant;
        }
        const char inner[2] = {type, 0};
        if (variant && sd_bus_message_open_container(m, 'v', inner) < 0) {
            break;
        }
        if (!append(m, type, in) || (variant && sd_bus_message_close_container(m) < 0)) {
            if (values == 0) {
                first = 0;
            }
            break;
        }
    }
    if (sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
        switch (reader) {
        case 0: {
            const int fd = LogindReplies::inhibitor(m);
            check(fd == -1 || (first == 'h' && !variantFirst));
            if (fd >= 0) {
                check(fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC));
                ::close(fd);
            }
            break;
        }
        case 1: {
            const std::optional<bool> sleeping = LogindReplies::preparingForSleep(m);
            check(!sleeping || (first == 'b' && !variantFirst));
            break;
        }
        case 2:
            check(!LogindReplies::idleHint(m) || (first == 'b' && variantFirst));
            break;
        default: {
            const std::chrono::milliseconds period = LogindReplies::idleRequestPeriod(m);
            check(period >= std::chrono::seconds(1) && period <= LogindReplies::MaxIdleRequestPeriod);
            // The monitor schedules its next request this far ahead.
            const auto next = std::chrono::steady_clock::now() + period;
            check(next > std::chrono::steady_clock::now());
            break;
        }
        }
    }
    sd_bus_message_unref(m);
    check(lowestFree() == before);
    return 0;
}
