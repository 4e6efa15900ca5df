// What the build makes for the installer: the package archive, its
// configuration and signature, the bundle laid out from it and its zip, the
// units and desktop entries it carries. Each is checked by an independent
// reader (bsdtar, openssl, systemd-analyze, desktop-file-validate) and by the
// project's own consumers (the download check, the archive unpacker).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "FEncCryptRsa.h"
#include "FEncSettings.h"
#include "HelperTestKit.h"
#include "InstallerBundle.h"
#include "PHBundleKey.h"
#include "PHPeerCheck.h"
#include "PeerProcess.h"
#include "RootListing.h"
#include "UnzipApp.h"

namespace fs = std::filesystem;

namespace FSpace::Testing {
namespace {

// A status of -1 stays when the program could not be started, which sets that apart from an exit
// status of 0.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a program to its end: exit status and standard output (standard
// error appended after a "--stderr--" line).
Outcome run(const std::vector<std::string>& argv, const std::string& errorLog)
{
    Outcome result;
    ChildProcess child;
    if (!child.start(argv, true, errorLog)) {
        return result;
    }
    std::string line;
    // Output is read to its end before the wait, since a child that fills its pipe would block and
    // not exit. Each line gets its line break back, even a last one that had none.
    while (child.readLine(line, 60000)) {
        result.output += line + "\n";
    }
    result.status = child.wait(60000);
    // The marker is added even when standard error is empty. Parsers cut the text there, and a
    // program that printed nothing gives exactly "--stderr--\n".
    result.output += "--stderr--\n" + readFile(errorLog);
    return result;
}

// Splits at line breaks without an extra entry at the end: "a\nb\n" gives "a" and "b", while an
// empty line in the middle stays as "". Callers therefore skip empty lines themselves.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        // For a last line without a break, end is npos. The count given to substr is then larger
        // than the rest and is clipped, and at moves to the end to stop the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

bool sameBytes(const std::string& a, const std::string& b)
{
    std::error_code code;
    // The error_code forms turn a missing file into false where the others would throw, and
    // checking both files first means that two missing ones do not count as equal.
    return fs::is_regular_file(a, code) && fs::is_regular_file(b, code) && readFile(a) == readFile(b);
}

bool verifiesWithUpdateKey(const std::string& file, const std::string& publicHex)
{
    FEncSettings::set(FEncSettings::UpdateSigningKey, publicHex.c_str());
    FEncCryptRsa::PublicKeyType key;
    const bool haveKey = fEncUpdateSigningKey(key) == F_ENC_OK;
    // The setting is shared by the whole process, so it is cleared before the first return;
    // otherwise the key would carry over into later checks.
    FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
    if (!haveKey) {
        return false;
    }
    const std::string bytes = readFile(file);
    const std::string signature = readFile(file + ".sig");
    FEncCryptRsaSigner signer(key);
    return signer.verifyDetached(bytes.data(), static_cast<long>(bytes.size()), signature.data(),
                                 static_cast<long>(signature.size())) == F_ENC_OK;
}

// A macro because GTEST_SKIP returns from the function it stands in, and that has to be the test
// itself. The do-while makes it one statement that takes a semicolon.
#define SKIP_WITHOUT_SETUP_APP()                                                \
    do {                                                                        \
        if (!KMO_HAVE_SETUP_APP) {                                              \
            GTEST_SKIP() << "the target KmoSetupApp is not part of this build"; \
        }                                                                       \
    } while (false)

class PackageArtefacts : public testing::Test {
protected:
    // The package unpacked by bsdtar: its folder, "" when bsdtar failed.
    std::string unpack()
    {
        const std::string folder = m_dir.file("unpacked");
        fs::create_directories(folder);
        const Outcome tar = run({"bsdtar", "-xzf", KMO_PACKAGE_FILE, "-C", folder}, m_dir.file("bsdtar.txt"));
        // An ASSERT needs a function that returns void, so a failure is recorded here and reported
        // by the empty result. Callers assert that the folder name is not empty before they use
        // it.
        EXPECT_EQ(tar.status, 0) << tar.output;
        return tar.status == 0 ? folder : "";
    }

    // GoogleTest makes a new fixture for each test, so files with the same name in different tests
    // do not meet.
    TempDir m_dir{"kmo-package-test"};
};

// The archive's entries: relative names, folders and files, nothing else.
TEST_F(PackageArtefacts, ArchiveListsExactlyTheLayout)
{
    SKIP_WITHOUT_SETUP_APP();
    // The verbose listing starts each line with the type and permissions and ends it with the
    // name; the checks below use these two parts.
    const Outcome listing = run({"bsdtar", "-tvzf", KMO_PACKAGE_FILE}, m_dir.file("bsdtar.txt"));
    ASSERT_EQ(listing.status, 0) << listing.output;
    const std::set<std::string> folders{"bin",
                                        "share",
                                        "share/KmoStatusAgent",
                                        "share/KmoStatusAgent/en.lproj",
                                        "share/KmoSetupApp",
                                        "share/KmoSetupApp/en.lproj",
                                        "share/units",
                                        "config",
                                        "config/KalmoRemoteService",
                                        "config/KalmoDesk",
                                        "units",
                                        "units/system",
                                        "units/user",
                                        "units/polkit",
                                        "units/sysusers",
                                        "units/applications"};
    const std::set<std::string> programs{
        "bin/KmoHostService",     "bin/KmoStatusAgent",      "bin/DeployHelper",   "bin/KmoServiceWarden",
        "bin/kmo-helper-install", "bin/KmoSetupApp",         "bin/KmoRemovalTool", "bin/kmo-pac",
        "bin/KalmoDesk",          "bin/UninstallDHAgent.sh", "bin/PostInstall.sh", "bin/PostUninstall.sh"};
    // Together with the two sets above this is the whole layout. A file added to the package has
    // to be entered in one of them, and the set chosen decides which mode is demanded.
    const std::set<std::string> data{"bin/DeployHelper.bundle",
                                     "bin/KmoServiceWarden.bundle",
                                     "share/language.xml",
                                     "share/debian-packages",
                                     "share/KmoStatusAgent/en.lproj/Localizable.strings",
                                     "share/KmoStatusAgent/ConnectedStatusIcon.png",
                                     "share/KmoStatusAgent/ControlledStatusIcon.png",
                                     "share/KmoSetupApp/en.lproj/Localizable.strings",
                                     "share/units/com.kalmo.remote.DeployHelper.socket",
                                     "share/units/com.kalmo.remote.DeployHelper.service",
                                     "share/units/com.kalmo.remote.KmoServiceWarden.socket",
                                     "share/units/com.kalmo.remote.KmoServiceWarden.service",
                                     "config/KalmoRemoteService/settings.xml",
                                     "config/KalmoRemoteService/environment",
                                     "config/KalmoDesk/moduleconfig.xml",
                                     "units/system/com.kalmo.remote.KmoHostService.service",
                                     "units/user/com.kalmo.remote.KmoStatusAgent.service",
                                     "units/polkit/com.kalmo.remote.policy",
                                     "units/sysusers/kalmo.conf",
                                     "units/applications/com.kalmo.remote.KalmoDesk.desktop",
                                     "units/applications/com.kalmo.remote.KmoRemovalTool.desktop"};

    std::set<std::string> seen;
    // Cut at the marker, so that messages on standard error are not taken for entries.
    for (const std::string& line : lines(listing.output.substr(0, listing.output.find("--stderr--")))) {
        if (line.empty()) {
            continue;
        }
        // Ten characters: the type and nine permission bits, as in "drwxr-xr-x". The name is what
        // follows the last space, which relies on the layout having no names with spaces.
        const std::string mode = line.substr(0, 10);
        std::string name = line.substr(line.rfind(' ') + 1);
        ASSERT_FALSE(name.empty()) << line;
        // An absolute name or one with ".." could be unpacked outside the target folder.
        EXPECT_NE(name[0], '/') << line;
        EXPECT_EQ(name.find(".."), std::string::npos) << line;
        // Brings names to the form used in the sets: "./bin/" loses its last slash and then "./",
        // leaving "bin". An entry for the top folder itself, "./", ends as "." and is reported as
        // not in the layout.
        if (name.back() == '/') {
            name.pop_back();
        }
        if (name.rfind("./", 0) == 0) {
            name.erase(0, 2);
        }
        // insert reports false for a name already in the set, which catches an entry that the
        // archive holds twice.
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << line;
        if (folders.count(name) != 0) {
            EXPECT_EQ(mode[0], 'd') << line;
        } else if (programs.count(name) != 0) {
            EXPECT_EQ(mode[0], '-') << line;
            // Programs are checked for the owner's bits alone; for data files the whole mode has
            // to match.
            EXPECT_EQ(mode.substr(1, 3), "rwx") << line;
        } else if (data.count(name) != 0) {
            EXPECT_EQ(mode[0], '-') << line;
            // The key settings are root's alone.
            EXPECT_EQ(mode, name == "config/KalmoRemoteService/environment" ? "-rw-------" : "-rw-r--r--") << line;
        } else {
            ADD_FAILURE() << "not in the layout: " << line;
        }
    }
    std::set<std::string> expected = folders;
    expected.insert(programs.begin(), programs.end());
    expected.insert(data.begin(), data.end());
    // The loop has found entries that do not belong; comparing the sets also finds those that are
    // missing.
    EXPECT_EQ(seen, expected);
}

TEST_F(PackageArtefacts, EnvironmentScriptWritesALineForEachKeySettingGiven)
{
    // Each case gives the definitions passed to the script, 0 for success or 1 for failure, and
    // the exact file content. A null text means that no file may be left behind, while "" means
    // that an empty file is expected.
    const struct {
        std::vector<std::string> definitions;
        int status;
        const char* text;
    } cases[] = {
        {{"KMO_AES_KEY_PHRASE=0123456789abcdef0123456789abcdef", "KMO_AES_IV=0123456789abcdef",
          "KMO_PACKAGER_IV=fedcba9876543210", "KMO_SIGNER_KEY=30819f300d", "KMO_UPDATE_SIGNING_KEY=30820122300d"},
         0,
         "KMO_AES_KEY_PHRASE=0123456789abcdef0123456789abcdef\nKMO_AES_IV=0123456789abcdef\n"
         "KMO_PACKAGER_IV=fedcba9876543210\nKMO_SIGNER_KEY=30819f300d\nKMO_UPDATE_SIGNING_KEY=30820122300d\n"},
        {{}, 0, ""},
        // Unset and empty are alike; characters pass as they are.
        {{"KMO_AES_IV=", "KMO_SIGNER_KEY=a b;c=d"}, 0, "KMO_SIGNER_KEY=a b;c=d\n"},
        // A line break would inject a further setting: refused, nothing written.
        {{"KMO_AES_IV=0123456789abcdef\nLD_PRELOAD=/tmp/x.so"}, 1, nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        const std::string output = m_dir.file("environment-" + std::to_string(index++));
        std::vector<std::string> argv{KMO_CMAKE_COMMAND, "-D", "OUTPUT=" + output};
        // CMake wants its -D definitions before -P, so the script's path is appended last. Each
        // definition is one argument of its own, which keeps blanks and semicolons in a value
        // together.
        for (const std::string& definition : c.definitions) {
            argv.push_back("-D");
            argv.push_back(definition);
        }
        argv.push_back("-P");
        argv.push_back(std::string(KMO_PACKAGE_SOURCE) + "/environment.cmake");
        const Outcome script = run(argv, m_dir.file("cmake.txt"));
        // Any status other than 0 is folded into 1, since the cases tell success from failure and
        // not one error code from another.
        EXPECT_EQ(script.status == 0 ? 0 : 1, c.status) << script.output;
        if (c.text != nullptr) {
            EXPECT_EQ(readFile(output), c.text);
            struct stat status {};
            ASSERT_EQ(::stat(output.c_str(), &status), 0);
            // The mask takes in the set-id and sticky bits too, so the mode must be exactly read
            // and write for the owner. The empty file of the second case is held to this as well.
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        } else {
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

// The bundle the kit makes with the build's scripts and a test key: every
// signature verifies with openssl and with the update check, and only with
// the right key; the signing script refuses a key whose public half is not
// the configured one.
TEST_F(PackageArtefacts, SignaturesVerifyAndAMismatchingKeyFailsPackaging)
{
    InstallerBundle bundle(KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    UpdateSigningKey other;
    ASSERT_TRUE(other.make());
    // Two files carry signatures: the package inside the bundle, and the zip made from the whole
    // bundle.
    for (const std::string& file : {bundle.file("InstallerPackage/package.tar.gz"), bundle.zip()}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(file + ".sig"));
        // openssl computes the SHA-256 digest itself and exits with 0 when the signature fits, so
        // this result does not depend on the project's own code.
        const Outcome openssl = run(
            {"openssl", "dgst", "-sha256", "-verify", bundle.key().publicKeyPem(), "-signature", file + ".sig", file},
            m_dir.file("openssl.txt"));
        EXPECT_EQ(openssl.status, 0) << openssl.output;
        EXPECT_TRUE(verifiesWithUpdateKey(file, bundle.key().publicKeyHex()));
        // The same file and signature are tried with an unrelated key; without this a check that
        // accepts everything would pass too.
        EXPECT_FALSE(verifiesWithUpdateKey(file, other.publicKeyHex()));
    }

    // The signing trials below write and delete signatures, so they work on a copy and leave the
    // build's package as it is.
    const std::string copy = m_dir.file("package.tar.gz");
    fs::copy_file(KMO_PACKAGE_FILE, copy);
    ASSERT_TRUE(writeFile(copy + ".sig", "stale"));
    // The bundle's private key is paired with another key's public half, then with none. Both
    // calls must fail, and the stale signature written above must be gone afterwards, so that it
    // cannot be shipped with the file.
    EXPECT_NE(bundle.sign(copy, other.publicKeyHex()), 0);
    EXPECT_NE(bundle.sign(copy, ""), 0);
    EXPECT_FALSE(fs::exists(copy + ".sig"));
    // Without a key the file stays unsigned, never with an old signature.
    ASSERT_TRUE(writeFile(copy + ".sig", "stale"));
    EXPECT_EQ(bundle.signWithoutKey(copy), 0);
    EXPECT_FALSE(fs::exists(copy + ".sig"));
    // A tampered byte fails both checks.
    EXPECT_EQ(bundle.sign(copy, bundle.key().publicKeyHex()), 0);
    std::string bytes = readFile(copy);
    // XOR with 1 flips the lowest bit, so the byte in the middle changes whatever its value and
    // the length stays the same. The signature was made just before and fitted the unchanged file.
    bytes[bytes.size() / 2] ^= 0x01;
    ASSERT_TRUE(writeFile(copy, bytes));
    EXPECT_FALSE(verifiesWithUpdateKey(copy, bundle.key().publicKeyHex()));
    EXPECT_NE(
        run({"openssl", "dgst", "-sha256", "-verify", bundle.key().publicKeyPem(), "-signature", copy + ".sig", copy},
            m_dir.file("openssl.txt"))
            .status,
        0);
}

// The bundle's programs are the archive's own files, byte for byte: the
// build's bundle and the kit's alike.
TEST_F(PackageArtefacts, BundleProgramsAreThePackagesFiles)
{
    const std::string unpacked = unpack();
    ASSERT_FALSE(unpacked.empty());
    InstallerBundle bundle(KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    // The helper goes by its label inside the bundle, so each pair ties the package's name to the
    // bundle's name for the same content.
    const struct {
        const char* inPackage;
        const char* inContents;
    } places[] = {
        {"bin/kmo-helper-install", "MacOS/kmo-helper-install"},
        {"bin/DeployHelper", "Library/LaunchServices/com.kalmo.remote.DeployHelper"},
        {"bin/DeployHelper.bundle", "Library/LaunchServices/com.kalmo.remote.DeployHelper.bundle"},
    };
    // The build's bundle and the kit's one go through the same checks, so a difference between the
    // two ways of making it shows up here.
    for (const std::string& contents : {std::string(KMO_INSTALLER_BUNDLE) + "/Contents", bundle.contents()}) {
        for (const auto& place : places) {
            EXPECT_TRUE(sameBytes(unpacked + "/" + place.inPackage, contents + "/" + place.inContents))
                << contents << "/" << place.inContents;
        }
        EXPECT_TRUE(sameBytes(KMO_PACKAGE_FILE, contents + "/InstallerPackage/package.tar.gz")) << contents;
        struct stat status {};
        ASSERT_EQ(::stat((contents + "/Library/LaunchServices/com.kalmo.remote.DeployHelper").c_str(), &status), 0);
        // All three execute bits are needed: 0755 & 0111 gives 0111 and passes, while 0744 & 0111
        // gives 0100 and fails.
        EXPECT_EQ(status.st_mode & 0111, 0111u);
    }
}

TEST_F(PackageArtefacts, BundleInstallerAndTextsAreThePackagesFiles)
{
    // The installer program and its texts exist only when their target is built, so they have a
    // test of their own and the one above can run without them.
    SKIP_WITHOUT_SETUP_APP();
    const std::string unpacked = unpack();
    ASSERT_FALSE(unpacked.empty());
    InstallerBundle bundle(KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    for (const std::string& contents : {std::string(KMO_INSTALLER_BUNDLE) + "/Contents", bundle.contents()}) {
        EXPECT_TRUE(sameBytes(unpacked + "/bin/KmoSetupApp", contents + "/MacOS/KmoSetupApp")) << contents;
        EXPECT_TRUE(sameBytes(unpacked + "/share/KmoSetupApp/en.lproj/Localizable.strings",
                              contents + "/Resources/en.lproj/Localizable.strings"))
            << contents;
    }
}

// The install tool takes the installing helper from the kit's bundle: the
// helper, its units and the policy from the signed package, the installer's
// hash for the peer check; a package signed by another key installs nothing.
TEST_F(PackageArtefacts, InstallToolInstallsTheHelperFromTheBundle)
{
    SKIP_UNLESS_ROOT();
    SKIP_WITHOUT_SETUP_APP();
    InstallerBundle bundle(KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    const std::string label = "com.kalmo.remote.DeployHelper";
    {
        // The block ends with the first root and its key setting, so the second attempt starts
        // with an empty root and another key.
        HelperTestRoot root(KMO_HELPER_FILES, KMO_HELPER_BUNDLES);
        ScopedEnv key("KMO_UPDATE_SIGNING_KEY", bundle.key().publicKeyHex().c_str());
        // The bundle folder and the helper's label are the tool's whole input on the command line;
        // the key to check the package with is set in the environment above.
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {"--bundle", bundle.contents(), label}), 0)
            << readFile(root.at("/install-tool.txt"));
        EXPECT_TRUE(sameBytes(bundle.file("Library/LaunchServices/com.kalmo.remote.DeployHelper"),
                              root.installedHelper(label)));
        // The installed helper's bundle file must name the hash of this very installer program. A
        // changed installer has another hash and would no longer match the entry.
        EXPECT_EQ(PHReadBundleKey(root.installedHelper(label) + ".bundle", "AuthorizedClientSHA256"),
                  PHFileSha256(bundle.file("MacOS/KmoSetupApp")));
        for (const std::string& unit : {label + ".socket", label + ".service"}) {
            EXPECT_TRUE(
                sameBytes(std::string(KMO_HELPER_FILES) + "/systemd/" + unit, root.at("/etc/systemd/system/" + unit)))
                << unit;
        }
        EXPECT_TRUE(sameBytes(std::string(KMO_HELPER_FILES) + "/polkit/com.kalmo.remote.policy",
                              root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy")));
    }
    HelperTestRoot root(KMO_HELPER_FILES, KMO_HELPER_BUNDLES);
    UpdateSigningKey other;
    ASSERT_TRUE(other.make());
    ScopedEnv key("KMO_UPDATE_SIGNING_KEY", other.publicKeyHex().c_str());
    // The same bundle is offered and only the configured key differs. The exact status 3 keeps
    // other failures from passing as this refusal, and the check after it shows that no helper was
    // left in place.
    EXPECT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {"--bundle", bundle.contents(), label}), 3);
    EXPECT_FALSE(fs::exists(root.installedHelper(label)));
}

// The update archive holds the bundle alone, and the service's unpacker
// opens it to the same tree.
TEST_F(PackageArtefacts, ZipHoldsTheBundleAloneAndUnpacksToIt)
{
    const Outcome listing = run({"bsdtar", "-tf", KMO_INSTALLER_ZIP}, m_dir.file("bsdtar.txt"));
    ASSERT_EQ(listing.status, 0) << listing.output;
    size_t entries = 0;
    for (const std::string& name : lines(listing.output.substr(0, listing.output.find("--stderr--")))) {
        if (!name.empty()) {
            // Counted because the loop would pass without a single check on an empty listing; the
            // count is tested below.
            ++entries;
            // rfind with position 0 compares the start of the name alone, so the folder's name
            // further inside a path does not count.
            EXPECT_TRUE(name == "KmoSetupApp.app/" || name.rfind("KmoSetupApp.app/", 0) == 0) << name;
        }
    }
    EXPECT_GT(entries, 5u);

    const std::string zip = m_dir.file("update.zip");
    fs::copy_file(KMO_INSTALLER_ZIP, zip);
    const std::string target = m_dir.file("target");
    // Widened one char at a time, which is right for ASCII paths; the result is narrowed in the
    // same way for the comparison.
    std::wstring wideZip(zip.begin(), zip.end());
    std::wstring wideTarget(target.begin(), target.end());
    // The unpacker is given the zip and a target folder and returns the path of the program inside
    // the unpacked bundle, not the folder.
    const FGStr<wchar_t> program = Tal::UnzipApp(wideZip.c_str(), wideTarget.c_str());
    const std::wstring wideProgram(program.c_str());
    EXPECT_EQ(std::string(wideProgram.begin(), wideProgram.end()),
              target + "/KmoSetupApp.app/Contents/MacOS/KmoSetupApp");

    // The same paths, types and execute bits as the build's bundle.
    const RootListing built(KMO_INSTALLER_BUNDLE);
    const RootListing opened(target + "/KmoSetupApp.app");
    // Fatal, because the loop below looks up each built path in the opened tree. Both listings are
    // printed to show which side has more.
    ASSERT_EQ(opened.paths(), built.paths()) << opened.text() << "--\n" << built.text();
    for (const auto& [path, entry] : built.entries()) {
        const RootEntry* other = opened.at(path);
        ASSERT_NE(other, nullptr) << path;
        EXPECT_EQ(other->type, entry.type) << path;
        if (entry.type == 'f') {
            // The owner's execute bit alone is compared: 0755 against 0700 passes, 0755 against
            // 0644 does not.
            EXPECT_EQ(other->mode & 0100, entry.mode & 0100) << path;
            // The listing's paths begin with a slash, so they are appended to the roots directly.
            EXPECT_TRUE(sameBytes(std::string(KMO_INSTALLER_BUNDLE) + path, target + "/KmoSetupApp.app" + path))
                << path;
        }
    }
}

// Every unit the package carries is sound for systemd with the programs it
// names in place, and both desktop entries are valid.
TEST_F(PackageArtefacts, UnitsVerifyAndDesktopEntriesValidate)
{
    const std::string unpacked = unpack();
    ASSERT_FALSE(unpacked.empty());
    // A root with the programs where the units name them and the units where
    // the installation puts them.
    HelperTestRoot root(KMO_HELPER_FILES, KMO_HELPER_BUNDLES);
    // The targets are the paths that the units start their programs from. A path changed in a unit
    // has to be changed here as well, or the verification will not find the program.
    const struct {
        const char* from;
        const char* to;
    } places[] = {
        {"bin/KmoHostService", "/usr/libexec/kalmo/KmoHostService"},
        {"bin/KmoStatusAgent", "/usr/libexec/kalmo/KmoStatusAgent"},
        {"bin/DeployHelper", "/usr/lib/kalmo/helpers/com.kalmo.remote.DeployHelper"},
        {"bin/KmoServiceWarden", "/usr/lib/kalmo/helpers/com.kalmo.remote.KmoServiceWarden"},
    };
    for (const auto& place : places) {
        // copy_file does not create folders, so the parent is made first.
        fs::create_directories(fs::path(root.at(place.to)).parent_path());
        fs::copy_file(unpacked + "/" + place.from, root.at(place.to));
    }
    size_t units = 0;
    for (const char* folder : {"units/system", "units/user", "share/units"}) {
        // User units go to systemd's folder for user units; the other two sources, the service's
        // and the helpers', both go to the system folder.
        const std::string to =
            root.at(std::string(folder) == "units/user" ? "/etc/systemd/user" : "/etc/systemd/system");
        fs::create_directories(to);
        for (const auto& entry : fs::directory_iterator(unpacked + "/" + folder)) {
            fs::copy_file(entry.path(), to + "/" + entry.path().filename().string());
            ++units;
        }
    }
    // One unit from units/system, one from units/user and four from share/units, a socket and a
    // service for each of the two helpers. A new unit needs this number raised.
    ASSERT_EQ(units, 6u);
    // No warning either.
    EXPECT_EQ(root.verifyInstalledUnits(), "status 0");

    const std::string applications = unpacked + "/units/applications";
    for (const char* name : {"com.kalmo.remote.KalmoDesk.desktop", "com.kalmo.remote.KmoRemovalTool.desktop"}) {
        const Outcome validate = run({"desktop-file-validate", applications + "/" + name}, m_dir.file("validate.txt"));
        EXPECT_EQ(validate.status, 0) << name << "\n" << validate.output;
        // No hint or warning either.
        EXPECT_EQ(validate.output, "--stderr--\n") << name;
    }
}

// The packaged settings name the client and, when the build names one, the
// session server, which the client's configuration then lists with the
// signer key; the package carries what the build configured.
TEST_F(PackageArtefacts, ConfigurationNamesTheClientAndTheConfiguredServer)
{
    // The cases run the configuration script by itself. Status 1 stands for any failure, and a
    // null modules text marks the cases in which nothing may be written.
    const struct {
        std::vector<std::string> definitions;
        int status;
        const char* server;   // the settings' server element; null: none
        const char* modules;  // what moduleconfig.xml holds
    } cases[] = {
        {{}, 0, nullptr, "<Customization/>\n"},
        {{"KMO_PACKAGE_SERVER=127.0.0.1", "KMO_SIGNER_KEY=30819f"},
         0,
         "<DirectConnectionServer>127.0.0.1</DirectConnectionServer>",
         "<Customization>\n  <strServerList>10000-999999999:127.0.0.1</strServerList>\n"
         "  <strStartParametersMaster>/transport:tcp</strStartParametersMaster>\n"
         "  <strStartParametersClient>/transport:tcp</strStartParametersClient>\n"
         "  <strServerSignPK>30819f</strServerSignPK>\n  <iREConfirmationTimeout>0</iREConfirmationTimeout>\n"
         "</Customization>\n"},
        // Host and port, read alike by the service and the client.
        {{"KMO_PACKAGE_SERVER=127.0.0.1:5000"},
         0,
         "<DirectConnectionServer>127.0.0.1:5000</DirectConnectionServer>",
         "<Customization>\n  <strServerList>10000-999999999:127.0.0.1:5000</strServerList>\n"
         "  <strStartParametersMaster>/transport:tcp</strStartParametersMaster>\n"
         "  <strStartParametersClient>/transport:tcp</strStartParametersClient>\n"
         "  <strServerSignPK></strServerSignPK>\n  <iREConfirmationTimeout>0</iREConfirmationTimeout>\n"
         "</Customization>\n"},
        // A value neither program could read stops the build.
        {{"KMO_PACKAGE_SERVER=127.0.0.1:"}, 1, nullptr, nullptr},
        {{"KMO_PACKAGE_SERVER=127.0.0.1:70000"}, 1, nullptr, nullptr},
        {{"KMO_PACKAGE_SERVER=http://127.0.0.1/"}, 1, nullptr, nullptr},
        // Markup in a setting would change the files' structure.
        {{"KMO_PACKAGE_SERVER=a</DirectConnectionServer><KalmoClient>/tmp/x"}, 1, nullptr, nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        // Each case has a numbered folder of its own, so a file left by an earlier case cannot
        // satisfy a later one.
        const std::string output = m_dir.file("config-" + std::to_string(index++));
        std::vector<std::string> argv{KMO_CMAKE_COMMAND, "-D", "OUTPUT_DIR=" + output, "-D",
                                      std::string("TEMPLATES=") + KMO_PACKAGE_SOURCE + "/templates"};
        for (const std::string& definition : c.definitions) {
            argv.push_back("-D");
            argv.push_back(definition);
        }
        argv.push_back("-P");
        argv.push_back(std::string(KMO_PACKAGE_SOURCE) + "/configuration.cmake");
        const Outcome script = run(argv, m_dir.file("cmake.txt"));
        EXPECT_EQ(script.status == 0 ? 0 : 1, c.status) << script.output;
        if (c.status != 0) {
            // The message has to name the setting at fault, which also tells this refusal from a
            // failure for some other reason.
            EXPECT_NE(script.output.find("KMO_PACKAGE_SERVER"), std::string::npos) << script.output;
        }
        // A refused value must leave no output folder at all, and there are no files to compare,
        // so the loop goes on to the next case.
        if (c.modules == nullptr) {
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        const std::string settings = readFile(output + "/KalmoRemoteService/settings.xml");
        // Without a server the line is left out altogether and is not written as an empty element,
        // so the client's line is the only one between the Settings tags.
        EXPECT_EQ(settings, std::string("<Settings>\n<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n") +
                                (c.server ? std::string(c.server) + "\n" : "") + "</Settings>\n");
        EXPECT_EQ(readFile(output + "/KalmoDesk/moduleconfig.xml"), c.modules);
        // The comparisons above fix the text; xmllint checks separately that both files are
        // well-formed XML.
        const Outcome lint = run(
            {"xmllint", "--noout", output + "/KalmoRemoteService/settings.xml", output + "/KalmoDesk/moduleconfig.xml"},
            m_dir.file("xmllint.txt"));
        EXPECT_EQ(lint.status, 0) << lint.output;
    }

    const std::string unpacked = unpack();
    ASSERT_FALSE(unpacked.empty());
    // The cases above used files made for this test. Here the files that the build itself
    // configured are compared with those in the archive.
    for (const char* file : {"KalmoRemoteService/settings.xml", "KalmoDesk/moduleconfig.xml"}) {
        EXPECT_TRUE(sameBytes(std::string(KMO_PACKAGE_CONFIG) + "/" + file, unpacked + "/config/" + file)) << file;
    }
}

// The Debian packages the package names: the README's one apt-get line for a
// target machine lists the same, and every library a packaged program links
// comes from one of them or what they depend on.
TEST_F(PackageArtefacts, DebianPackagesAreNamedAndCoverEveryLinkedLibrary)
{
    SKIP_WITHOUT_SETUP_APP();
    const std::string unpacked = unpack();
    ASSERT_FALSE(unpacked.empty());
    std::set<std::string> named;
    for (const std::string& line : lines(readFile(unpacked + "/share/debian-packages"))) {
        if (!line.empty()) {
            named.insert(line);
        }
    }
    ASSERT_FALSE(named.empty());

    const std::string readme = readFile(KMO_README);
    const std::string prefix = "apt-get install -y --no-install-recommends ";
    std::set<std::string> listed;
    size_t lines_found = 0;
    for (const std::string& line : lines(readme)) {
        const size_t at = line.find(prefix);
        // Both marks are needed, as the README may have other apt-get lines, for instance for a
        // build machine.
        if (at == std::string::npos || line.find("# target machine") == std::string::npos) {
            continue;
        }
        ++lines_found;
        // Takes what lies between the command and the comment mark. With the 43 characters of the
        // prefix at position 0 and "libfoo libbar # target machine" after them, '#' is at 57, so
        // 57 - 0 - 43 = 14 characters remain: "libfoo libbar ".
        std::istringstream words(line.substr(at + prefix.size(), line.find('#') - at - prefix.size()));
        for (std::string word; words >> word;) {
            listed.insert(word);
        }
    }
    // With two such lines their packages would be merged into one set, so the count is checked
    // before the sets are compared.
    EXPECT_EQ(lines_found, 1u) << "the README's apt-get line for a target machine";
    EXPECT_EQ(listed, named);

    // What the named packages bring along, as dpkg records it: one query for
    // each step out from the named ones, not one for each package.
    std::set<std::string> closure;
    // pending holds the names found in the last step and not yet asked about; closure holds those
    // already asked. The search ends when a step brings no new name.
    std::set<std::string> pending(named.begin(), named.end());
    while (!pending.empty()) {
        // The comma between the two fields keeps the last name of one from running into the first
        // name of the other. These three arguments come before the names, hence the "- 3" in the
        // message below.
        std::vector<std::string> argv{"dpkg-query", "-W", "-f=${Depends},${Pre-Depends}\n"};
        argv.insert(argv.end(), pending.begin(), pending.end());
        // Recorded before the answer is read, so packages that depend on each other are not queued
        // again and the loop comes to an end.
        closure.insert(pending.begin(), pending.end());
        const Outcome depends = run(argv, m_dir.file("dq.txt"));
        ASSERT_EQ(depends.status, 0) << "not all of these are packages here: "
                                     << argv.size() - 3 << " names: " << depends.output;
        std::string text = depends.output.substr(0, depends.output.find("--stderr--"));
        for (char& c : text) {
            // Separators become blanks, so the stream below splits at them. Alternatives such as
            // "a | b" both count as dependencies.
            c = c == ',' || c == '|' ? ' ' : c;
        }
        pending.clear();
        std::istringstream words(text);
        // Skips version conditions, which fall into several words: "liba (>= 2), libb" gives
        // "liba", "(>=", "2)" and "libb". The flag goes up at "(" and comes down after the word
        // ending in ")", so "liba" and "libb" are left.
        bool inVersion = false;
        for (std::string word; words >> word;) {
            if (word[0] == '(') {
                inVersion = true;
            }
            if (!inVersion) {
                // Cuts off an architecture, so "python3:any" is looked up as "python3".
                const std::string name = word.substr(0, word.find(':'));
                if (closure.count(name) == 0) {
                    pending.insert(name);
                }
            }
            if (word.back() == ')') {
                inVersion = false;
            }
        }
    }
    // Which programs link which library: ldd once for each program.
    std::map<std::string, std::vector<std::string>> linkedBy;
    for (const auto& entry : fs::directory_iterator(unpacked + "/bin")) {
        const std::string program = entry.path().string();
        // Scripts and .bundle files are no linked programs and are left out by their suffix;
        // everything else in bin goes to ldd.
        if (program.size() > 3 && (program.rfind(".sh") == program.size() - 3 ||
                                   program.rfind(".bundle") == program.size() - 7)) {
            continue;
        }
        const Outcome linked = run({"ldd", program}, m_dir.file("ldd.txt"));
        for (const std::string& line : lines(linked.output.substr(0, linked.output.find("--stderr--")))) {
            // A line reads "libx.so => /lib/libx.so (0x...)". Lines without a path after the
            // arrow, such as the kernel's vdso, are passed over; adding 3 to the position lands on
            // the slash.
            const size_t arrow = line.find("=> /");
            if (arrow == std::string::npos) {
                continue;
            }
            std::string library = line.substr(arrow + 3);
            // Links are resolved, so a library reached by several names has one key, and the path
            // is that of the real file, which is what a package owns.
            library = fs::canonical(library.substr(0, library.find(' '))).string();
            // The build's own libraries and a sanitizer's runtime are no target machine's.
            if ((library.rfind("/usr/", 0) != 0 && library.rfind("/lib", 0) != 0) ||
                library.find("libclang_rt") != std::string::npos) {
                continue;
            }
            // Keeps the programs for each library, so that the final message can name who needs
            // it.
            linkedBy[library].push_back(program);
        }
    }
    // Each library's package: one dpkg -S for all of them, and one more for
    // those under /usr/ that dpkg records at the path before /usr was merged.
    // dpkg prints "package[:arch]: path", the first line for a path counting.
    const auto owners = [&](const std::vector<std::string>& paths, std::string& output) {
        std::map<std::string, std::string> found;
        // dpkg -S without a path is an error, and the second query has nothing to ask when the
        // first found everything.
        if (paths.empty()) {
            return found;
        }
        std::vector<std::string> argv{"dpkg", "-S"};
        argv.insert(argv.end(), paths.begin(), paths.end());
        // The status is not checked, because dpkg -S fails as soon as one path has no owner, and
        // the first query may well miss some. What is missing is judged at the end.
        const Outcome owner = run(argv, m_dir.file("dpkg.txt"));
        output = owner.output;
        for (const std::string& line : lines(owner.output.substr(0, owner.output.find("--stderr--")))) {
            const size_t path = line.find(": /");
            if (path != std::string::npos) {
                // In "libc6:amd64: /usr/lib/x.so" the mark ": /" is at 11, so the path starts at
                // 13, and the text before the first colon is the package, "libc6". emplace keeps
                // an entry that is already there.
                found.emplace(line.substr(path + 2), line.substr(0, line.find(':')));
            }
        }
        return found;
    };
    std::vector<std::string> libraries;
    for (const auto& [library, programs] : linkedBy) {
        libraries.push_back(library);
    }
    std::string output;
    std::map<std::string, std::string> packageOf = owners(libraries, output);
    std::vector<std::string> unmerged;
    for (const std::string& library : libraries) {
        if (packageOf.count(library) == 0 && library.rfind("/usr/", 0) == 0) {
            // Dropping four characters removes "/usr", so "/usr/lib/x.so" is asked about again as
            // "/lib/x.so".
            unmerged.push_back(library.substr(4));
        }
    }
    std::string unmergedOutput;
    for (const auto& [path, package] : owners(unmerged, unmergedOutput)) {
        // The prefix is put back, since the libraries are looked up by their resolved paths, which
        // begin with /usr.
        packageOf.emplace("/usr" + path, package);
    }
    for (const auto& [library, programs] : linkedBy) {
        const auto owner = packageOf.find(library);
        // A library without an owner ends the test, as there is no package to look up; both dpkg
        // outputs are printed to show what was asked.
        ASSERT_NE(owner, packageOf.end()) << library << ": " << output << unmergedOutput;
        for (const std::string& program : programs) {
            // The owner must be a named package or one reached from them. Each program gets its
            // own failure, so one missing package shows all programs that it would break.
            EXPECT_EQ(closure.count(owner->second), 1u) << program << " links " << library << " of " << owner->second;
        }
    }
}

}  // namespace
}  // namespace FSpace::Testing
