// The sink and source lists of the sound server as the device lists take
// them: entries with any description and server name (or none), any index
// and channel count, monitors among the sources. Besides staying within the
// input: every listed device is of its scope under its own name (never
// empty), the last of a name wins, monitors are never listed, and the
// default is found by its server name only.
// Layout: scope byte, default name, then entries: flags byte (bit 0
// monitor), index byte, channels byte, description, server name; a text is
// a length byte (255: none) and that many bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "TalAudioDevice.h"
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

std::optional<std::string> text(Reader& in)
{
    const uint8_t length = in.byte();
    if (length == 255) {
        return std::nullopt;
    }
    std::string out;
    for (uint8_t i = 0; i < length && in.left() > 0; ++i) {
        out.push_back(static_cast<char>(in.byte()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nameless devices are logged each time: the lines would cost more than the reading.
    CNSInitLog(0x1, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const auto scope = in.byte() % 2 ? TalAudioDeviceLists::Input : TalAudioDeviceLists::Output;
    const std::string wantedDefault = text(in).value_or("");

    struct Given {
        TalAudioDeviceEntry entry;
        std::optional<std::string> description, serverName;
    };
    std::vector<Given> given;
    while (in.left() > 0) {
        Given g;
        const uint8_t flags = in.byte();
        g.entry.monitor = scope == TalAudioDeviceLists::Input && (flags & 1);
        g.entry.index = in.byte();
        g.entry.channels = in.byte();
        g.description = text(in);
        g.serverName = text(in);
        given.push_back(std::move(g));
    }
    std::vector<TalAudioDeviceRef> devices;
    for (Given& g : given) {
        // The strings as libpulse hands them over: zero-terminated, or null.
        g.entry.description = g.description ? g.description->c_str() : nullptr;
        g.entry.serverName = g.serverName ? g.serverName->c_str() : nullptr;
        TalAudioDeviceRef device = TalAudioDeviceLists::deviceOfEntry(g.entry, scope);
        check(!device == g.entry.monitor);
        if (!device) {
            continue;
        }
        check(!device->name().empty() && device->deviceID() == g.entry.index);
        const bool input = scope == TalAudioDeviceLists::Input;
        check((input ? device->inputChannels() : device->outputChannels()) == g.entry.channels);
        check((input ? device->outputChannels() : device->inputChannels()) == 0);
        devices.push_back(std::move(device));
    }

    const TalAudioDeviceRef found = TalAudioDeviceLists::deviceWithServerName(devices, wantedDefault);
    for (const TalAudioDeviceRef& device : devices) {
        if (device->serverName() == wantedDefault) {
            check(found == device);
            break;
        }
    }
    check(!found || found->serverName() == wantedDefault);

    const std::vector<TalAudioDeviceRef> listed = devices;
    const std::map<std::string, TalAudioDeviceRef> map = TalAudioDeviceLists::deviceMap(std::move(devices), scope);
    check(map.size() <= listed.size());
    for (const auto& [name, device] : map) {
        check(name == device->name());
        check(scope == TalAudioDeviceLists::Input ? device->isInputDevice() : device->isOutputDevice());
        TalAudioDeviceRef last;
        for (const TalAudioDeviceRef& d : listed) {
            if (d->name() == name && d->inputChannels() + d->outputChannels() != 0) {
                last = d;
            }
        }
        check(last == device);
    }
    for (const TalAudioDeviceRef& d : listed) {
        check(d->inputChannels() + d->outputChannels() == 0 || map.count(d->name()) == 1);
    }
    return 0;
}
