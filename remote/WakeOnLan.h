#pragma once

// Wake-on-LAN magic packets: six 0xFF bytes, then the hardware address
// sixteen times, as one UDP datagram. Where they go is a setting
// (KMO_WOL_DESTINATION), the limited broadcast on port 9 by default.

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace FSpace {

// Hands one datagram to the network; a test records instead.
class WakeOnLanSender {
public:
    virtual ~WakeOnLanSender() = default;
    // One datagram to the destination, with the socket's broadcast
    // permission switched on when asked; failures are not reported.
    virtual void send(const unsigned char* packet, size_t length, const sockaddr_in& to, bool broadcast) = 0;
    // A socket of its own per call (socket, SO_BROADCAST, sendto, close).
    static WakeOnLanSender& socketSender();
};

class WakeOnLan {
public:
    static constexpr size_t PacketSize = 102;
    static constexpr const char* DestinationVariable = "KMO_WOL_DESTINATION";

    // The packet of a 12-character address: byte i from characters 2i and
    // 2i+1, hexadecimal of either case, any other character counting 0.
    // Characters past the address's end count 0 as well.
    static void packetFor(const wchar_t* address, unsigned char (&packet)[PacketSize]);
    // "a.b.c.d:port", each part decimal (octets to 255, port 1 to 65535);
    // false for anything else.
    static bool parseDestination(const std::string& text, sockaddr_in& to);
    // The environment's KMO_WOL_DESTINATION, else the build's default.
    static std::string destinationSetting();
    // One packet for the address to the destination through the sender.
    static void sendTo(const wchar_t* address, const sockaddr_in& to, WakeOnLanSender& sender);
};

}  // namespace FSpace
