// seat0's PropertiesChanged signal as the console user's watch reads it,
// made of whatever values and types the input lists: it counts as a change
// of the active session exactly when it is the seat's interface and its
// changed properties name ActiveSession, however many entries, of whatever
// values, it holds.
// Layout: the values (see bus_message.h).

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SystemConfigMonitor.h"
#include "bus_message.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::BusValue;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Testing::Reader in(data, size);
    Testing::BusValues values(in, {"org.freedesktop.login1.Seat", "ActiveSession", "org.freedesktop.login1.Session",
                                   "CanGraphical", "ActiveSession2", "c1"});
    std::vector<BusValue> made;
    sd_bus_message* m = Testing::busMessage(values, {"s", "a{sv}", "as"}, made);
    if (m == nullptr) {
        return 0;
    }
    bool named = false;
    if (made[0].signature == "s" && made[0].text == "org.freedesktop.login1.Seat" && made.size() > 1 &&
        made[1].signature == "a{sv}") {
        for (const BusValue& entry : made[1].items) {
            named = named || entry.items[0].text == "ActiveSession";
        }
    }
    fuzzCheck(LogindConfigSource::activeSessionChanged(m) == named);
    sd_bus_message_unref(m);
    return 0;
}
