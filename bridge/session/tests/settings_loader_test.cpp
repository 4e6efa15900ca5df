// Making the module-configuration object: from a folder, from the resources,
// from bytes, and refusing files that others could have written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "FComHttp.h"
#include "FOCSettings.h"
#include "TransportTestKit.h"
#include "settings_test_kit.h"

using namespace FSpace;
using namespace kmo_settings_test;

namespace {

// Logged when the bytes were obtained but are not acceptable XML. The tests tell this stage apart
// from a refused or absent file, which logs the text of loadMessage instead.
const char* const kParseFailed = "Failed to parse settings file";

// The directory appears in the message exactly as the caller passed it, so tests have to hand over
// the same string they loaded from.
std::string loadMessage(const std::string& directory)
{
    return "Failed to load settings bundle:moduleconfig.xml from directory:" + directory;
}

// Goes through the public entry point with the resource name and extension fixed; the tests vary
// just the directory and what lies in it.
FRef<FOCSettings> load(const std::string& directory)
{
    return FOCSettings::objectForResource("moduleconfig", "xml", directory.c_str());
}

// The default mask is 255, so reading 4 proves that this text was really parsed and not replaced
// by defaults.
const std::string kMaskFour = "<Customization><iButtonMask>4</iButtonMask></Customization>";

// The configuration folder exists but is empty. Valid files lie in both places a fallback could
// look, so a null result shows that an existing folder ends the search.
TEST(SettingsLoader, AFolderWithoutTheFileGivesNothingAndTheResourcesAreNotAsked)
{
    TemporaryRoot root;
    // The same sub-folder under the resources holds a file: it must stay unread.
    writeFile(root.resourcesFolder() + root.configFolder() + "/moduleconfig.xml", kMaskFour);
    writeFile(root.resourcesFolder() + "/moduleconfig.xml", kMaskFour);
    FTest::FCapturedSystemLog log;
    EXPECT_TRUE(load(root.configFolder()).isNull());
    EXPECT_TRUE(log.book().contains(loadMessage(root.configFolder())));
}

TEST(SettingsLoader, AFolderThatIsMissingIsLookedUpUnderTheResources)
{
    TemporaryRoot root;
    const std::string missing = root.root() + "/etc/kalmo/Elsewhere";
    // The whole missing path is appended to the resources folder, so the file lies at the
    // resources folder, then the full path of the missing folder, then "/moduleconfig.xml".
    writeFile(root.resourcesFolder() + missing + "/moduleconfig.xml", kMaskFour);
    const FRef<FOCSettings> settings = load(missing);
    ASSERT_FALSE(settings.isNull());
    EXPECT_EQ(settings->getSettingsClass().iButtonMask.Value(), 4);

    // No folder at all names the resources folder itself.
    writeFile(root.resourcesFolder() + "/moduleconfig.xml",
              "<Customization><iButtonMask>1</iButtonMask></Customization>");
    const FRef<FOCSettings> bundled = FOCSettings::objectForResource("moduleconfig", "xml", nullptr);
    ASSERT_FALSE(bundled.isNull());
    // The mask is 1 here and 4 in the file above, so the value tells which of the two files was
    // read.
    EXPECT_EQ(bundled->getSettingsClass().iButtonMask.Value(), 1);
}

// Loads each fixture from a configuration folder of its own. Rows that load go on to their check
// and must log nothing; the row with a repeated member must give null and the parse message.
TEST(SettingsLoader, FilesFromTheConfigurationFolder)
{
    struct Case {
        const char* fixture;
        bool loads;
        // Called only for rows with loads set to true, which is why the failing row can leave it
        // null.
        std::function<void(const Customization&)> check;
    };
    const Case cases[] = {
        {"empty_root.xml", true,
         [](const Customization& c) {
             EXPECT_EQ(c.iButtonMask.Value(), 255);
             EXPECT_EQ(c.telcoEntries.ArrayItemCount(), 0u);
         }},
        // A member one level down is not read.
        {"nested_unknown.xml", true,
         [](const Customization& c) {
             EXPECT_EQ(c.iButtonMask.Value(), 255);
             EXPECT_FALSE(c.flagServerRecording.Value());
             EXPECT_EQ(c.iDefaultVideoQuality.Value(), 3);
         }},
        {"telco_three.xml", true,
         [](const Customization& c) {
             ASSERT_EQ(c.telcoEntries.ArrayItemCount(), 3u);
             EXPECT_STREQ(c.telcoEntries[0].LangCode.Value().c_str(), L"de");
             EXPECT_STREQ(c.telcoEntries[2].LangCode.Value().c_str(), L"fr");
         }},
        {"duplicate_button_mask.xml", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Made inside the loop so that no row can find the file of the row before it.
        TemporaryRoot root;
        writeFile(root.configFolder() + "/moduleconfig.xml", fixture(c.fixture));
        FTest::FCapturedSystemLog log;
        const FRef<FOCSettings> settings = load(root.configFolder());
        if (c.loads) {
            ASSERT_FALSE(settings.isNull());
            c.check(settings->getSettingsClass());
            // A successful load is silent, even when the file holds a nested member that is not
            // read.
            EXPECT_TRUE(log.book().lines().empty());
        } else {
            EXPECT_TRUE(settings.isNull());
            EXPECT_TRUE(log.book().contains(kParseFailed));
        }
    }
}

// Calls fromData directly, without files, to fix how it treats length zero, NUL bytes, bytes above
// 0x7F and text that is not XML. Zero length means defaults, while a text that becomes empty
// through a leading NUL is a parse failure.
TEST(SettingsLoader, Bytes)
{
    // No bytes: the defaults, and nothing logged.
    {
        FTest::FCapturedSystemLog log;
        // A null pointer is accepted together with length 0 and means the same as an empty buffer.
        const FRef<FOCSettings> none = FOCSettings::fromData(nullptr, 0);
        ASSERT_FALSE(none.isNull());
        EXPECT_EQ(none->getSettingsClass().iButtonMask.Value(), 255);
        const FRef<FOCSettings> empty = FOCSettings::fromData("", 0);
        ASSERT_FALSE(empty.isNull());
        EXPECT_TRUE(log.book().lines().empty());
    }
    // A first byte NUL leaves an empty text, which does not parse.
    {
        FTest::FCapturedSystemLog log;
        // The NUL is added through the count constructor, since a string made from a plain literal
        // would end at it. The valid XML behind it would give mask 4 if the loader skipped the
        // NUL.
        const std::string bytes = std::string(1, '\0') + kMaskFour;
        EXPECT_TRUE(FOCSettings::fromData(bytes.data(), bytes.size()).isNull());
        EXPECT_TRUE(log.book().contains(kParseFailed));
    }
    // The text ends at the first NUL; what follows is not read.
    {
        // The part after the NUL would break the XML if it were read, so a successful load proves
        // that the text was cut there.
        const std::string bytes = kMaskFour + std::string(1, '\0') + "garbage<";
        const FRef<FOCSettings> settings = FOCSettings::fromData(bytes.data(), bytes.size());
        ASSERT_FALSE(settings.isNull());
        EXPECT_EQ(settings->getSettingsClass().iButtonMask.Value(), 4);
    }
    // Bytes are taken one by one: UTF-8 stays two units.
    {
        const std::string bytes = "<Customization><strProfile>\xC3\xA9</strProfile></Customization>";
        const FRef<FOCSettings> settings = FOCSettings::fromData(bytes.data(), bytes.size());
        ASSERT_FALSE(settings.isNull());
        EXPECT_EQ(std::wstring(settings->getSettingsClass().strProfile.Value().c_str()), L"\u00C3\u00A9");
    }
    // Not XML at all.
    {
        FTest::FCapturedSystemLog log;
        const std::string bytes = "iButtonMask=4";
        EXPECT_TRUE(FOCSettings::fromData(bytes.data(), bytes.size()).isNull());
        EXPECT_TRUE(log.book().contains(kParseFailed));
    }
}

// The shared instance is state of the whole process. The test needs it unset at the start and
// clears it at the end, so that it can run again or alongside others in any order.
TEST(SettingsLoader, SharedInstance)
{
    EXPECT_TRUE(FOCSettings::sharedSettings().isNull());
    const FRef<FOCSettings> first = FOCSettings::defaultSettings();
    FOCSettings::useSharedSettings(first);
    EXPECT_EQ(FOCSettings::sharedSettings().get(), first.get());
    const FRef<FOCSettings> second = FOCSettings::defaultSettings();
    // Setting another object replaces the first one; the getter returns the very object that was
    // set, as the pointer comparison shows.
    FOCSettings::useSharedSettings(second);
    EXPECT_EQ(FOCSettings::sharedSettings().get(), second.get());
    // An empty reference is the way to clear the shared instance.
    FOCSettings::useSharedSettings(FRef<FOCSettings>());
    EXPECT_TRUE(FOCSettings::sharedSettings().isNull());
}

// Covers two switches of the object: the remote-client flag, whose getter and setter share one
// name, and verbose logging, which changes both the record and a static flag of the HTTP class.
TEST(SettingsLoader, RemoteClientFlagAndVerboseTransportLog)
{
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    EXPECT_FALSE(settings->isRemoteClient());
    settings->isRemoteClient(true);
    EXPECT_TRUE(settings->isRemoteClient());
    settings->isRemoteClient(false);
    EXPECT_FALSE(settings->isRemoteClient());

    // A copy taken before the change. It must still hold false afterwards, which shows that copies
    // of the record do not share their members.
    const Customization before(settings->getSettingsClass());
    // The flag is static, so the test first makes sure that nobody has set it; otherwise the check
    // after the call would prove nothing.
    ASSERT_FALSE(FComHttpBase::RedirectLogsToFile.load());
    settings->enableVerboseTransportLog();
    EXPECT_TRUE(settings->getSettingsClass().flagTransporterLogVerbose.Value());
    EXPECT_TRUE(FComHttpBase::RedirectLogsToFile.load());
    EXPECT_FALSE(before.flagTransporterLogVerbose.Value());
    // Put back by hand because the flag outlives the settings object and would carry over into
    // later tests.
    FComHttpBase::RedirectLogsToFile = false;
}

// The regular files hold valid XML, so it is the one spoiled property that makes the load fail.
// The message expected is the one for loading, not the one for parsing, which means that the
// refusal comes before the contents are parsed.
TEST(SettingsLoader, FilesOthersCouldHaveWrittenAreRefused)
{
    struct Case {
        const char* name;
        // Prepares the configuration folder; false skips the case.
        std::function<bool(const TemporaryRoot&)> prepare;
    };
    const std::string file = "/moduleconfig.xml";
    const Case cases[] = {
        {"symbolic link",
         [&](const TemporaryRoot& r) {
             // The target is a valid file with ordinary settings, so the link itself is what is
             // refused.
             writeFile(r.root() + "/elsewhere.xml", kMaskFour);
             return ::symlink((r.root() + "/elsewhere.xml").c_str(), (r.configFolder() + file).c_str()) == 0;
         }},
        {"group-writable file",
         [&](const TemporaryRoot& r) {
             // Mode 0664 gives the group the write bit; the digit 6 is read plus write.
             writeFile(r.configFolder() + file, kMaskFour, 0664);
             return true;
         }},
        {"world-writable file",
         [&](const TemporaryRoot& r) {
             // Mode 0646 leaves the group with read only, so the write bit for others is tested
             // alone.
             writeFile(r.configFolder() + file, kMaskFour, 0646);
             return true;
         }},
        {"group-writable folder",
         [&](const TemporaryRoot& r) {
             writeFile(r.configFolder() + file, kMaskFour);
             // The file itself is fine here. Whoever can write to the folder can replace the file,
             // so the folder's mode counts as well.
             return ::chmod(r.configFolder().c_str(), 0775) == 0;
         }},
        {"world-writable folder",
         [&](const TemporaryRoot& r) {
             writeFile(r.configFolder() + file, kMaskFour);
             // The leading 1 is the sticky bit, as on /tmp. It does not make a world-writable
             // folder acceptable.
             return ::chmod(r.configFolder().c_str(), 01777) == 0;
         }},
        {"folder that is a symbolic link",
         [&](const TemporaryRoot& r) {
             writeFile(r.root() + "/real/moduleconfig.xml", kMaskFour);
             // The folder has to go first, because symlink() fails when the name exists. This
             // remove() takes only an empty folder, which is why the file was written to "/real"
             // and not here.
             std::filesystem::remove(r.configFolder());
             return ::symlink((r.root() + "/real").c_str(), r.configFolder().c_str()) == 0;
         }},
        {"file of another user",
         [&](const TemporaryRoot& r) {
             writeFile(r.configFolder() + file, kMaskFour);
             // Only root can give a file away.
             return ::geteuid() == 0 && ::chown((r.configFolder() + file).c_str(), 65534, 65534) == 0;
         }},
        {"folder of another user",
         [&](const TemporaryRoot& r) {
             writeFile(r.configFolder() + file, kMaskFour);
             // The check for root comes first, so chown() is not even tried for an ordinary user
             // and the case is skipped.
             return ::geteuid() == 0 && ::chown(r.configFolder().c_str(), 65534, 65534) == 0;
         }},
        {"file over 16 MiB",
         [&](const TemporaryRoot& r) {
             // 17u << 20 is 17,825,792 spaces, above the limit of 16,777,216 bytes. White space
             // between tags is legal XML, so size is the only reason to refuse the file.
             writeFile(r.configFolder() + file,
                       "<Customization>" + std::string(17u << 20, ' ') + "<iButtonMask>4</iButtonMask></Customization>");
             return true;
         }},
        {"named pipe",
         [&](const TemporaryRoot& r) { return ::mkfifo((r.configFolder() + file).c_str(), 0644) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoot root;
        // A false result covers any failed preparation, such as a symlink() or mkfifo() error, not
        // only the lack of root rights. The case is then reported and passed over without failing
        // the test.
        if (!c.prepare(root)) {
            std::printf("case skipped (needs root): %s\n", c.name);
            continue;
        }
        FTest::FCapturedSystemLog log;
        // For the named pipe nobody ever writes, so a loader that opened it with an ordinary
        // blocking read would hang here instead of returning null.
        EXPECT_TRUE(load(root.configFolder()).isNull());
        EXPECT_TRUE(log.book().contains(loadMessage(root.configFolder())));
    }
}

// The counterpart of the 16 MiB refusal: a file of exactly MaxFileSize bytes is still accepted, so
// the limit is inclusive.
TEST(SettingsLoader, TheLargestFileAllowedIsRead)
{
    TemporaryRoot root;
    const std::string head = "<Customization><iButtonMask>4</iButtonMask>";
    const std::string tail = "</Customization>";
    // The padding is MaxFileSize less the lengths of head and tail, which makes the three parts
    // add up to the limit to the byte.
    writeFile(root.configFolder() + "/moduleconfig.xml",
              head + std::string(FOCSettings::MaxFileSize - head.size() - tail.size(), ' ') + tail);
    const FRef<FOCSettings> settings = load(root.configFolder());
    ASSERT_FALSE(settings.isNull());
    EXPECT_EQ(settings->getSettingsClass().iButtonMask.Value(), 4);
}

}  // namespace
