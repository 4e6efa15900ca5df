// The shared preference store against python's plistlib as second writer and
// reader: values and their conversions, keys of other programs kept, the
// file's creation and the files it refuses, and a torn or oversized file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FAppSuiteConfig.h"
#include "LogCapture.h"
#include "PrefsPlist.h"
#include "RemoteAppSuitePrefs.h"
#include "prefs_support.h"

using namespace FSpace;
using prefstest::dump;
using prefstest::python;

namespace {

// Every test gets a fresh root folder and log capture, so neither stored values nor log lines
// carry over from one test to the next.
class PrefsStore : public ::testing::Test {
protected:
    prefstest::PrefsRoot root;
    Testing::LogCapture log;
};

}  // namespace

TEST_F(PrefsStore, NoFileThenTheFirstSetMakesAPrivateFile)
{
    const mode_t saved = ::umask(077);  // the store must not depend on it
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    FOSXAppSuiteConfig config(prefs);
    EXPECT_FALSE(prefs.numberForKey("A"));
    EXPECT_FALSE(prefs.stringForKey("A"));
    // Starts as true so that a default of false written by a failed read would show.
    bool flag = true;
    EXPECT_EQ(config.getData(L"A", flag), FAppSuiteConfig::ErrorNoValue);
    EXPECT_TRUE(flag);  // untouched

    EXPECT_TRUE(prefs.setPreferenceValue(PrefsValue::integer(1), "A"));
    // Setting a mask returns the one before it, so this line restores the old mask and checks in
    // one go that the store left 077 in place.
    EXPECT_EQ(::umask(saved), 077u);  // and leaves it alone
    struct stat status {};
    ASSERT_EQ(::lstat(root.file().c_str(), &status), 0);
    // With the mask 077, a file created as 0660 would end up as 0600, so the store has to set the
    // mode itself. The filter 07777 removes the file type and keeps every permission bit.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(dump(root.file()), "{\"A\": [\"int\", 1]}");
}

TEST_F(PrefsStore, NumbersAndStringsConvertAsTheCallersExpect)
{
    // Python writes a file with values of many kinds first, so the conversions below run on
    // another program's data as well as on our own.
    ASSERT_EQ(python({"mixed", root.file()}), 0);
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    FOSXAppSuiteConfig config(prefs);

    const unsigned int all = 4294967295u;
    // The value is stored as a signed number: 4294967295 becomes -1, as the dump at the end shows.
    // Read into 32 bits it is 4294967295 again, but read into 64 bits the sign is extended and it
    // becomes 18446744073709551615. Callers have to read with the width they wrote.
    config.setData(L"U32", all);
    unsigned int u32 = 0;
    unsigned long long u64 = 0;
    EXPECT_EQ(config.getData(L"U32", u32), 0u);
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(config.getData(L"U32", u64), 0u);
    EXPECT_EQ(u64, 18446744073709551615ull);

    config.setData(L"Digits", L"12ab");
    config.setData(L"Word", L"true");
    config.setData(L"Yes", true);
    EXPECT_EQ(config.getData(L"Digits", u32), 0u);
    // Text converts by its leading digits, so "12ab" gives 12.
    EXPECT_EQ(u32, 12u);
    bool flag = true;
    EXPECT_EQ(config.getData(L"Word", flag), 0u);
    // The word "true" has no leading digits and so counts as false, although the read itself
    // succeeds. The flag was true before, so the false was really written.
    EXPECT_FALSE(flag);
    FGStr<wchar_t> text;
    EXPECT_EQ(config.getData(L"Yes", text), 0u);
    // A boolean reads as the text "1", while the file keeps it as a boolean.
    EXPECT_EQ(std::wstring(text.c_str()), L"1");
    // A number a program wrote as unsigned 64-bit keeps its bits.
    EXPECT_EQ(config.getData(L"Big", u64), 0u);
    EXPECT_EQ(u64, 18446744073709551615ull);

    // Values of other kinds are no numbers or strings.
    for (const wchar_t* key : {L"Dict", L"Array", L"Data", L"Date", L"Missing"}) {
        // A value of the wrong kind gives the same code as a missing key, so a caller cannot tell
        // the two apart.
        EXPECT_EQ(config.getData(key, u32), FAppSuiteConfig::ErrorNoValue) << key;
        EXPECT_EQ(config.getData(key, text), FAppSuiteConfig::ErrorNoValue) << key;
    }
    // What python reads back: our values, typed as set.
    const std::string after = dump(root.file());
    EXPECT_NE(after.find("\"U32\": [\"int\", -1]"), std::string::npos) << after;
    EXPECT_NE(after.find("\"Yes\": [\"bool\", true]"), std::string::npos) << after;
    EXPECT_NE(after.find("\"Digits\": [\"string\", \"12ab\"]"), std::string::npos) << after;
}

TEST_F(PrefsStore, KeysOfOtherProgramsSurviveOurWrites)
{
    ASSERT_EQ(python({"mixed", root.file()}), 0);
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::string("x"), "B"));
    // python adds A behind our back; our next write keeps it.
    ASSERT_EQ(python({"write", root.file(), "A", "1"}), 0);
    // This object last touched the file before python's change. A set must therefore start from
    // what the file holds now, or A0 would be lost.
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::string("y"), "C"));
    std::string sorted;
    ASSERT_EQ(python({"dump", root.file()}, &sorted), 0);
    // Python names its keys by prefix and index, so prefix A with count 1 makes A0. The dump is
    // sorted, and matching neighbours in one string shows that no unexpected key sits between
    // them.
    EXPECT_NE(sorted.find("\"A0\": [\"int\", 0], \"Array\""), std::string::npos) << sorted;
    // The number above the signed 64-bit range must come back as it was and not as -1.
    EXPECT_NE(sorted.find("\"B\": [\"string\", \"x\"], \"Big\": [\"int\", 18446744073709551615], \"C\": [\"string\", \"y\"]"),
              std::string::npos)
        << sorted;
    EXPECT_NE(sorted.find("\"Dict\": [\"dict\", {\"inner\": [\"array\", [[\"int\", 1], [\"string\", \"two\"], [\"bool\", true]]]}]"),
              std::string::npos)
        << sorted;
    EXPECT_NE(sorted.find("\"Data\": [\"data\", \"6b616c6d6f203c263e2064617461\"]"), std::string::npos) << sorted;
    EXPECT_NE(sorted.find("\"Date\": [\"date\", \"2026-12-17T06:00:00\"]"), std::string::npos) << sorted;
    // Markup characters and both kinds of quotes have to survive being unescaped by our reader and
    // escaped again by our writer.
    EXPECT_NE(sorted.find("\"Text\": [\"string\", \"a <b> & \\\"c\\\" 'd'\"]"), std::string::npos) << sorted;
    EXPECT_NE(sorted.find("\"Real\": [\"real\", 2.25]"), std::string::npos) << sorted;
    EXPECT_NE(sorted.find("\"Array\": [\"array\", [[\"real\", 1.5], [\"bool\", false], [\"data\", \"0001fe\"]]]"),
              std::string::npos)
        << sorted;
}

TEST_F(PrefsStore, EmptyFileAndRemovingAMissingKey)
{
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::integer(5), "Kept"));
    ASSERT_TRUE(Testing::writeFile(root.file(), ""));
    // An empty file does not parse: the cache answers.
    EXPECT_EQ(prefs.numberForKey("Kept")->integer, 5);
    EXPECT_TRUE(log.contains("Failed to deserialize prefs file"));
    // A set does not read it: the cache and the new key are written.
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::integer(6), "New"));
    // The file was empty, so Kept can only have come from the cache.
    EXPECT_EQ(dump(root.file()), "{\"Kept\": [\"int\", 5], \"New\": [\"int\", 6]}");

    // Removing a key that is not there still rewrites the file.
    ASSERT_EQ(python({"write", root.file(), "P", "1"}), 0);
    // The DOCTYPE serves as a marker: python writes one and our writer does not, so its absence
    // after the removal shows that the file was rewritten.
    ASSERT_NE(Testing::readFile(root.file()).find("DOCTYPE"), std::string::npos);  // python's own form
    prefs.removeValueForKey("Missing");
    EXPECT_EQ(Testing::readFile(root.file()).find("DOCTYPE"), std::string::npos);
    // P0 was added by python only, so the removal took in the file's current content before
    // writing it back.
    EXPECT_EQ(dump(root.file()), "{\"Kept\": [\"int\", 5], \"New\": [\"int\", 6], \"P0\": [\"int\", 0]}");

    // Deleting every value also empties the cache.
    prefs.removeAllValues();
    EXPECT_FALSE(std::filesystem::exists(root.file()));
    // Had the cache survived, this set would bring back Kept, New and P0, just as the set after
    // the empty file brought back Kept.
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::integer(1), "Fresh"));
    EXPECT_EQ(dump(root.file()), "{\"Fresh\": [\"int\", 1]}");
}

TEST_F(PrefsStore, LinksFifosAndSharedInodesAreRefused)
{
    // The links below lead to this valid file outside the preferences folder. It holds the key T0,
    // so a store that followed a link would find a value to return or a file to overwrite.
    const std::string target = root.path() + "/elsewhere.plist";
    ASSERT_EQ(python({"write", target, "T", "1"}), 0);
    const std::string original = Testing::readFile(target);
    struct Case {
        const char* what;
        // Puts the case's kind of entry at the path of the preference file and tells whether that
        // worked.
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"symbolic link", [&] { return ::symlink(target.c_str(), root.file().c_str()) == 0; }},
        {"hard link", [&] { return ::link(target.c_str(), root.file().c_str()) == 0; }},
        {"fifo", [&] { return ::mkfifo(root.file().c_str(), 0660) == 0; }},
        {"folder", [&] { return ::mkdir(root.file().c_str(), 0770) == 0; }},
    };
    for (const Case& c : cases) {
        // Removes the entry of the previous case. For either kind of link only the link goes, so
        // the target is still there for the comparison.
        std::filesystem::remove(root.file());
        ASSERT_TRUE(c.make()) << c.what;
        // A new object for each case has an empty cache, so whatever it returned would have to
        // come from the entry itself.
        RemoteAppSuitePrefs prefs("com.kalmo.remote");
        // For the fifo this call also has to return at all: an ordinary blocking open for reading
        // would wait for a writer that never comes.
        EXPECT_FALSE(prefs.readPreferences()) << c.what;
        EXPECT_FALSE(prefs.numberForKey("T0")) << c.what;
        EXPECT_FALSE(prefs.setPreferenceValue(PrefsValue::integer(1), "X")) << c.what;
        EXPECT_EQ(Testing::readFile(target), original) << c.what;
    }
    EXPECT_TRUE(log.contains("Failed to open app suite prefs file for reading: " + root.file()));
    EXPECT_TRUE(log.contains("Failed to open app suite prefs file for writing: " + root.file()));
    std::filesystem::remove(root.file());
}

TEST_F(PrefsStore, MissingFolderAndOversizedFileChangeNothing)
{
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    ASSERT_TRUE(prefs.setPreferenceValue(PrefsValue::integer(1), "A"));
    // A file over the bound counts as unreadable: the cache stays.
    std::string big = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><string>";
    // The document is well formed, so its size is the only reason to refuse it: 2 * 1024 * 1024 =
    // 2097152 bytes against the bound of 1048576.
    big += std::string(2 * 1024 * 1024, 'x') + "</string></dict></plist>";
    ASSERT_TRUE(Testing::writeFile(root.file(), big));
    // The file now holds text under A, so the number 1 shows that the cached value was used.
    EXPECT_EQ(prefs.numberForKey("A")->integer, 1);
    EXPECT_TRUE(log.contains("Failed to deserialize prefs file, error: file longer than 1048576 bytes"));

    std::filesystem::remove_all(root.folder());
    EXPECT_FALSE(prefs.setPreferenceValue(PrefsValue::integer(2), "B"));
    EXPECT_FALSE(prefs.numberForKey("B"));  // the cache is unchanged too
    EXPECT_EQ(prefs.numberForKey("A")->integer, 1);
    // The store does not create a missing folder; a set just fails and changes neither the disk
    // nor the cache.
    EXPECT_FALSE(std::filesystem::exists(root.folder()));
    EXPECT_TRUE(log.contains("Failed to open app suite prefs file for writing"));
}

// Our writer process and python's each set 400 keys while python reads
// the file over and over: no write is lost and every read parses. (Each set
// rewrites the whole file, so the work grows with the square of the count.)
TEST_F(PrefsStore, TwoWriterProcessesAndAReader)
{
    // The reader goes on until this file appears. It is created only after both writers have
    // ended, so the reads overlap the whole time of writing.
    const std::string stop = root.path() + "/stop";
    Testing::ChildProcess reader;
    ASSERT_TRUE(reader.start({"python3", KMO_PREFS_PY, "read", root.file(), stop}, true));
    Testing::ChildProcess ours;
    Testing::ChildProcess theirs;
    const int count = 400;
    ASSERT_TRUE(ours.start({KMO_PREFS_PEER, "set", "ours", std::to_string(count)}, false));
    ASSERT_TRUE(theirs.start({"python3", KMO_PREFS_PY, "write", root.file(), "py", std::to_string(count)}, false));
    EXPECT_EQ(ours.wait(240000), 0);
    EXPECT_EQ(theirs.wait(240000), 0);
    ASSERT_TRUE(Testing::writeFile(stop, ""));
    std::string reads;
    ASSERT_TRUE(reader.readLine(reads, 60000));
    EXPECT_EQ(reader.wait(60000), 0);
    // The reader reports how often it read. Without this check a reader that never got to the file
    // would pass as well.
    EXPECT_GT(std::stol(reads), 0);

    std::string expected = "{";
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back("\"ours" + std::to_string(i) + "\": [\"int\", " + std::to_string(i) + "]");
        entries.push_back("\"py" + std::to_string(i) + "\": [\"int\", " + std::to_string(i) + "]");
    }
    // The dump lists keys in text order, so ours10 comes before ours2. Sorting whole entries gives
    // the same order, because the closing quote of a shorter key sorts before any digit.
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); ++i) {
        expected += (i == 0 ? "" : ", ") + entries[i];
    }
    expected += "}";
    // The exact comparison of all 800 entries catches a lost write as well as a stray key.
    EXPECT_EQ(dump(root.file()), expected);
}

TEST(PrefsPlistReader, MalformedFilesAreRefused)
{
    // Each text breaks one rule: an empty file, a root that is no dictionary, a key without a
    // value, a cut-off document, an unknown entity, a zero character, an integer without digits,
    // an unknown element, text after the end, an unfinished declaration, and the header of the
    // binary form, since only XML is read.
    const char* const bad[] = {
        "",
        "<plist version=\"1.0\"><array/></plist>",
        "<plist version=\"1.0\"><dict><key>A</key></dict></plist>",
        "<plist version=\"1.0\"><dict><key>A</key><integer>1</integer>",
        "<plist version=\"1.0\"><dict><key>A</key><string>&bogus;</string></dict></plist>",
        "<plist version=\"1.0\"><dict><key>A</key><string>&#0;</string></dict></plist>",
        "<plist version=\"1.0\"><dict><key>A</key><integer></integer></dict></plist>",
        "<plist version=\"1.0\"><dict><key>A</key><weird/></dict></plist>",
        "<plist version=\"1.0\"><dict/></plist>trailing",
        "<?xml version=\"1.0\"",
        "bplist00",
    };
    for (const char* text : bad) {
        PrefsValue root = PrefsValue::dictionary();
        // Filled in beforehand so that the check below can tell whether a failed parse touched the
        // caller's value.
        root.set("keep", PrefsValue::integer(1));
        std::string error;
        EXPECT_FALSE(PrefsPlist::parse(text, std::strlen(text), root, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_NE(root.find("keep"), nullptr) << "a failed parse changed the output";
    }
    std::string deep = "<plist version=\"1.0\"><dict><key>a</key>";
    // The arrays are never closed, so the document is also cut off. Getting the depth error
    // instead shows that the limit stops the parser before it reaches the end of the text.
    for (int i = 0; i < 300; ++i) {
        deep += "<array>";
    }
    PrefsValue root;
    std::string error;
    EXPECT_FALSE(PrefsPlist::parse(deep.data(), deep.size(), root, error));
    EXPECT_EQ(error, "nested too deep");
}

// A key given twice keeps its first place and takes its last value.
TEST(PrefsPlistReader, ARepeatedKeyKeepsItsPlaceAndTakesItsLastValue)
{
    const std::string text =
        "<plist version=\"1.0\"><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
        "<key>a</key><integer>3</integer><key>c</key><dict><key>x</key><true/><key>x</key><false/></dict>"
        "</dict></plist>";
    PrefsValue root;
    std::string error;
    ASSERT_TRUE(PrefsPlist::parse(text.data(), text.size(), root, error)) << error;
    // Four key elements at the top level make three entries, as the second a replaces the value of
    // the first.
    ASSERT_EQ(root.dict.size(), 3u);
    EXPECT_EQ(root.dict[0].key, "a");
    // The parser keeps a number as its text; PrefsPlist::number converts it only when it is asked
    // to.
    EXPECT_EQ(root.dict[0].value.text, "3");
    EXPECT_EQ(root.dict[1].key, "b");
    EXPECT_EQ(root.dict[2].key, "c");
    // The same rule holds inside a nested dictionary: x stays a single entry and ends as false.
    ASSERT_EQ(root.dict[2].value.dict.size(), 1u);
    EXPECT_EQ(root.dict[2].value.dict[0].value.text, "false");
}

TEST(PrefsPlistReader, EntitiesEmptyFormsAndRoundTrip)
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<plist version=\"1.0\">\n<dict>\n"
        "<key>e&amp;</key><string>&lt;&#65;&#x263A;&quot;&apos;&gt;</string>\n"
        "<key>empty</key><string/>\n<key>d</key><dict/>\n<key>n</key><integer> -7 </integer>\n"
        "<key>b</key><true/>\n</dict>\n</plist>\n";
    PrefsValue root;
    std::string error;
    ASSERT_TRUE(PrefsPlist::parse(text.data(), text.size(), root, error)) << error;
    // Both numeric forms are decoded: &#65; is the letter A, and &#x263A; becomes the three UTF-8
    // bytes E2 98 BA. The key is decoded as well, from e&amp; to e&.
    EXPECT_EQ(root.find("e&")->text, "<A\xE2\x98\xBA\"'>");
    // An element without content is present with empty text, which is not the same as a missing
    // key.
    EXPECT_EQ(root.find("empty")->text, "");
    EXPECT_EQ(root.find("d")->type, PrefsValue::Dict);
    // The blanks around -7 in the file do not keep it from being converted.
    EXPECT_EQ(PrefsPlist::number(*root.find("n"))->integer, -7);
    EXPECT_EQ(PrefsPlist::text(*root.find("b")), "1");
    // A leading number beyond 64 bits stays a real number.
    const auto huge = PrefsPlist::number(PrefsValue::string("99999999999999999999x"));
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->isReal);
    // The digits exceed the unsigned 64-bit maximum of 18446744073709551615, so the value becomes
    // a double, where 99999999999999999999 rounds to 1e20. The trailing x is ignored, as in "12ab"
    // above.
    EXPECT_DOUBLE_EQ(huge->real, 1e20);
    const std::string written = PrefsPlist::write(root);
    PrefsValue again;
    ASSERT_TRUE(PrefsPlist::parse(written.data(), written.size(), again, error)) << error;
    // Two written forms are compared, not the input, because the input has a comment and blanks
    // that the parsed values do not carry. Writing, reading and writing again must give the same
    // bytes.
    EXPECT_EQ(PrefsPlist::write(again), written);
}
