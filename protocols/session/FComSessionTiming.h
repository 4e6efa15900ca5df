#pragma once

// The session's waits and periods, and the components it is built from.
// Production sessions use the defaults; tests pass a shortened profile and
// their own packager and tunnel through the protected constructor.

#include <functional>

#include "FComPackager.h"
#include "FTypeRef.h"

namespace FSpace {

class FComSessionTunnel;

struct FComSessionTiming {
    unsigned int keepAliveMs = 5000;
    unsigned int readyToSendMs = 50;
    // The listening side's wait for a direct peer; the connecting side adds
    // directConnectExtraMs to it.
    unsigned int directTimeoutMs = 3000;
    unsigned int directConnectExtraMs = 1000;
    unsigned int fastTunnelTimeoutMs = 10000;
    // Not a time, but set with the profile so that tests can reach it: the most
    // unread channel bytes all receive buffers together keep for their readers.
    long maxUnreadBytes = 256L * 1024 * 1024;
    // Likewise: the most (channel, sender) pairs with a receive buffer or a
    // decryption stream. Each costs at least a buffer granule, so the unread
    // bound alone would not bound them.
    long maxReceivePairs = 16384;
};

struct FComSessionComponents {
    // Builds the packager over the main transporter (null: the packager's own
    // aggregator), with the signature verifier (may be empty) and the
    // multi-channel flag. Never returns an empty reference.
    using PackagerMaker =
        std::function<FRef<IFComPackager>(FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi)>;
    using TunnelMaker = std::function<FRef<FComSessionTunnel>()>;

    PackagerMaker packager;
    TunnelMaker tunnel;
    FComSessionTiming timing;
    // False: the derived class calls startSessionThreads() once it is built,
    // so that no session thread calls an override of a half-built object.
    bool startThreads = true;

    // The real packager and tunnel with the shipped timing.
    static FComSessionComponents production();
};

}  // namespace FSpace
