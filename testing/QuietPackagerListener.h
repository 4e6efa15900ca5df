#pragma once

// A packager listener that ignores every event but the protocol error, which
// keeps its default body; tests and benchmarks override what they wait for.
// It stops its handler before it goes, so no event reaches a half-destroyed
// listener.

#include "FComPackager.h"

namespace FTest {

class QuietPackagerListener : public FSpace::FComPackagerEventHandler {
public:
    ~QuietPackagerListener() override { stopEventHandler(); }
    void onPackagerConnecting(FSpace::IFComPackager*) override {}
    void onPackagerConnectionOpen(FSpace::IFComPackager*) override {}
    void onPackagerConnected(FSpace::IFComPackager*) override {}
    void onPackagerConnectFailed(FSpace::IFComPackager*, unsigned int) override {}
    void onPackagerConnectionFailure(FSpace::IFComPackager*, unsigned int) override {}
    void onPackagerDisconnecting(FSpace::IFComPackager*) override {}
    void onPackagerDisconnected(FSpace::IFComPackager*, bool) override {}
    void onPackagerReconnecting(FSpace::IFComPackager*) override {}
    void onPackagerReconnected(FSpace::IFComPackager*) override {}
    void onPackagerRequiresInfo(FSpace::IFComPackager*, FSpace::FComTransporterProperty, bool&) override {}
    void onPackageReceived(FSpace::IFComPackager*, int) override {}
    void onPackageSent(FSpace::IFComPackager*, int) override {}
    void onTransporterSent(FSpace::IFComPackager*) override {}
    void onFastPackageReceived(FSpace::IFComPackager*, FSpace::FComFastPackage*) override {}
    void onFastPackageSent(FSpace::IFComPackager*, FSpace::FComFastPackage*) override {}
};

}  // namespace FTest
