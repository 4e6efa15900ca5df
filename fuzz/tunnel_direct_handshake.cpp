// Arbitrary bytes in arbitrary chunks as the direct-link handshake: each
// chunk is a length byte and data. Records are taken only whole; what
// follows one stays queued.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "FComFeedTransporter.h"
#include "FComSessionTunnel.h"

using namespace FSpace;

namespace {

class FuzzTunnel : public FComSessionTunnel {
public:
    explicit FuzzTunnel(const Timing& t) : FComSessionTunnel(t) {}
    using FComSessionTunnel::watchDirectTransporter;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FComSessionTunnel::Timing timing;
    timing.keepAliveMs = 3600 * 1000;
    FuzzTunnel tunnel(timing);
    tunnel.setSessionId(9);
    auto* feed =
        new FTest::FeedTransporter(FRef<FTest::FComTransporterScript>(new FTest::FComTransporterScript("Fuzz", true)));
    FRef<FComTransporter> socket(static_cast<FComTransporter*>(feed));
    feed->connect(L"peer", 1);
    tunnel.watchDirectTransporter(socket);
    while (size > 0) {
        size_t n = data[0];
        ++data;
        --size;
        n = n < size ? n : size;
        feed->feed(std::vector<uint8_t>(data, data + n));
        data += n;
        size -= n;
    }
    tunnel.watchDirectTransporter(FRef<FComTransporter>());
    // The scripted transporter ends its threads before it goes.
    feed->disconnect();
    while (feed->State() != FComTransporter::STATE_DISCONNECTED) {
        std::this_thread::yield();
    }
    return 0;
}
