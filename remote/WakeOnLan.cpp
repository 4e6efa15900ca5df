/*
 * Turns a hardware address written in hex digits into a Wake-on-LAN packet and sends it as one UDP
 * datagram. The destination is settled separately: destinationSetting picks the text and
 * parseDestination turns it into the sockaddr_in that sendTo takes. sendTo leaves the socket work
 * to the sender it is given, so another can stand in for it. Sending reports no failure; only
 * parsing returns a verdict.
 */
#include "WakeOnLan.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "FUniqueFd.h"

#ifndef KMO_WOL_DESTINATION_DEFAULT
#define KMO_WOL_DESTINATION_DEFAULT "255.255.255.255:9"
#endif

namespace FSpace {

namespace {

unsigned char nibbleOf(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return static_cast<unsigned char>(c - L'0');
    }
    if (c >= L'A' && c <= L'F') {
        return static_cast<unsigned char>(c - L'A' + 10);
    }
    if (c >= L'a' && c <= L'f') {
        return static_cast<unsigned char>(c - L'a' + 10);
    }
    // Any other character, the terminator included, counts as digit 0.
    return 0;
}

// A decimal run of 1 to maxDigits digits from text[at], at most limit.
bool readNumber(const std::string& text, size_t& at, size_t maxDigits, unsigned long limit, unsigned long& value)
{
    value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < maxDigits) {
        value = value * 10 + static_cast<unsigned long>(text[at] - '0');
        ++at;
        ++digits;
    }
    // A digit left over after maxDigits fails the number: with three allowed, "1234" is refused,
    // not read as 123.
    return digits > 0 && value <= limit && !(at < text.size() && text[at] >= '0' && text[at] <= '9');
}

class SocketSender : public WakeOnLanSender {
public:
    void send(const unsigned char* packet, size_t length, const sockaddr_in& to, bool broadcast) override
    {
        const FUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int fd = socket.get();
        if (fd < 0) {
            return;
        }
        // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
        if (broadcast) {
            const int on = 1;
            (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
        (void)::sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

}  // namespace

WakeOnLanSender& WakeOnLanSender::socketSender()
{
    static SocketSender sender;
    return sender;
}

void WakeOnLan::packetFor(const wchar_t* address, unsigned char (&packet)[PacketSize])
{
    unsigned char bytes[6] = {};
    bool ended = address == nullptr;
    for (int i = 0; i < 12; ++i) {
        // Once the text has ended nothing more is read from it, and the missing digits are zero:
        // "A1B" gives A1 B0 00 00 00 00.
        const wchar_t c = ended ? L'\0' : address[i];
        ended = ended || c == L'\0';
        bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] * 16 + nibbleOf(c));
    }
    std::memset(packet, 0xFF, 6);
    for (size_t at = 6; at < PacketSize; at += 6) {
        std::memcpy(packet + at, bytes, 6);
    }
}

bool WakeOnLan::parseDestination(const std::string& text, sockaddr_in& to)
{
    size_t at = 0;
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        unsigned long octet = 0;
        if (!readNumber(text, at, 3, 255, octet)) {
            return false;
        }
        address = (address << 8) | static_cast<uint32_t>(octet);
        // The fourth octet must be followed by a colon, so the port is mandatory.
        const char expected = part < 3 ? '.' : ':';
        if (at >= text.size() || text[at] != expected) {
            return false;
        }
        ++at;
    }
    unsigned long port = 0;
    if (!readNumber(text, at, 5, 65535, port) || port == 0 || at != text.size()) {
        return false;
    }
    // Written only once the whole text has parsed; a failure leaves the caller's value untouched.
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

std::string WakeOnLan::destinationSetting()
{
    const char* value = std::getenv(DestinationVariable);
    // A variable set to empty text counts as unset.
    return value != nullptr && *value != 0 ? std::string(value) : std::string(KMO_WOL_DESTINATION_DEFAULT);
}

void WakeOnLan::sendTo(const wchar_t* address, const sockaddr_in& to, WakeOnLanSender& sender)
{
    unsigned char packet[PacketSize];
    packetFor(address, packet);
    sender.send(packet, PacketSize, to, true);
}

}  // namespace FSpace
