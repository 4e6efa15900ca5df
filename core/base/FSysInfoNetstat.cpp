/*
 * Turns the kernel's text tables of TCP sockets into records of state, addresses and ports.
 * eachLine cuts the text into lines, splitLine finds the fields, and Field decodes their
 * hexadecimal digits at fixed positions. getTcpTable reads the IPv4 table, getTcpServices keeps
 * its listening rows, and getTcpServiceList adds the listeners of the IPv6 table. The arrays
 * handed out through pointers belong to the caller and are freed with delete[].
 */
#include "FSysInfoNetstat.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "FSysRoot.h"
#include "FXSysInfo.h"

namespace FSpace {

namespace {

// Needed beside hexValue, which returns 0 both for the digit '0' and for a character that is no
// digit.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The digit's value; anything else counts as 0.
unsigned int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned int>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned int>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned int>(c - 'a' + 10);
    }
    return 0;
}

// A view into the table's text, not zero-terminated, and valid only while that text exists.
struct Field {
    const char* text = nullptr;
    size_t length = 0;

    // The digit at index; a position past the end counts as 0.
    unsigned int digit(size_t index) const { return index < length ? hexValue(text[index]) : 0; }
    // Two digits as one byte: "0A" gives 10.
    unsigned int pair(size_t index) const { return digit(index) << 4 | digit(index + 1); }
    // Four digits, highest first and not byte-swapped like the address: "0D3D" gives 3389.
    uint16_t port(size_t at) const
    {
        return static_cast<uint16_t>(digit(at) << 12 | digit(at + 1) << 8 | digit(at + 2) << 4 | digit(at + 3));
    }
    // "0100007F:0D3D": the address's bytes stand in little-endian order.
    void address4(size_t at, uint8_t (&address)[4]) const
    {
        for (size_t i = 0; i < 4; ++i) {
            // The pairs 01, 00, 00, 7F go to address[3] down to address[0], which makes "0100007F"
            // 127.0.0.1.
            address[3 - i] = static_cast<uint8_t>(pair(at + 2 * i));
        }
    }
};

// The newline is not listed, because eachLine has already cut it off.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first four blank-separated fields of a line and whether it has more
// than five in all.
bool splitLine(const char* line, const char* end, Field (&fields)[4])
{
    int found = 0;
    const char* p = line;
    while (p < end) {
        while (p < end && blank(*p)) {
            ++p;
        }
        if (p == end) {
            break;
        }
        const char* start = p;
        while (p < end && !blank(*p)) {
            ++p;
        }
        if (found < 4) {
            fields[found] = Field{start, static_cast<size_t>(p - start)};
        }
        // The sixth field settles the answer, so the rest of the line is not scanned; a line of
        // exactly five fields returns false.
        if (++found > 5) {
            return true;
        }
    }
    return false;
}

// Calls visit(line, end) for each line of the text, in order.
template <class Visit>
void eachLine(const char* text, size_t length, Visit visit)
{
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        // A last line without a newline runs to the end of the text, and a newline at the very end
        // does not produce an extra empty line.
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        visit(p, lineEnd);
        p = lineEnd + 1;
    }
}

// The IPv4 address of the 32 digits of a tcp6 address: only an IPv4-mapped
// one (::ffff:a.b.c.d) has one; any other reads as 0.0.0.0.
void mappedAddress(const Field& field, uint8_t (&address)[4])
{
    // These 24 digits are three 32-bit words, each in little-endian byte order, which is why
    // ::ffff: appears as "FFFF0000". The IPv4 address is the fourth word, from digit 24:
    // "0000000000000000FFFF00000100007F" gives 127.0.0.1.
    static constexpr char Mapped[] = "0000000000000000FFFF0000";
    bool mapped = field.length >= 32;
    for (size_t i = 0; mapped && i < sizeof Mapped - 1; ++i) {
        // Without isHex, a character that is no digit would pass for one of the zeros.
        mapped = isHex(field.text[i]) && hexValue(field.text[i]) == hexValue(Mapped[i]);
    }
    if (mapped) {
        field.address4(24, address);
    } else {
        // The parameter is a reference to an array, so sizeof gives its 4 bytes and not the size
        // of a pointer.
        std::memset(address, 0, sizeof address);
    }
}

}  // namespace

uint32_t FSysInfoNetstat::stateOfCode(unsigned int code)
{
    // The position is the kernel's state code, so the order must not change: code 10, written
    // "0A", gives StateListen. A code past the end gives StateUnknown.
    static constexpr uint32_t States[] = {StateUnknown,   StateEstablished, StateSynSent,    StateSynReceived,
                                          StateFinWait1,  StateFinWait2,    StateTimeWait,   StateClosed,
                                          StateCloseWait, StateLastAck,     StateListen,     StateClosing};
    return code < sizeof States / sizeof States[0] ? States[code] : StateUnknown;
}

FSysInfoNetstatData* FSysInfoNetstat::parseTable(const char* text, size_t length, unsigned int& count)
{
    count = 0;
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    // A record needs six fields, at least twelve bytes with its line end;
    // so the bound stays near the text's size whatever it holds.
    const size_t lines = static_cast<size_t>(std::count(text, text + length, '\n')) + 1;
    // The smaller estimate wins: 1200 bytes holding nothing but newlines would make 1201 lines,
    // yet only 101 records are allocated. The added 1 covers a last line without its newline.
    const size_t bound = std::min(lines, length / 12 + 1);
    std::unique_ptr<FSysInfoNetstatData[]> records(new FSysInfoNetstatData[bound]);
    size_t filled = 0;
    eachLine(text, length, [&](const char* line, const char* end) {
        Field fields[4];
        // The bound is tested first, so filled cannot run past the array. Any line of six fields
        // or more becomes a record, whatever its fields hold.
        if (filled >= bound || !splitLine(line, end, fields)) {
            return;
        }
        FSysInfoNetstatData& record = records[filled++];
        record.state = stateOfCode(fields[3].pair(0));
        fields[1].address4(0, record.localAddress);
        // Eight address digits and the colon at position 8 put the port at 9.
        record.localPort = fields[1].port(9);
        fields[2].address4(0, record.remoteAddress);
        record.remotePort = fields[2].port(9);
    });
    count = static_cast<unsigned int>(filled);
    // The caller takes over the array, which is not null even when no line qualified and count is
    // 0.
    return records.release();
}

void FSysInfoNetstat::appendListeners6(const char* text, size_t length, FList<FSysInfoNetstatData>& list)
{
    if (text == nullptr) {
        return;
    }
    eachLine(text, length, [&](const char* line, const char* end) {
        Field fields[4];
        if (!splitLine(line, end, fields) || stateOfCode(fields[3].pair(0)) != StateListen) {
            return;
        }
        FSysInfoNetstatData record;
        record.state = StateListen;
        mappedAddress(fields[1], record.localAddress);
        // An IPv6 address has 32 digits and the colon stands at 32, so the port starts at 33.
        record.localPort = fields[1].port(33);
        mappedAddress(fields[2], record.remoteAddress);
        record.remotePort = fields[2].port(33);
        list.add(record);
    });
}

bool FSysInfoNetstat::getTcpTable(FSysInfoNetstatData*& table, unsigned int& count)
{
    count = 0;
    std::string text;
    // An empty text counts as failure too; table is then left untouched, while count is already 0.
    if (!FXSysInfo::readSystemFile(FSysRoot::path("/proc/net/tcp").c_str(), MaxTableBytes, text) || text.empty()) {
        return false;
    }
    table = parseTable(text.data(), text.size(), count);
    return true;
}

bool FSysInfoNetstat::getTcpServices(FSysInfoNetstatData*& table, unsigned int& count)
{
    count = 0;
    FSysInfoNetstatData* all = nullptr;
    unsigned int total = 0;
    if (!getTcpTable(all, total)) {
        return false;
    }
    // Frees the full table on every way out, including an exception from the allocation below.
    const std::unique_ptr<FSysInfoNetstatData[]> owned(all);
    // Counted before copying, so that the new array has exactly the size copy_if fills. With no
    // listener it is an empty array that still needs delete[].
    const unsigned int listening = static_cast<unsigned int>(
        std::count_if(all, all + total, [](const FSysInfoNetstatData& r) { return r.state == StateListen; }));
    auto* services = new FSysInfoNetstatData[listening];
    std::copy_if(all, all + total, services, [](const FSysInfoNetstatData& r) { return r.state == StateListen; });
    table = services;
    count = listening;
    return true;
}

FList<FSysInfoNetstatData> FSysInfoNetstat::getTcpServiceList()
{
    FList<FSysInfoNetstatData> list;
    FSysInfoNetstatData* services = nullptr;
    unsigned int count = 0;
    // The two tables are read independently: if one cannot be read, the list still holds the
    // other's listeners. IPv4 rows come first.
    if (getTcpServices(services, count)) {
        for (unsigned int i = 0; i < count; ++i) {
            list.add(services[i]);
        }
        delete[] services;
    }
    std::string text;
    if (FXSysInfo::readSystemFile(FSysRoot::path("/proc/net/tcp6").c_str(), MaxTableBytes, text)) {
        appendListeners6(text.data(), text.size(), list);
    }
    return list;
}

}  // namespace FSpace
