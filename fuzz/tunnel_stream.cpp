// Arbitrary bytes in arbitrary chunks into the tunnel's parser: from a
// transporter (optionally still awaiting the relay's reply) or forwarded by
// up to three clients, with or without a decryptor. The first byte chooses;
// then each chunk is a length byte (and, forwarded, a sender byte) and data.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "FComFeedTransporter.h"
#include "FComSessionTunnel.h"
#include "FEncCryptAes.h"

using namespace FSpace;

namespace {

class FuzzTunnel : public FComSessionTunnel {
public:
    explicit FuzzTunnel(const Timing& t) : FComSessionTunnel(t) {}
    using FComSessionTunnel::setTransporter;
    FRef<FComTransporter> makeFastTunnelTransporter() override
    {
        feed = new FTest::FeedTransporter(FRef<FTest::FComTransporterScript>(new FTest::FComTransporterScript("Fuzz", true)));
        return FRef<FComTransporter>(static_cast<FComTransporter*>(feed));
    }
    FTest::FeedTransporter* feed = nullptr;
};

FComSessionTunnel::Timing timing()
{
    FComSessionTunnel::Timing t;
    t.keepAliveMs = 3600 * 1000;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const unsigned char key[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
    const uint8_t mode = data[0];
    ++data;
    --size;
    FuzzTunnel tunnel(timing());
    tunnel.setClientId(1);
    if (mode & 2) {
        tunnel.setEncryptor(FRef<FComSessionTunnel::Stream>(new FEncCryptAesEncStream(false, key, 16, nullptr)),
                            FRef<FComSessionTunnel::Stream>(new FEncCryptAesDecStream(false, key, 16, nullptr)));
    }
    const bool forwarded = (mode & 1) != 0;
    if (forwarded) {
        tunnel.setDataForwarding(true);
    } else {
        // Connecting: the relay's reply comes first; else already accepted.
        tunnel.connectFastTunnel(L"relay", 1);
        if (tunnel.feed == nullptr) {
            return 0;
        }
        if ((mode & 4) == 0) {
            std::vector<uint8_t> reply(8);
            FComSessionTunnel::writeTunnelReply(reply.data(), FComSessionTunnel::ReplyMagic, 0);
            tunnel.feed->feed(reply);
        }
    }
    while (size > 0) {
        size_t n = data[0];
        ++data;
        --size;
        int sender = 2;
        if (forwarded && size > 0) {
            sender = 2 + data[0] % 3;
            ++data;
            --size;
        }
        n = n < size ? n : size;
        if (forwarded) {
            tunnel.onSessionData(sender, data, static_cast<long>(n));
        } else if (tunnel.feed != nullptr && tunnel.Transporter()) {
            tunnel.feed->feed(std::vector<uint8_t>(data, data + n));
        }
        data += n;
        size -= n;
    }
    FRef<FComTransporter> held = tunnel.Transporter();
    tunnel.setTransporter(FRef<FComTransporter>());
    // The scripted transporter ends its threads before it goes.
    if (tunnel.feed != nullptr) {
        tunnel.feed->disconnect();
        while (tunnel.feed->State() != FComTransporter::STATE_DISCONNECTED) {
            std::this_thread::yield();
        }
    }
    return 0;
}
