#pragma once

// The installer bundle as the build makes it, made afresh in a temporary
// folder by the build's own scripts: the built package signed by the signing
// script with a key of the test's own, the bundle laid out from it, zipped
// and the zip signed the same way.
//
// A suite gets the built package's paths (KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE,
// KMO_INSTALLER_BUNDLE, KMO_INSTALLER_ZIP, KMO_HAVE_SETUP_APP) and a dependency
// on the bundle target by naming itself in the global property
// KMO_INSTALLER_BUNDLE_SUITES before installer/package is configured.
//
// Typical use:
//     InstallerBundle bundle(KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE);
//     ASSERT_TRUE(bundle.ok());
//     FEncSettings::set(FEncSettings::UpdateSigningKey, bundle.key().publicKeyHex().c_str());
//     ... run bundle.file("MacOS/KmoSetupApp") ...

#include <string>
#include <vector>

#include "PeerProcess.h"
#include "UpdatePackageFixture.h"

namespace FSpace::Testing {

class InstallerBundle {
public:
    // package: the build's "package.tar.gz"; scripts: the folder of its
    // "sign.cmake" and "bundle.cmake".
    InstallerBundle(std::string package, std::string scripts);

    bool ok() const { return m_ok; }
    // What went wrong when !ok().
    const std::string& error() const { return m_error; }
    const UpdateSigningKey& key() const { return m_key; }

    // "<folder>/KmoSetupApp.app", its "Contents" and a file under that.
    std::string path() const { return m_dir.file("KmoSetupApp.app"); }
    std::string contents() const { return path() + "/Contents"; }
    std::string file(const std::string& underContents) const { return contents() + "/" + underContents; }
    // The signed zip of the bundle ("KmoSetupApp.zip", ".sig" beside it).
    std::string zip() const { return m_dir.file("KmoSetupApp.zip"); }

    // Runs the signing script on file with the test key, checked against
    // publicHex (the update-signing key setting): cmake's exit status.
    int sign(const std::string& file, const std::string& publicHex) const;
    // Runs the signing script without a key: cmake's exit status.
    int signWithoutKey(const std::string& file) const;

private:
    int runScript(const std::string& script, const std::vector<std::string>& definitions, const std::string& log) const;

    const std::string m_package;
    const std::string m_scripts;
    TempDir m_dir{"kmo-installer-bundle"};
    UpdateSigningKey m_key;
    std::string m_error;
    bool m_ok = false;
};

}  // namespace FSpace::Testing
