// The server's wake-on-LAN address list through the service, with a sender
// that records instead of sending: one datagram per 12-character piece, each
// of the packet's length, to the configured loopback destination.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "WakeOnLan.h"
#include "service_fuzz.h"

using namespace FSpace;
using ServiceFuzz::check;

namespace {

// Each datagram is checked at the moment the service hands it over and then only counted, so no
// packet is kept and nothing reaches the network.
class CountingSender : public WakeOnLanSender {
public:
    void send(const unsigned char* packet, size_t length, const sockaddr_in& to, bool broadcast) override
    {
        check(length == WakeOnLan::PacketSize && broadcast && to.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
        // A wake-on-LAN packet opens with six 0xFF bytes. The hardware address that follows them
        // is not compared here.
        for (size_t i = 0; i < 6; ++i) {
            check(packet[i] == 0xFF);
        }
        ++sends;
    }
    size_t sends = 0;
};

class CountingPlatform : public Testing::ServiceTestPlatform {
public:
    WakeOnLanSender& wakeOnLanSender() override { return sender; }
    CountingSender sender;
};

class QuietService : public KmoHostService {
public:
    using KmoHostService::KmoHostService;
    // Stopping the threads in this destructor lets them finish while the override below is still
    // in force; once the base destructor runs, virtual calls no longer reach it.
    ~QuietService() override { stopServiceThreads(); }
    void addLogRecord(const FLogRecord&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CountingPlatform* platform = nullptr;
    static QuietService* service = nullptr;
    // Built on the first input and kept for the whole process, with the destination and the
    // settings written before the service is constructed.
    if (!service) {
        ::setenv("KMO_WOL_DESTINATION", "127.0.0.1:9", 1);
        ServiceFuzz::Rig& rig = ServiceFuzz::rig();
        check(rig.root.writeSettings(
            ServiceFuzz::ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
        platform = new CountingPlatform();
        service = new QuietService(rig.host, *platform);
    }
    std::wstring text;
    size_t expected = 0;
    size_t piece = 0;
    // The loop runs one step past the input so that the last piece is closed without a trailing
    // ';'. Twelve characters, ';' and five more give an expected count of 1.
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == ';') {
            expected += piece == 12 ? 1 : 0;
            piece = 0;
        } else if (data[i] != 0) {
            // Zero bytes are left out of both the count and the text, since one would end the C
            // string early. Six characters, a zero and six more still make a piece of 12.
            ++piece;
        }
        if (i < size && data[i] != 0) {
            text.push_back(static_cast<wchar_t>(data[i]));
        }
    }
    // The sender's count runs on across inputs, so only the difference belongs to this one. It is
    // read straight after the call, which must therefore have sent everything before it returns.
    const size_t before = platform->sender.sends;
    service->KmoHostService::onServiceWOLNotification(text.c_str());
    check(platform->sender.sends - before == expected);
    return 0;
}
