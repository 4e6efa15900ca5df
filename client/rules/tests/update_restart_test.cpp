// The update's files: the restart record and where it is kept, the received
// program's check and its replacement of the program file, and the wait for
// the client before the update.
#include "UpdateRestart.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace FSpace;
using namespace FSpace::Client;

// Opened in binary mode so that programs and records compare byte for byte. A file that cannot be
// opened yields an empty string, so callers that need content must check for it.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets or, with a null value, removes an environment variable for a scope and puts the earlier
// state back at its end. Nested instances unwind in reverse order, which the runtime folder test
// relies on.
struct Env {
    Env(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env()
    {
        // An empty optional means the variable was not set before, so it is removed again and not
        // left as an empty value.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(UpdateRestartRecord, RoundTripsAndRefusesWhatIsNoRecord)
{
    UpdateRestartRecord record;
    record.appPath = "/opt/kalmo dir/KalmoDesk";
    record.processId = 4242;
    record.joinMode = true;
    record.createType = 3;
    // The markup characters and quotes must be escaped on writing and come back unchanged on
    // reading.
    record.clientName = "Ann <Lee> & \"co\"";
    record.clientId = "123456";
    const std::string text = writeUpdateRestartRecord(record);
    // No password was set, and the text must not even contain a key for one.
    EXPECT_EQ(text.find("Password"), std::string::npos);
    std::string error;
    const auto back = parseUpdateRestartRecord(text.data(), text.size(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->appPath, record.appPath);
    EXPECT_EQ(back->processId, 4242);
    EXPECT_TRUE(back->joinMode);
    EXPECT_EQ(back->createType, 3);
    EXPECT_EQ(back->clientName, record.clientName);
    EXPECT_EQ(back->clientId, "123456");
    EXPECT_FALSE(back->clientPassword);

    // The dict is left open so that each case can add its own keys and close it.
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last case is a valid record followed by spaces, which XML permits after the root
    // element, so only the size bound can refuse it.
    for (const Case& c : {Case{"empty", ""}, Case{"not XML", "KalmoDesk"},
                          Case{"no AppPath", head + "<key>ProcessId</key><integer>1</integer></dict></plist>"},
                          Case{"no ProcessId", head + "<key>AppPath</key><string>/a</string></dict></plist>"},
                          Case{"too large", text + std::string(MaxUpdateRestartRecordSize, ' ')}}) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a message left by the case before cannot satisfy the
        // check.
        error.clear();
        EXPECT_FALSE(parseUpdateRestartRecord(c.bytes.data(), c.bytes.size(), &error));
        EXPECT_FALSE(error.empty());
    }
    // The reader still accepts a password key when a record has one, and the error pointer may be
    // null.
    const std::string withPassword =
        head + "<key>AppPath</key><string>/a</string><key>ProcessId</key><integer>7</integer>"
               "<key>ClientPassword</key><string>pw</string></dict></plist>";
    const auto old = parseUpdateRestartRecord(withPassword.data(), withPassword.size(), nullptr);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->clientPassword, std::optional<std::string>("pw"));
}

// The runtime folder when there is one (made private, the file new),
// else a folder of its own; a record is read once, only as this user's
// regular file within the bound.
TEST(UpdateRestartRecord, IsKeptPrivatelyAndTakenOnce)
{
    // Two separate roots show which location was chosen: the path's prefix tells the runtime
    // folder from the temporary one.
    Testing::TempDir runtime("kmo-runtime");
    Testing::TempDir tmp("kmo-tmp");
    Env tmpdir("TMPDIR", tmp.path().c_str());
    {
        Env xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
        std::string error;
        const auto path = storeUpdateRestartRecord("record one", &error);
        ASSERT_TRUE(path) << error;
        EXPECT_EQ(*path, runtime.path() + "/kalmo/info.xml");
        struct stat info {};
        ASSERT_EQ(::stat((runtime.path() + "/kalmo").c_str(), &info), 0);
        // The folder is open to its owner alone, and so is the file with 0600, whatever the umask
        // of the test run.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(path->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // One already there (planted or stale) is never written through:
        // the record goes to a folder of its own.
        const auto second = storeUpdateRestartRecord("record two", &error);
        ASSERT_TRUE(second) << error;
        // A search from the end limited to position 0 is a prefix test; the rest of the folder's
        // name varies.
        EXPECT_EQ(second->rfind(tmp.path() + "/kalmo-update-", 0), 0u) << *second;
        EXPECT_EQ(readAll(*path), "record one");
        EXPECT_EQ(takeUpdateRestartRecord(*path, &error), std::optional<std::string>("record one"));
        // Taking the record deletes it, so a second take of the same path fails further down.
        EXPECT_FALSE(std::filesystem::exists(*path));
        EXPECT_EQ(takeUpdateRestartRecord(*second, &error), std::optional<std::string>("record two"));
        // For a record in a folder of its own, that folder goes as well.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*second).parent_path()));
        EXPECT_FALSE(takeUpdateRestartRecord(*path, &error));
    }
    {
        Env xdg("XDG_RUNTIME_DIR", nullptr);
        const auto path = storeUpdateRestartRecord("no runtime folder", nullptr);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->rfind(tmp.path() + "/kalmo-update-", 0), 0u) << *path;
        EXPECT_EQ(takeUpdateRestartRecord(*path, nullptr), std::optional<std::string>("no runtime folder"));
    }
    // A link, a folder and an oversized file are refused.
    const std::string target = tmp.file("target");
    ASSERT_TRUE(Testing::writeFile(target, "x"));
    // The link points to a readable regular file of this user, so a refusal must come from its
    // being a link.
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string large = tmp.file("large");
    // One byte over the bound.
    ASSERT_TRUE(Testing::writeFile(large, std::string(MaxUpdateRestartRecordSize + 1, 'x')));
    for (const std::string& refused : {link, tmp.path(), large}) {
        SCOPED_TRACE(refused);
        std::string error;
        EXPECT_FALSE(takeUpdateRestartRecord(refused, &error));
        EXPECT_FALSE(error.empty());
    }
    // Refusing the link must not remove the file it points to.
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(UpdatedProgram, OnlyAnElfProgramOfThisMachinePasses)
{
    // The running test is itself a program for this machine, so it serves as the valid sample and
    // as the base of the altered ones.
    const std::string own = readAll("/proc/self/exe");
    // The lines below index the header up to the byte at EI_NIDENT + 2, and this guards them
    // against a short read.
    ASSERT_GT(own.size(), size_t(EI_NIDENT + 4));
    std::string otherClass = own;
    otherClass[EI_CLASS] = own[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    std::string otherMachine = own;
    // The machine field follows the two-byte type field. XOR with a non-zero value always changes
    // the byte, whichever machine the test runs on: 0x3E, for instance, becomes 0x6B.
    otherMachine[EI_NIDENT + 2] = static_cast<char>(own[EI_NIDENT + 2] ^ 0x55);
    std::string relocatable = own;
    // The type is written low byte first, the order of a little-endian ELF file.
    relocatable[EI_NIDENT] = ET_REL;
    relocatable[EI_NIDENT + 1] = 0;
    struct Case {
        const char* name;
        std::string bytes;
        bool passes;
    };
    for (const Case& c : {Case{"this program", own, true}, Case{"a script", "#!/bin/sh\necho hi\n", false},
                          Case{"empty", "", false}, Case{"another class", otherClass, false},
                          Case{"another machine", otherMachine, false}, Case{"an object file", relocatable, false},
                          Case{"a cut header", own.substr(0, 10), false}}) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(isProgramForThisMachine(c.bytes.data(), c.bytes.size(), &why), c.passes) << why;
        // A reason is given exactly when the program is refused.
        EXPECT_EQ(why.empty(), c.passes);
    }
}

TEST(UpdatedProgram, ReplacesTheFileByRenameKeepingItsMode)
{
    Testing::TempDir dir("kmo-replace");
    const std::string program = dir.file("KalmoDesk");
    ASSERT_TRUE(Testing::writeFile(program, "old program"));
    // A mode that a newly created file would hardly get by itself, so finding it afterwards shows
    // that it was carried over.
    ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    std::string error;
    const std::string fresh = "new program";
    ASSERT_TRUE(replaceProgramFile(program, fresh.data(), fresh.size(), &error)) << error;
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    // With a rename the new file exists beside the old one until the switch, so the inode numbers
    // must differ. A process still running the old program keeps its old inode, which writing in
    // place would alter or be refused.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(readAll(program), fresh);
    // Nothing beside it is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // Without the folder, no new file can be made beside the target, and the call reports failure.
    EXPECT_FALSE(replaceProgramFile(dir.file("absent/KalmoDesk"), fresh.data(), fresh.size(), &error));
}

// A folder the user cannot write keeps the old program (root writes
// everywhere, so the case needs another user).
TEST(UpdatedProgram, AReadOnlyFolderKeepsTheOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, who writes into read-only folders";
    Testing::TempDir dir("kmo-readonly");
    const std::string program = dir.file("KalmoDesk");
    ASSERT_TRUE(Testing::writeFile(program, "old program"));
    // Done after the program was written, since creating a file needs write permission on the
    // folder. The mode is put back below because removing entries needs it too.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    std::string error;
    EXPECT_FALSE(replaceProgramFile(program, "new", 3, &error));
    EXPECT_FALSE(error.empty());
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(readAll(program), "old program");
}

TEST(UpdatedProgram, WaitsForThePreviousClientToEnd)
{
    Testing::ChildProcess shortOne;
    ASSERT_TRUE(shortOne.start({"sleep", "0.2"}, false));
    // The limit is far above the 0.2 seconds, so a slow machine does not fail the test.
    EXPECT_TRUE(waitForProcessEnd(shortOne.pid(), std::chrono::seconds(30)));
    Testing::ChildProcess longOne;
    ASSERT_TRUE(longOne.start({"sleep", "30"}, false));
    // The process outlives the limit, so the wait must give up with false.
    EXPECT_FALSE(waitForProcessEnd(longOne.pid(), std::chrono::milliseconds(100)));
    longOne.stop();
    // Process id 0 counts as already ended, even with no time to wait.
    EXPECT_TRUE(waitForProcessEnd(0, std::chrono::milliseconds(0)));
}

}  // namespace
