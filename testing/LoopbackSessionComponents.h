#pragma once

// The parts of a session that talks to the loopback server over real TCP: the
// production packager, keyed with the server's initialisation vector, and the
// timing profile the caller gives.

#include "FComPackager.h"
#include "FComSessionTiming.h"
#include "LoopbackSessionServer.h"

namespace FSpace::Testing {
using Server::Bytes;
using Server::LoopbackSessionServer;

inline FComSessionComponents loopbackComponents(const LoopbackSessionServer& server, const FComSessionTiming& timing)
{
    FComSessionComponents components = FComSessionComponents::production();
    components.timing = timing;
    const Bytes iv = server.iv();
    components.packager = [iv](FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi) {
        FComPackager* packager = new FComPackager(transporter, verifier, multi);
        packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        return FRef<IFComPackager>(packager);
    };
    return components;
}

}  // namespace FSpace::Testing
