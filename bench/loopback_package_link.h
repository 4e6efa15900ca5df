#pragma once

// A bare package link to the loopback session server: the packager a session
// would use, counting the packages that arrive. The session benchmarks measure
// the same bytes through it to show what the session adds.

#include <atomic>
#include <memory>

#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "FComPackager.h"
#include "FEncCryptRsa.h"
#include "QuietPackagerListener.h"

namespace FSpace::Testing {
using Server::LoopbackSessionServer;

class LoopbackPackageLink : public FTest::QuietPackagerListener {
public:
    std::atomic<int> received{0};
    std::atomic<bool> connected{false};

    ~LoopbackPackageLink() override
    {
        if (m_packager) {
            m_packager->unregisterEventHandler(this);
        }
    }

    // Connects to the started server; false when the link does not come up in 20 s.
    bool connect(LoopbackSessionServer& server)
    {
        const Bytes key = server.signerPublicKey();
        FEncCryptRsa::PublicKeyType publicKey;
        publicKey.deserialize(key.data(), static_cast<long>(key.size()));
        m_packager = std::make_unique<FComPackager>(sessionTransporter(server.port()),
                                                    FRef<FEncProvider>(new FEncCryptRsaSigner(publicKey)));
        const Bytes iv = server.iv();
        m_packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        m_packager->registerEventHandler(this);
        m_packager->connect(L"127.0.0.1");
        return server.waitFor([&] { return connected.load(); }, 20000);
    }

    FComPackager& packager() { return *m_packager; }

    void onPackagerConnected(IFComPackager*) override { connected = true; }
    void onPackageReceived(IFComPackager* packager, int) override
    {
        packager->getPackage(0);
        ++received;
    }

private:
    std::unique_ptr<FComPackager> m_packager;
};

}  // namespace FSpace::Testing
