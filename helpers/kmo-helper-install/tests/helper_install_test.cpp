// The helper install tool on a temporary root: what it places with which
// owner and mode, what it asks of systemd, what it refuses; the units it
// writes pass systemd-analyze and the policy reads as its actions say.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include "HelperTestKit.h"
#include "PHBundleKey.h"
#include "PHPeerCheck.h"

namespace FSpace::Testing {
namespace {

struct Installed {
    const char* label;
    const char* client;
};
constexpr Installed Helpers[] = {
    {"com.kalmo.remote.KmoServiceWarden", "KmoStatusAgent"},
    {"com.kalmo.remote.DeployHelper", "KmoSetupApp"},
};

mode_t modeOf(const std::string& path, uid_t* owner = nullptr)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return 0;
    }
    if (owner != nullptr) {
        *owner = status.st_uid;
    }
    return status.st_mode & 07777;
}

std::string output(const std::vector<std::string>& argv)
{
    ChildProcess child;
    if (!child.start(argv, true)) {
        return "not started";
    }
    std::string text;
    std::string line;
    while (child.readLine(line, 30000)) {
        text += line + "\n";
    }
    const int status = child.wait(30000);
    return text + "status " + std::to_string(status);
}

class HelperInstall : public testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_ROOT(); }
    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
};

TEST_F(HelperInstall, PlacesTheHelperItsKeyFileAndUnitsAndEnablesTheSocket)
{
    for (const Installed& helper : Helpers) {
        SCOPED_TRACE(helper.label);
        const std::string label = helper.label;
        // The warden's program stands for either helper: the tool copies bytes.
        ASSERT_TRUE(root.carry(label, KMO_SERVICE_WARDEN, KMO_HELPER_TEST_CLIENT));
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 0);
        uid_t owner = 1;
        EXPECT_EQ(modeOf(root.installedHelper(label), &owner), 0755u);
        EXPECT_EQ(owner, 0u);
        EXPECT_EQ(readFile(root.installedHelper(label)), readFile(KMO_SERVICE_WARDEN));
        const std::string keyFile = root.installedHelper(label) + ".bundle";
        EXPECT_EQ(modeOf(keyFile), 0644u);
        EXPECT_EQ(PHReadBundleKey(keyFile, "CFBundleIdentifier"), std::optional<std::string>(label));
        EXPECT_EQ(PHReadBundleKey(keyFile, "CFBundleVersion"), std::optional<std::string>("3.20.62"));
        EXPECT_EQ(PHReadBundleKey(keyFile, "AuthorizedClientSHA256"), PHFileSha256(std::string(KMO_HELPER_TEST_CLIENT)));
        for (const char* kind : {".socket", ".service"}) {
            EXPECT_EQ(modeOf(root.at("/etc/systemd/system/" + label + kind)), 0644u) << kind;
        }
        EXPECT_EQ(modeOf(root.at("/usr/lib/kalmo/helpers")), 0755u);
        // A first installation stops nothing (there is nothing to stop) and
        // its socket is listening afresh.
        const std::vector<std::string> first = root.systemctlCalls();
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()),
                  (std::vector<std::string>{"--quiet daemon-reload", "--quiet enable " + label + ".socket",
                                            "--quiet restart " + label + ".socket"}));
        EXPECT_EQ(std::count(first.begin(), first.end(), "--quiet stop " + label + ".service"), 0);
        // Installed again: the running helper stops first, the socket is bound anew.
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 0);
        const std::vector<std::string> calls = root.systemctlCalls();
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
                  (std::vector<std::string>{"--quiet stop " + label + ".service", "--quiet daemon-reload",
                                            "--quiet enable " + label + ".socket",
                                            "--quiet restart " + label + ".socket"}));

        // The written units are sound for systemd, without a warning, the
        // program where they name it.
        EXPECT_EQ(root.verifyInstalledUnits(), "status 0");
    }
}

TEST_F(HelperInstall, RefusesWhatIsNotRootsAloneUnknownLabelsAndOtherCallers)
{
    const std::string label = Helpers[0].label;
    ASSERT_TRUE(root.carry(label, KMO_SERVICE_WARDEN, KMO_HELPER_TEST_CLIENT));
    const std::string program = root.at("/usr/libexec/kalmo/KmoServiceWarden");
    const std::string client = root.at("/usr/libexec/kalmo/KmoStatusAgent");

    // A group-writable helper, a client another user may change, a linked one.
    ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 1);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chown(client.c_str(), 65534, 0), 0);
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 1);
    ASSERT_EQ(::chown(client.c_str(), 0, 0), 0);
    const std::string moved = root.at("/warden");
    ASSERT_EQ(::rename(program.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), program.c_str()), 0);
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 1);
    EXPECT_FALSE(std::filesystem::exists(root.installedHelper(label)));
    EXPECT_TRUE(root.systemctlCalls().empty());

    // Labels other than the two, no label, and a caller who is not root.
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {"com.kalmo.remote.Other"}), 2);
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {}), 2);
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {"--bundle", root.path(), label}), 1);
    ASSERT_EQ(::unlink(program.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), program.c_str()), 0);
    EXPECT_EQ(output({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KMO_HELPER_INSTALL, label}),
              "status 1");
    EXPECT_FALSE(std::filesystem::exists(root.installedHelper(label)));
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {label}), 0);
}

TEST(HelperPolicy, DeclaresTheThreeActionsWithTheirDefaults)
{
    const std::string policy = std::string(KMO_HELPER_FILES) + "/polkit/com.kalmo.remote.policy";
    const struct {
        const char* action;
        const char* active;
    } actions[] = {
        {"com.kalmo.remote.install", "auth_admin_keep"},
        {"com.kalmo.remote.execute-task", "auth_admin_keep"},
        {"com.kalmo.remote.service-control", "yes"},
    };
    for (const auto& each : actions) {
        const std::string path = std::string("//action[@id='") + each.action + "']/defaults/";
        EXPECT_EQ(output({"xmllint", "--xpath", "string(" + path + "allow_active)", policy}),
                  std::string(each.active) + "\nstatus 0")
            << each.action;
        EXPECT_EQ(output({"xmllint", "--xpath", "string(" + path + "allow_any)", policy}), "no\nstatus 0")
            << each.action;
    }
    EXPECT_EQ(output({"xmllint", "--xpath", "count(//action)", policy}), "3\nstatus 0");
}

}  // namespace
}  // namespace FSpace::Testing

namespace FSpace::Testing {
namespace {

// The installer's bundle: DIR/InstallerPackage holds the signed package
// whose bin/ carries the helper, its key file and the installer, whose
// share/units/ the helper's units and units/polkit/ the policy.
class HelperBundleInstall : public testing::Test {
protected:
    static constexpr const char* Label = "com.kalmo.remote.DeployHelper";
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(package.ok());
        const std::string tree = package.tree();
        const std::string files = KMO_HELPER_FILES;
        std::filesystem::create_directories(tree + "/share/units");
        for (const auto& [from, to] : {std::pair<std::string, std::string>{KMO_SERVICE_WARDEN, "/bin/DeployHelper"},
                                       {std::string(KMO_HELPER_BUNDLES) + "/DeployHelper.bundle", "/bin/DeployHelper.bundle"},
                                       {KMO_HELPER_TEST_CLIENT, "/bin/KmoSetupApp"},
                                       {files + "/systemd/" + Label + ".socket", std::string("/share/units/") + Label + ".socket"},
                                       {files + "/systemd/" + Label + ".service", std::string("/share/units/") + Label + ".service"}}) {
            ASSERT_TRUE(writeFile(tree + to, readFile(from))) << to;
        }
        ASSERT_TRUE(package.build(bundle() + "/InstallerPackage"));
        // A first installation: no policy yet.
        std::filesystem::remove(root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy"));
    }
    std::string bundle() const { return root.at("/media/KmoSetupApp"); }
    int installBundle() const { return root.runInstallTool(KMO_HELPER_INSTALL, {"--bundle", bundle(), Label}); }

    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
    PackageBuilder package{KMO_HELPER_FILES};
};

TEST_F(HelperBundleInstall, PlacesWhatTheSignedPackageCarriesWithThePolicy)
{
    ScopedEnv key("KMO_UPDATE_SIGNING_KEY", package.key().publicKeyHex().c_str());
    ASSERT_EQ(installBundle(), 0) << readFile(root.at("/install-tool.txt"));
    EXPECT_EQ(modeOf(root.installedHelper(Label)), 0755u);
    EXPECT_EQ(readFile(root.installedHelper(Label)), readFile(KMO_SERVICE_WARDEN));
    EXPECT_EQ(PHReadBundleKey(root.installedHelper(Label) + ".bundle", "AuthorizedClientSHA256"),
              PHFileSha256(std::string(KMO_HELPER_TEST_CLIENT)));
    const std::string policy = root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy");
    EXPECT_EQ(modeOf(policy), 0644u);
    EXPECT_EQ(readFile(policy), readFile(std::string(KMO_HELPER_FILES) + "/polkit/com.kalmo.remote.policy"));
    for (const char* kind : {".socket", ".service"}) {
        EXPECT_EQ(modeOf(root.at(std::string("/etc/systemd/system/") + Label + kind)), 0644u) << kind;
    }
    const std::vector<std::string> calls = root.systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "--quiet daemon-reload"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("--quiet restart ") + Label + ".socket"),
              calls.end());
    EXPECT_EQ(root.verifyInstalledUnits(), "status 0");
    // The unpacked copy is gone.
    EXPECT_TRUE(std::filesystem::is_empty(root.at("/var/lib/com.kalmo.remote/staging")));
}

TEST_F(HelperBundleInstall, TheInstalledUnitsKeyServesWhenTheEnvironmentIsCleared)
{
    unsetenv("KMO_UPDATE_SIGNING_KEY");
    std::filesystem::create_directories(root.at("/etc/kalmo/KalmoRemoteService"));
    writeFile(root.at("/etc/kalmo/KalmoRemoteService/environment"),
              "KMO_AES_IV=0123456789abcdef\nKMO_UPDATE_SIGNING_KEY=" + package.key().publicKeyHex() + "\n");
    EXPECT_EQ(installBundle(), 0) << readFile(root.at("/install-tool.txt"));
}

TEST_F(HelperBundleInstall, ABadSignatureOrNoKeyInstallsNothing)
{
    const std::string signature = bundle() + "/InstallerPackage/package.tar.gz.sig";
    const struct {
        const char* name;
        bool withKey;
        std::function<void()> spoil;
    } cases[] = {
        {"tampered signature", true,
         [&] {
             std::string bytes = readFile(signature);
             bytes[0] ^= 1;
             writeFile(signature, bytes);
         }},
        {"no signature", true, [&] { ::unlink(signature.c_str()); }},
        {"no key", false, [] {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(package.build(bundle() + "/InstallerPackage"));
        each.spoil();
        unsetenv("KMO_UPDATE_SIGNING_KEY");
        std::unique_ptr<ScopedEnv> key;
        if (each.withKey) {
            key = std::make_unique<ScopedEnv>("KMO_UPDATE_SIGNING_KEY", package.key().publicKeyHex().c_str());
        }
        EXPECT_EQ(installBundle(), 3);
        EXPECT_FALSE(std::filesystem::exists(root.installedHelper(Label)));
        EXPECT_FALSE(std::filesystem::exists(root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy")));
    }
}

}  // namespace
}  // namespace FSpace::Testing
