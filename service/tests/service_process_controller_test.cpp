// Where the running program lies, the command-line form of a sibling
// program's path, and the session start this platform refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KmoProcessController.h"
#include "RemoteBytes.h"
#include "SubProcess.h"

using namespace FSpace;

namespace {

// Answers as readlink does: it returns the count of bytes copied and writes no terminator. The
// folder has a space in it, which is why the quotes in the expected command lines matter.
ssize_t programInSupportFolder(char* buffer, size_t size)
{
    const char path[] = "/Library/Application Support/x/bin/KmoHostService";
    const size_t length = std::min(size, sizeof(path) - 1);
    std::memcpy(buffer, path, length);
    return static_cast<ssize_t>(length);
}

ssize_t noPath(char*, size_t)
{
    return -1;
}

// A path without any slash has no folder to take. The size is not looked at, so the caller's
// buffer must hold at least 14 bytes.
ssize_t noSlash(char* buffer, size_t)
{
    std::memcpy(buffer, "KmoHostService", 14);
    return 14;
}

// Claims one byte more than the buffer holds. The buffer is full of slashes, so code that ignored
// the excess length would find a folder where none is expected.
ssize_t overlong(char* buffer, size_t size)
{
    std::memset(buffer, '/', size);
    return static_cast<ssize_t>(size) + 1;
}

// The path source is shared by the whole program, so the destructor puts it back after each test.
// Without that, a fake source would still be in place for the test that compares with
// /proc/self/exe.
struct ProcessController : ::testing::Test {
    ~ProcessController() override { KmoProcessController::setPathSource(nullptr); }
    static std::string path(const wchar_t* name) { return narrowBytes(KmoProcessController::GetExecutablePath(name)); }
};

TEST_F(ProcessController, TheRunningProgramsFolder)
{
    const std::string folder = narrowBytes(KmoProcessController::GetModuleDirectory());
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    char own[4096] = {};
    // readlink writes no terminator. Leaving the last byte of the zeroed buffer alone keeps the
    // text ended.
    ASSERT_GT(::readlink("/proc/self/exe", own, sizeof(own) - 1), 0);
    EXPECT_EQ(std::string(own).rfind(folder, 0), 0u) << own;
    // No slash after the folder means that it is the program's immediate folder and not one
    // further up.
    EXPECT_EQ(std::string(own).find('/', folder.size()), std::string::npos) << own;
}

TEST_F(ProcessController, SiblingPaths)
{
    KmoProcessController::setPathSource(&programInSupportFolder);
    const std::string dir = "/Library/Application Support/x/bin/";
    // The rows show the rules together: each lower-case ".exe" becomes ".app", wherever it stands,
    // but ".EXE" stays. A name starting with a slash gets no folder in front. A quote anywhere in
    // the name, even in the middle, keeps the outer pair away. An empty or null name gives the
    // quoted folder.
    const struct {
        const wchar_t* name;
        std::string expected;
    } cases[] = {
        {L"Client.exe", "\"" + dir + "Client.app\""},
        {L"/tmp/t.exe", "\"/tmp/t.app\""},
        {L"a.exe.txt", "\"" + dir + "a.app.txt\""},
        {L"x.exe.exe", "\"" + dir + "x.app.app\""},
        {L"Client.EXE", "\"" + dir + "Client.EXE\""},
        {L"sub/Client", "\"" + dir + "sub/Client\""},
        // Quoted already: no second pair (the quote is no "/", so the folder
        // comes first).
        {L"\"Client.exe\"", dir + "\"Client.app\""},
        {L"/opt/a\"b", "/opt/a\"b"},
        {L"", "\"" + dir + "\""},
        {nullptr, "\"" + dir + "\""},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(path(each.name), each.expected) << (each.name ? narrowBytes(FGStr<wchar_t>(each.name)) : "null");
    }
}

TEST_F(ProcessController, WithoutTheOwnPathARelativeNameStandsAlone)
{
    // A failed lookup, a path without a slash and an overlong length all come to the same result:
    // an empty folder and a name that is still rewritten and quoted.
    for (const auto source : {&noPath, &noSlash, &overlong}) {
        KmoProcessController::setPathSource(source);
        EXPECT_TRUE(narrowBytes(KmoProcessController::GetModuleDirectory()).empty());
        EXPECT_EQ(path(L"Client.exe"), "\"Client.app\"");
        EXPECT_EQ(path(nullptr), "\"\"");
    }
}

TEST_F(ProcessController, SessionStartIsRefusedAndLeavesTheInfo)
{
    _KmoProcessInfo info;
    // A recognisable value, so that any write to the record by one of the twelve calls below shows
    // in the check after the loops.
    info.m_value = 0x1234567887654321ull;
    // The cast is needed: a bare nullptr has a type of its own, and the list could then not settle
    // on one element type.
    for (const wchar_t* line : {L"/usr/bin/true", L"", static_cast<const wchar_t*>(nullptr)}) {
        for (const bool impersonate : {false, true}) {
            EXPECT_EQ(KmoProcessController::CreateSessionProcess(line, info, 3, impersonate), 0x80000000u);
            EXPECT_EQ(KmoProcessController::CreateSessionProcess(line, info, ~0ull, impersonate), 0x80000000u);
        }
    }
    EXPECT_EQ(info.m_value, 0x1234567887654321ull);
}

}  // namespace
