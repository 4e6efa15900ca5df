#pragma once

// The kernel's TCP connection table ("<root>/proc/net/tcp") and the
// listening services in it.

#include <cstddef>
#include <cstdint>

#include "FTypeContainer.h"

namespace FSpace {

// One connection. Addresses in network order (first byte = first number of
// the dotted form).
struct FSysInfoNetstatData {
    uint32_t state = 0;
    uint8_t localAddress[4] = {};
    uint16_t localPort = 0;
    uint8_t remoteAddress[4] = {};
    uint16_t remotePort = 0;
};

class FSysInfoNetstat {
public:
    enum State : uint32_t {
        StateUnknown = 0,
        StateClosed = 1,
        StateListen = 2,
        StateSynSent = 3,
        StateSynReceived = 4,
        StateEstablished = 5,
        StateFinWait1 = 6,
        StateFinWait2 = 7,
        StateCloseWait = 8,
        StateClosing = 9,
        StateLastAck = 10,
        StateTimeWait = 11,
    };

    // A table file longer than this is refused like an unreadable one.
    static constexpr size_t MaxTableBytes = size_t{64} << 20;

    // Every connection of the file; the array is the caller's (delete[]).
    // False with count 0 and table untouched when the file is missing,
    // unreadable, empty or too long. A text without lines gives true, count
    // 0 and a null table.
    static bool getTcpTable(FSysInfoNetstatData*& table, unsigned int& count);
    // Only the LISTEN records of getTcpTable.
    static bool getTcpServices(FSysInfoNetstatData*& table, unsigned int& count);
    // The LISTEN records of "/proc/net/tcp", then those of "/proc/net/tcp6"
    // (where a service may listen for both families at once): an
    // IPv4-mapped address as its IPv4 address, any other as 0.0.0.0.
    static FList<FSysInfoNetstatData> getTcpServiceList();

    // The records of a table text as getTcpTable builds them; null when
    // the text holds no line.
    static FSysInfoNetstatData* parseTable(const char* text, size_t length, unsigned int& count);
    // Appends the LISTEN records of a tcp6 table text.
    static void appendListeners6(const char* text, size_t length, FList<FSysInfoNetstatData>& list);
    // The state value of a two-digit kernel state code.
    static uint32_t stateOfCode(unsigned int code);
};

}  // namespace FSpace
