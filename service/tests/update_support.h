#pragma once

// A service whose automatic update runs against the update fixture over
// HTTPS with the test CA and a fresh signing key, hosted by the daemon's
// real host so that the installer is really started and waited for.

#include <filesystem>
#include <memory>
#include <string>

#include "FComHttp.h"
#include "FComHttpCurl.h"
#include "FEncSettings.h"
#include "FOSXRemoteServiceApp.h"
#include "UpdatePackageFixture.h"
#include "service_link_support.h"

namespace ServiceTest {

class UpdateService : public LinkService {
public:
    using LinkService::LinkService;

    // The real notification, not the recording of LinkService.
    void onServiceAutoUpdateNotification(const wchar_t* url) override
    {
        KmoHostService::onServiceAutoUpdateNotification(url);
    }
    FRef<FComHttpBase> createUpdateClient() override
    {
        return scriptedClient ? scriptedClient : KmoHostService::createUpdateClient();
    }
    // The update's body on the calling thread.
    void run(const std::string& url) { threaded_performAutoupdate(widenBytes(url)); }

    FRef<FComHttpBase> scriptedClient;
};

struct UpdateFixture : LinkFixture {
    // The private folder the updates of the program saved into.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(narrowBytes(KmoHostService::executeFolder()), ignored);
    }
    void SetUp() override
    {
        Testing::unsetProxyEnvironment();
        ASSERT_TRUE(updates.start());
        FComHttpBase::setCaFile(updates.caFile().c_str());
        FEncSettings::set(FEncSettings::UpdateSigningKey, updates.key().publicKeyHex().c_str());
        settings("");
        const char* argv[] = {"com.kalmo.remote.KmoHostService", "--foreground"};
        app = std::make_unique<FOSXRemoteServiceApp>(FAppContext(2, argv), [this](FServiceContainer& container) {
            auto made = std::make_unique<UpdateService>(container, platform);
            service = made.get();
            return made;
        });
    }
    void TearDown() override
    {
        app.reset();
        FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
        FComHttpBase::setCaFile(nullptr);
    }
    std::string updateError()
    {
        FGStr<wchar_t> text;
        platform.preferences().getData(L"AutoupdateError", text);
        return narrowBytes(text);
    }
    void setUpdateError(const std::string& text)
    {
        platform.preferences().setData(L"AutoupdateError", widenBytes(text));
    }

    Testing::UpdatePackageFixture updates;
    std::unique_ptr<FOSXRemoteServiceApp> app;
    UpdateService* service = nullptr;
};

}  // namespace ServiceTest
