// The in-process extractor over the archives of make_archive.py: what each
// refusal answers, that nothing lands outside the destination, the limits,
// the modes, and that a good archive unpacks as bsdtar unpacks it.

#include <fcntl.h>
#include <unistd.h>

#include "ArchiveExtractor.h"
#include "archive_support.h"

using namespace ArchiveTest;

namespace {

// Gives each test its own box with two folders, one for the archives and one to unpack into. Files
// are created new, so a second unpacking into the same folder would fail on names left by the
// first; tests that unpack more than once therefore remove and remake the destination in between.
struct Extractor : ::testing::Test {
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so no test works on a
        // half-made box.
        ASSERT_TRUE(box.ok());
        ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(archives().c_str(), 0700), 0);
    }
    // The destination lies alone in the box: anything else there escaped.
    std::string destination() const { return box.file("out"); }
    std::string archives() const { return box.file("archives"); }
    // Makes an archive named after its kind and returns its path. The path depends on the kind
    // alone, so two calls with one kind share a file name, and a test may use archives() + "/app"
    // again without another call. ASSERT cannot be used in a function that returns a value, so a
    // failed build is recorded and the path returned all the same.
    std::string archive(const std::string& kind, const std::string& options = "")
    {
        const std::string path = archives() + "/" + kind;
        EXPECT_TRUE(makeArchive(kind, path, options)) << kind;
        return path;
    }
    std::vector<std::string> boxNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(box.path())) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no set order; sorting lets callers compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir box{"kmo-extract"};
};

TEST_F(Extractor, EachRefusalAnswersItsCodeAndNothingLeavesTheDestination)
{
    const struct {
        const char* kind;
        int status;
        const char* detail;  // a part of the outcome's detail
    } cases[] = {
        {"dotdot", Tal::ArchiveRefusedEntry, "../x"},
        {"absolute", Tal::ArchiveRefusedEntry, "/abs"},
        {"symlink", Tal::ArchiveRefusedEntry, "symbolic link: link"},
        {"hardlink", Tal::ArchiveRefusedEntry, "hard link: hard"},
        {"device", Tal::ArchiveRefusedEntry, "neither file nor folder: null"},
        {"fifo", Tal::ArchiveRefusedEntry, "neither file nor folder: pipe"},
        {"truncated", Tal::ArchiveDamaged, "KmoSetupApp"},
    };
    for (const auto& each : cases) {
        // A refusal half way leaves earlier entries behind, so each case starts from an empty
        // folder; otherwise leftovers of one case would count against the next.
        std::filesystem::remove_all(destination());
        ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
        const Tal::ArchiveOutcome outcome = Tal::extractArchive(archive(each.kind), destination());
        EXPECT_EQ(outcome.status, each.status) << each.kind << ": " << outcome.detail;
        EXPECT_NE(outcome.detail.find(each.detail), std::string::npos) << each.kind << ": " << outcome.detail;
        // An entry "../x" that got through would appear here as a third name, "x", beside the two
        // folders.
        EXPECT_EQ(boxNames(), (std::vector<std::string>{"archives", "out"})) << each.kind;
        const auto tree = treeOf(destination());
        // Entries ahead of the refused one may remain, so the tree need not be empty; only the
        // refused names must be missing from it.
        EXPECT_EQ(tree.count("link") + tree.count("hard") + tree.count("null") + tree.count("pipe"), 0u) << each.kind;
    }
    // An absolute name would land outside the box, where boxNames() cannot see it.
    EXPECT_FALSE(std::filesystem::exists("/abs"));
}

TEST_F(Extractor, WhatCannotBeOpenedOrReadIsCode9)
{
    EXPECT_EQ(Tal::extractArchive(box.file("missing.zip"), destination()).status, Tal::ArchiveCannotOpen);
    // The file's name ends in .zip, but its content decides: plain text, and below an empty file,
    // both answer as no archive.
    ASSERT_TRUE(FSpace::Testing::writeFile(box.file("text.zip"), "just some text, no archive at all\n"));
    EXPECT_EQ(Tal::extractArchive(box.file("text.zip"), destination()).status, Tal::ArchiveCannotOpen);
    ASSERT_TRUE(FSpace::Testing::writeFile(box.file("empty.zip"), ""));
    EXPECT_EQ(Tal::extractArchive(box.file("empty.zip"), destination()).status, Tal::ArchiveCannotOpen);
    EXPECT_TRUE(treeOf(destination()).empty());
    // A destination that is not there is the write error.
    EXPECT_EQ(Tal::extractArchive(archive("app"), box.file("nowhere")).status, Tal::ArchiveLimitOrWrite);
}

TEST_F(Extractor, EntryAndByteLimits)
{
    // 100,001 entries against the standard limit.
    Tal::ArchiveOutcome outcome = Tal::extractArchive(archive("many"), destination());
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;
    // The entry that breaks the limit is counted too: 100,000 allowed, 100,001 reported. The file
    // count below shows that this last one was not written.
    EXPECT_EQ(outcome.entries, Tal::ArchiveLimits::DefaultMaxEntries + 1);
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination())) {
        written += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(written, Tal::ArchiveLimits::DefaultMaxEntries);

    // The entry limit's edge on a small archive.
    const std::string five = archive("many", "--count 5");
    // Plain default limits, not standard(), so the environment variable has no say in the cases
    // below.
    Tal::ArchiveLimits limits;
    limits.maxEntries = 5;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    EXPECT_EQ(Tal::extractArchive(five, destination(), limits).status, Tal::ArchiveOk);
    // Five entries against a limit of four: the limit itself is still allowed, one more is not.
    limits.maxEntries = 4;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    EXPECT_EQ(Tal::extractArchive(five, destination(), limits).status, Tal::ArchiveLimitOrWrite);

    // A member past a shortened byte cap; the bytes are counted as written.
    const std::string big = archive("big", "--size 1048577");
    limits = Tal::ArchiveLimits();
    // 1 << 20 is 1,048,576, one byte less than the member's 1,048,577.
    limits.maxBytes = 1 << 20;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    outcome = Tal::extractArchive(big, destination(), limits);
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;
    // Only the upper bound is held; how much is written before the stop is left open.
    EXPECT_LE(outcome.bytes, limits.maxBytes);
    // Now 1,048,777, which leaves 200 bytes of room beyond big.bin.
    limits.maxBytes = 1048577 + 200;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    outcome = Tal::extractArchive(big, destination(), limits);
    EXPECT_EQ(outcome.status, Tal::ArchiveOk) << outcome.detail;
    EXPECT_EQ(std::filesystem::file_size(destination() + "/big.bin"), 1048577u);
}

// The zip reader keeps every central directory record before the first
// entry: a directory of far more records than the entry limit allows is
// refused before it is read, from a file and from memory alike.
TEST_F(Extractor, ACentralDirectoryFarPastTheEntryLimitIsRefusedUnread)
{
    // With a limit of 5, 10 records pass and 11 are refused; with the standard 100,000 it is
    // 200,001 that are refused. Both refusals lie one past twice the entry limit. Ten records pass
    // a limit of five because they all belong to one file, which is also why one name is expected
    // in the tree.
    Tal::ArchiveLimits five;
    five.maxEntries = 5;
    const struct {
        const char* count;  // the records of the one file "e"
        Tal::ArchiveLimits limits;
        int status;
    } cases[] = {
        {"10", five, Tal::ArchiveOk},
        {"11", five, Tal::ArchiveLimitOrWrite},
        {"200001", Tal::ArchiveLimits(), Tal::ArchiveLimitOrWrite},
    };
    for (const auto& each : cases) {
        const std::string path = archive("records", std::string("--count ") + each.count);
        // Read once, so that both ways of extraction get the same bytes.
        const std::string bytes = FSpace::Testing::readFile(path);
        for (const bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(each.count) + (inMemory ? " records in memory" : " records in a file"));
            std::filesystem::remove_all(destination());
            ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
            const Tal::ArchiveOutcome outcome =
                inMemory ? Tal::extractArchiveBytes(bytes.data(), bytes.size(), destination(), each.limits)
                         : Tal::extractArchive(path, destination(), each.limits);
            EXPECT_EQ(outcome.status, each.status) << outcome.detail;
            if (each.status == Tal::ArchiveOk) {
                EXPECT_EQ(treeOf(destination()).size(), 1u);
            } else {
                // The status is the same as for an ordinary entry limit, so the detail's words
                // tell the two apart. Zero entries show that the refusal came before the first
                // entry was read.
                EXPECT_NE(outcome.detail.find("central directory records"), std::string::npos) << outcome.detail;
                EXPECT_EQ(outcome.entries, 0u);
                EXPECT_TRUE(treeOf(destination()).empty());
            }
        }
    }
}

TEST_F(Extractor, StandardLimitsReadTheEnvironment)
{
    // "12x" must not pass as 12, and "-5" must not wrap to a huge unsigned number, as strtoull
    // would let it. The last value does not fit in 64 bits.
    const struct {
        const char* value;  // null: unset
        uint64_t bytes;
    } cases[] = {
        {nullptr, Tal::ArchiveLimits::DefaultMaxBytes}, {"1048576", 1048576},
        {"0", Tal::ArchiveLimits::DefaultMaxBytes},      {"12x", Tal::ArchiveLimits::DefaultMaxBytes},
        {"-5", Tal::ArchiveLimits::DefaultMaxBytes},     {"99999999999999999999999", Tal::ArchiveLimits::DefaultMaxBytes},
    };
    for (const auto& each : cases) {
        // The variable belongs to the whole process and extractArchive's default argument reads
        // it, so it is unset again after the loop; a leftover value would change the limits of
        // later tests.
        if (each.value != nullptr) {
            ::setenv(Tal::ArchiveLimits::MaxBytesVariable, each.value, 1);
        } else {
            ::unsetenv(Tal::ArchiveLimits::MaxBytesVariable);
        }
        // A null pointer must not be streamed as text, hence the word "unset" for it.
        EXPECT_EQ(Tal::ArchiveLimits::standard().maxBytes, each.bytes) << (each.value ? each.value : "unset");
        EXPECT_EQ(Tal::ArchiveLimits::standard().maxEntries, 100000u);
    }
    ::unsetenv(Tal::ArchiveLimits::MaxBytesVariable);
    EXPECT_EQ(Tal::ArchiveLimits::DefaultMaxBytes, 2147483648u);
}

// Takes bsdtar's result as the reference, so the bsdtar program must be on the path; without it
// the command's status is not 0 and the test stops there.
TEST_F(Extractor, AGoodArchiveUnpacksAsBsdtarUnpacksIt)
{
    for (const char* kind : {"app", "app-tgz"}) {
        const std::string path = archive(kind);
        TempDir reference("kmo-bsdtar");
        ASSERT_EQ(std::system(("bsdtar -xf '" + path + "' -C '" + reference.path() + "'").c_str()), 0);
        std::filesystem::remove_all(destination());
        ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
        const Tal::ArchiveOutcome outcome = Tal::extractArchive(path, destination());
        ASSERT_TRUE(outcome.ok()) << kind << ": " << outcome.detail;
        const auto ours = treeOf(destination());
        EXPECT_EQ(ours, treeOf(reference.path())) << kind;
        // The fixed count keeps two empty trees from passing as equal. Folders count as entries
        // like files, so the nine names in the tree match the nine entries reported.
        EXPECT_EQ(ours.size(), 9u) << kind;
        EXPECT_EQ(outcome.entries, 9u) << kind;
        uint64_t bytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(destination())) {
            bytes += entry.is_regular_file() ? entry.file_size() : 0;
        }
        EXPECT_EQ(outcome.bytes, bytes) << kind;
    }
    // The same bytes from memory.
    const std::string bytes = FSpace::Testing::readFile(archives() + "/app");
    // The destination still holds the loop's last archive, "app-tgz", while these bytes come from
    // "app". The comparison below thus also needs both kinds to carry the same tree.
    TempDir memory("kmo-memory");
    const Tal::ArchiveOutcome outcome = Tal::extractArchiveBytes(bytes.data(), bytes.size(), memory.path());
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(treeOf(memory.path()), treeOf(destination()));
}

TEST_F(Extractor, ModesAreMaskedAndSetIdDropped)
{
    const Tal::ArchiveOutcome outcome = Tal::extractArchive(archive("setid"), destination());
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    const std::string app = destination() + "/KmoSetupApp.app/Contents/";
    EXPECT_EQ(modeOf(app + "MacOS/KmoSetupApp"), 0755u);
    EXPECT_EQ(modeOf(app + "Library/LaunchServices/com.kalmo.remote.DeployHelper"), 0755u);
    EXPECT_EQ(modeOf(destination() + "/shared"), 0755u);
    // The mask only takes bits away: a file of 0644 is not raised to 0755.
    EXPECT_EQ(modeOf(app + "Info.plist"), 0644u);
    for (const auto& [name, text] : treeOf(destination())) {
        const unsigned int mode = modeOf(destination() + "/" + name);
        // 07022 gathers the set-id and sticky bits (07000) and the write bits of group and others
        // (0022). 04755 would leave 04000 and 0777 would leave 0022; 0755 and 0644 leave 0.
        EXPECT_EQ(mode & 07022, 0u) << name << " " << text;
    }
}

TEST_F(Extractor, LinksAndFilesPlantedInTheDestinationAreNeverFollowedOrReplaced)
{
    TempDir outside("kmo-outside");
    // The link stands where the archive's top folder belongs and leads to a real folder, so
    // following it would work and put the files outside.
    ASSERT_EQ(::symlink(outside.path().c_str(), (destination() + "/KmoSetupApp.app").c_str()), 0);
    Tal::ArchiveOutcome outcome = Tal::extractArchive(archive("app"), destination());
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;
    EXPECT_TRUE(treeOf(outside.path()).empty());

    // remove_all removes a link itself and does not go into the folder it points to.
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    // Real folders this time, so that unpacking gets as far as Info.plist, where the link waits.
    ASSERT_EQ(::mkdir((destination() + "/KmoSetupApp.app").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((destination() + "/KmoSetupApp.app/Contents").c_str(), 0700), 0);
    // The target does not exist. An open that followed the link with O_CREAT would create it, so
    // its absence at the end shows that the link was not followed.
    const std::string target = outside.file("target");
    ASSERT_EQ(::symlink(target.c_str(), (destination() + "/KmoSetupApp.app/Contents/Info.plist").c_str()), 0);
    outcome = Tal::extractArchive(archives() + "/app", destination());
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Extractor, FoldersTheArchiveDoesNotListGet0755AndCountAsEntries)
{
    // A tar.gz of one file three folders deep, none of them listed.
    const std::string path = archives() + "/deep.tgz";
    TempDir source("kmo-deep");
    // tar is given only the file's path, so it records a/b/c/f and none of the folders above it.
    ASSERT_EQ(std::system(("mkdir -p '" + source.path() + "/a/b/c' && echo x > '" + source.path() +
                           "/a/b/c/f' && tar -czf '" + path + "' -C '" + source.path() + "' a/b/c/f")
                              .c_str()),
              0);
    Tal::ArchiveLimits limits;
    // One entry for f and one each for a, a/b and a/b/c make exactly 4; with the limit of 3
    // further down the same archive is refused and f is not written.
    limits.maxEntries = 4;
    Tal::ArchiveOutcome outcome = Tal::extractArchive(path, destination(), limits);
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(outcome.entries, 4u);
    for (const char* folder : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(modeOf(destination() + folder), 0755u) << folder;
    }
    EXPECT_EQ(FSpace::Testing::readFile(destination() + "/a/b/c/f"), "x\n");

    limits.maxEntries = 3;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    outcome = Tal::extractArchive(path, destination(), limits);
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;
    EXPECT_FALSE(std::filesystem::exists(destination() + "/a/b/c/f"));
}

TEST_F(Extractor, ASparseFileCountsItsHolesAgainstTheByteCap)
{
    // 8 MiB long, one byte of data at its end.
    const std::string path = archives() + "/sparse.tgz";
    TempDir source("kmo-sparse");
    // truncate makes a hole of 8,388,607 bytes and printf adds one, which gives 8,388,608, or 8 <<
    // 20. The archive itself stays tiny, so only counting the holes can break the 1 MiB cap.
    ASSERT_EQ(std::system(("truncate -s 8388607 '" + source.file("holes") + "' && printf x >> '" + source.file("holes") +
                           "' && tar --sparse -czf '" + path + "' -C '" + source.path() + "' holes")
                              .c_str()),
              0);
    Tal::ArchiveLimits limits;
    limits.maxBytes = 1 << 20;
    Tal::ArchiveOutcome outcome = Tal::extractArchive(path, destination(), limits);
    EXPECT_EQ(outcome.status, Tal::ArchiveLimitOrWrite) << outcome.detail;

    // Exactly the file's length: reaching the cap is allowed, passing it is not.
    limits.maxBytes = 8 << 20;
    std::filesystem::remove_all(destination());
    ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0);
    outcome = Tal::extractArchive(path, destination(), limits);
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(outcome.bytes, 8u << 20);
    EXPECT_EQ(FSpace::Testing::readFile(destination() + "/holes"), FSpace::Testing::readFile(source.file("holes")));
}

TEST(ArchiveEntryName, TheNameRule)
{
    const std::string longest(255, 'n');
    // Only a whole component ".." is refused, so "..." and "..a" stay plain names, and a backslash
    // separates nothing. The name with a zero byte is built with its length, 3; without it the
    // string would end at the zero and be the allowed "a".
    const struct {
        std::string name;
        bool allowed;
        std::vector<std::string> components;
    } cases[] = {
        {"a", true, {"a"}},
        {"a/b/c", true, {"a", "b", "c"}},
        {"./a/b", true, {"a", "b"}},
        {"a//b/", true, {"a", "b"}},
        {"./", true, {}},
        {".", true, {}},
        {"...", true, {"..."}},
        {"..a/b..", true, {"..a", "b.."}},
        {"a\\..\\b", true, {"a\\..\\b"}},
        {longest, true, {longest}},
        {"", false, {}},
        {"/", false, {}},
        {"/abs", false, {}},
        {"..", false, {}},
        {"../x", false, {}},
        {"a/../b", false, {}},
        {"a/..", false, {}},
        {"./../a", false, {}},
        {longest + "n", false, {}},
        {std::string("a\0b", 3), false, {}},
        {std::string(4097, 'a').replace(100, 1, "/"), false, {}},
    };
    for (const auto& each : cases) {
        std::vector<std::string_view> parts;
        const bool allowed = Tal::splitArchiveEntryName(each.name, parts);
        EXPECT_EQ(allowed, each.allowed) << each.name.substr(0, 40);
        // The components are undefined after a refusal, so they are compared only when the name
        // was allowed. They are views into each.name and are copied to strings for the comparison.
        if (allowed && each.allowed) {
            EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), each.components) << each.name;
        }
    }
    // Sixteen longest components make a name of 4,095 bytes, within the bound.
    std::string deep = longest;
    // 16 components of 255 bytes are 4,080, and the 15 slashes between them bring the name to
    // 4,095.
    for (int i = 1; i < 16; ++i) {
        deep += "/" + longest;
    }
    std::vector<std::string_view> parts;
    EXPECT_TRUE(Tal::splitArchiveEntryName(deep, parts));
    EXPECT_EQ(parts.size(), 16u);
}

}  // namespace
