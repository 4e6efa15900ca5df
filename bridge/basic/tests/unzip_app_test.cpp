// Tal::UnzipApp over the archives of make_archive.py: the folder it makes,
// what it finds and makes executable, and each failure's log line.

#include <dirent.h>

#include "UnzipApp.h"
#include "archive_support.h"

using namespace ArchiveTest;

namespace {

// Keeps the low byte of each character up to the first zero, so results compare correctly only
// while the paths are ASCII.
std::string bytesOf(const FSpace::FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

FSpace::FGStr<wchar_t> wide(const std::string& text)
{
    return FSpace::FGStr<wchar_t>(text.c_str());
}

// Each test gets its own box with one folder, "in", that holds the archives. With an empty
// destination the application is expected to be unpacked beside its archive, so folders() shows
// what the calls have made.
struct UnzipApp : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
    }
    // The archives and the folders made beside them; nothing else appears in the box.
    std::string folder() const { return box.file("in"); }
    std::string archive(const std::string& kind, const std::string& options = "")
    {
        // The kind is the file name, so asking for the same kind twice in one test writes to the
        // same path.
        const std::string path = folder() + "/" + kind + ".exe";
        EXPECT_TRUE(makeArchive(kind, path, options)) << kind;
        return path;
    }
    // The result and what CNSLog wrote meanwhile.
    std::string unzip(const std::string& path, const std::string& destination, std::string& log)
    {
        ::testing::internal::CaptureStderr();
        const FSpace::FGStr<wchar_t> result = Tal::UnzipApp(wide(path).c_str(), wide(destination).c_str());
        log = ::testing::internal::GetCapturedStderr();
        return bytesOf(result);
    }
    // The folders beside the archives.
    std::vector<std::string> folders() const
    {
        // Directory order is unspecified: use the count, or the first name when there is exactly
        // one.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            if (entry.is_directory()) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    TempDir box{"kmo-unzip"};
};

TEST_F(UnzipApp, AnApplicationInANewFolderBesideTheArchive)
{
    const std::string path = archive("app");
    std::string log;
    const std::string first = unzip(path, "", log);
    ASSERT_EQ(folders().size(), 1u) << log;
    const std::string name = folders()[0];
    // 38 characters starting with a brace fit a UUID in text form: 36 characters plus the two
    // braces.
    EXPECT_EQ(name.size(), 38u) << name;
    EXPECT_EQ(name.front(), '{');
    const std::string made = folder() + "/" + name;
    EXPECT_EQ(first, made + "/KmoSetupApp.app/Contents/MacOS/KmoSetupApp");
    EXPECT_EQ(modeOf(made), 0700u);
    EXPECT_EQ(modeOf(first), 0755u);
    EXPECT_EQ(modeOf(made + "/KmoSetupApp.app/Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper"),
              0755u);
    // unzip() replaces log on each call, so these two checks see the output of the first call
    // alone.
    EXPECT_EQ(log.find("Unzip task"), std::string::npos) << log;
    EXPECT_EQ(log.find("chmod failed"), std::string::npos) << log;

    // A second call never unpacks into the first one's folder.
    const std::string second = unzip(path, "", log);
    ASSERT_EQ(folders().size(), 2u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(std::filesystem::exists(second));

    // A destination that is given is made, once.
    const std::string named = box.file("named");
    // The first call has to create the folder itself. Repeating it must fail because the folder
    // now exists, and the path below "no" must fail because missing parents are not created.
    EXPECT_EQ(unzip(path, named, log), named + "/KmoSetupApp.app/Contents/MacOS/KmoSetupApp");
    EXPECT_EQ(modeOf(named), 0700u);
    EXPECT_EQ(unzip(path, named, log), "");
    EXPECT_NE(log.find("Unzip task failed to create temp destination dir: " + named), std::string::npos) << log;
    EXPECT_EQ(unzip(path, box.file("no/parent"), log), "");
    EXPECT_NE(log.find("Unzip task failed to create temp destination dir: " + box.file("no/parent")),
              std::string::npos)
        << log;
}

TEST_F(UnzipApp, RefusedDamagedAndOversizedArchivesLogTheirStatus)
{
    const struct {
        const char* kind;
        const char* options;
        int status;
    } cases[] = {
        {"dotdot", "", 2}, {"absolute", "", 2}, {"symlink", "", 2}, {"hardlink", "", 2},
        {"device", "", 2}, {"truncated", "", 3}, {"big", "--size 2000000", 50},
    };
    ::setenv("KMO_ARCHIVE_MAX_LENGTH", "1048576", 1);
    // The limit of 1048576 set above is smaller than the 2000000 asked for in the "big" case,
    // which is why that one expects status 50. The variable is process-wide, so it is unset after
    // the loop to keep it from reaching later tests.
    for (const auto& each : cases) {
        std::string log;
        EXPECT_EQ(unzip(archive(each.kind, each.options), "", log), "") << each.kind;
        EXPECT_NE(log.find("Unzip task failed with status code: " + std::to_string(each.status)), std::string::npos)
            << each.kind << ": " << log;
    }
    ::unsetenv("KMO_ARCHIVE_MAX_LENGTH");
    std::string log;
    EXPECT_EQ(unzip(folder() + "/missing.exe", "", log), "");
    EXPECT_NE(log.find("Unzip task failed with status code: 9"), std::string::npos) << log;
    // The new folders lie directly in "in", so an entry named ../x that was followed would land
    // here.
    EXPECT_FALSE(std::filesystem::exists(folder() + "/x"));
    std::vector<std::string> inBox;
    for (const auto& entry : std::filesystem::directory_iterator(box.path())) {
        inBox.push_back(entry.path().filename().string());
    }
    // One level higher, the box may still hold nothing but "in", which shows that no entry climbed
    // out of the archive folder.
    EXPECT_EQ(inBox, std::vector<std::string>{"in"});
}

TEST_F(UnzipApp, OnlyAVisibleLowerCaseApplicationAtTheTopIsTaken)
{
    for (const char* kind : {"no-app", "hidden", "upper", "deeper"}) {
        std::string log;
        // All four kinds must unpack without a status error and fail only at the search for the
        // application, hence the different log line.
        EXPECT_EQ(unzip(archive(kind), "", log), "") << kind;
        EXPECT_NE(log.find("Unzip task: no .app file found in archive"), std::string::npos) << kind << ": " << log;
    }
}

TEST_F(UnzipApp, AMissingHelperIsLoggedAndThePathStillReturned)
{
    std::string log;
    const std::string program = unzip(archive("no-helper"), "", log);
    ASSERT_FALSE(program.empty()) << log;
    EXPECT_EQ(modeOf(program), 0755u);
    // Cutting the program's path before "/Contents/MacOS/" leaves the path of the .app folder,
    // from which the helper's expected place is built.
    const std::string bundle = program.substr(0, program.find("/Contents/MacOS/"));
    // Error 2 is ENOENT: the helper's chmod is attempted and fails because the file does not
    // exist.
    EXPECT_NE(log.find("chmod failed for: " + bundle +
                       "/Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper, error:2"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("chmod failed for: " + program), std::string::npos) << log;
}

TEST_F(UnzipApp, SetIdBitsNeverSurvive)
{
    std::string log;
    const std::string program = unzip(archive("setid"), "", log);
    ASSERT_FALSE(program.empty()) << log;
    const std::string bundle = program.substr(0, program.find("/Contents/MacOS/"));
    // modeOf keeps the set-id bits in its mask, so a surviving set-user-ID bit would read 04755
    // and fail the comparison with 0755.
    EXPECT_EQ(modeOf(program), 0755u);
    EXPECT_EQ(modeOf(bundle + "/Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper"), 0755u);
}

}  // namespace
