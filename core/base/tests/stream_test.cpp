/*
 * Tests a stream interface at two levels. A stream kept in memory shows what the interface's short
 * read and write wrappers pass to the overrides and return, and real files in a temporary folder
 * exercise the stdio-backed file stream. The file tests open with a numeric mode, then check
 * state, position and the bytes on disk, read through a separate handle so that only flushed data
 * counts. Calls with a count parameter return 0 or an error and report the amount through it; the
 * shorter forms return the amount or -1.
 */
#include "FSysFile.h"
#include "FTypeStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

using File = FIOGFile<FILE*, char, FStreamTransaction>;

// A stream over a string, to exercise the interface's own wrappers.
template <class T>
class MemoryStream : public FStream<T, FStreamTransaction> {
public:
    using FStream<T, FStreamTransaction>::read;
    using FStream<T, FStreamTransaction>::write;

    // Declaring this override hides the base's other read overloads, so the using declarations
    // above are needed for the two-argument calls in the tests. A read past the end is not an
    // error: it returns 0 with a count below length.
    int read(T* buffer, long length, long& count) override
    {
        ++reads;
        // The forced error leaves count untouched, so a wrapper has to look at the result and not
        // at the count.
        if (fail)
            return 5;
        count = 0;
        while (count < length && pos < static_cast<long>(bytes.size()))
            buffer[count++] = bytes[static_cast<size_t>(pos++)];
        return 0;
    }
    // Records what the wrapper passed before it can fail. The bytes go to the end whatever pos is,
    // and pos does not move, so reading and writing do not disturb each other here.
    int write(const T* data, long length, long& count) override
    {
        ++writes;
        lastLength = length;
        lastCountIn = count;
        if (fail)
            return 5;
        bytes.insert(bytes.end(), data, data + length);
        count = length;
        return 0;
    }
    MemoryStream* clone() override { return new MemoryStream(*this); }
    long long Size() override { return static_cast<long long>(bytes.size()); }
    bool BOS() override { return pos == 0; }
    bool EOS() override { return pos >= static_cast<long>(bytes.size()); }
    long long Position() override { return pos; }
    int moveBegin() override { return moveTo(0); }
    int moveEnd() override { return moveTo(Size()); }
    int moveTo(long long p) override
    {
        pos = static_cast<long>(p);
        return 0;
    }
    int move(long long d) override { return moveTo(pos + d); }
    int State() const override { return 6; }
    int close() override { return 0; }

    std::vector<T> bytes;
    long pos = 0;
    bool fail = false;
    int reads = 0;
    int writes = 0;
    // Both records start at a value that no call in these tests passes, so a write that never
    // reached the override would show up.
    long lastLength = -99;
    long lastCountIn = -99;
};

TEST(StreamInterface, ItemSizeIsOneForBytesAndChars)
{
    MemoryStream<char> c;
    MemoryStream<unsigned char> u;
    EXPECT_EQ(c.ItemSize(), 1);
    EXPECT_EQ(u.ItemSize(), 1);
}

TEST(StreamInterface, WriteWrapperCountsZeroTerminatedText)
{
    MemoryStream<char> s;
    // A length of -1 asks the wrapper to measure the text, so the override must receive 5 and
    // never the -1 itself.
    EXPECT_EQ(s.write("hello", -1), 5);
    EXPECT_EQ(s.lastLength, 5);
    EXPECT_EQ(s.lastCountIn, 0) << "count is preset to 0";
    EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), "hello");
    // Null text counts as length 0. The recorded length changes from 5 to 0, which shows that the
    // override is still called.
    EXPECT_EQ(s.write(nullptr, -1), 0);
    EXPECT_EQ(s.lastLength, 0);
    // An explicit length wins over the terminator: 2 takes only "ab" from "abc".
    EXPECT_EQ(s.write("abc", 2), 2);
    EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), "helloab");
    s.fail = true;
    // The override's error 5 is folded into -1, so callers of the short form cannot tell which
    // error occurred.
    EXPECT_EQ(s.write("x", 1), -1);
}

TEST(StreamInterface, ReadWrapperReturnsCountOrMinusOne)
{
    MemoryStream<unsigned char> s;
    s.bytes = {1, 2, 3};
    unsigned char buffer[8] = {};
    // Three bytes are read as 2, then 1, then 0: a short count and a count of zero are normal at
    // the end, and -1 is kept for errors.
    EXPECT_EQ(s.read(buffer, 2), 2);
    EXPECT_EQ(s.read(buffer, 8), 1);
    EXPECT_EQ(s.read(buffer, 8), 0);
    s.fail = true;
    EXPECT_EQ(s.read(buffer, 8), -1);
}

// Every test gets a folder of its own, removed afterwards.
class FileStream : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmo_stream_XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the string's own
        // writable buffer, and m_dir can only be taken from pattern afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(const char* name) const { return (m_dir / name).string(); }

    // The stream closes on return, so the content is on disk before a test opens the file.
    static void put(const std::string& file, const std::string& content)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Reads through a handle of its own, so bytes still sitting in the tested stream's buffer do
    // not appear. Tests call it after a close, a reopen or the destruction of the stream.
    static std::string get(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_dir;
};

// One row of the open tests. In state, bit 2 means readable and bit 4 writable, and the test body
// uses these bits to decide which operations to try; result is 0 or the errno value that open
// returns.
struct OpenCase {
    const char* name;
    int mode;
    bool exists;      // the file is there before, holding "abc"
    int result;
    int state;
    std::string after;  // content after writing "XY" (when writable) and closing
    bool created;       // the file exists afterwards
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const OpenCase& c)
{
    return out << c.name;
}

class FileOpen : public FileStream, public testing::WithParamInterface<OpenCase> {};

// Runs one mode through open, write, read back and close. After a refused open the state is 0, so
// both blocks are skipped and only the effect on the file is checked.
TEST_P(FileOpen, ModesGiveTheirStateAndContent)
{
    const OpenCase& c = GetParam();
    const std::string name = path("file");
    if (c.exists)
        put(name, "abc");
    File f;
    EXPECT_EQ(f.open(name.c_str(), c.mode), c.result);
    EXPECT_EQ(f.State(), c.state);
    EXPECT_EQ(f.File() != nullptr, c.result == 0);
    if (c.state & 4) {
        // Going to the start first separates the modes: read-write turns "abc" into "XYc", while
        // append still gives "abcXY".
        f.moveBegin();
        EXPECT_EQ(f.write("XY", 2), 2);
    }
    if (c.state & 2) {
        char buffer[8] = {};
        // Besides rewinding, the move is needed between the two directions: C stdio allows a read
        // after a write on one stream only after a flush or a reposition.
        f.moveBegin();
        long count = -1;
        EXPECT_EQ(f.read(buffer, sizeof buffer, count), 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), c.after);
    }
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.State(), 0);
    EXPECT_EQ(std::filesystem::exists(name), c.created);
    if (c.created) {
        // Checked after close, so this also covers the write-only rows, which cannot be read back
        // through the stream.
        EXPECT_EQ(get(name), c.after);
    }
}

// Modes 2, 4, 6 and 8 are the accepted ones here; the rest must give EINVAL without creating a
// file or, for mode 0, changing the one that exists. Mode 6 does not create a file, unlike 4 and
// 8. The -2 row matters because its two's complement form has bits 2 and 4 set, so a plain bit
// test would let it through.
INSTANTIATE_TEST_SUITE_P(
    Stream, FileOpen,
    testing::Values(OpenCase{"readMissing", 2, false, ENOENT, 0, "", false},
                    OpenCase{"readExisting", 2, true, 0, 2, "abc", true},
                    OpenCase{"writeTruncates", 4, true, 0, 4, "XY", true},
                    OpenCase{"writeCreates", 4, false, 0, 4, "XY", true},
                    OpenCase{"readWriteMissing", 6, false, ENOENT, 0, "", false},
                    OpenCase{"readWriteOverwritesInPlace", 6, true, 0, 6, "XYc", true},
                    // Appending ignores the position: writes land at the end.
                    OpenCase{"appendExisting", 8, true, 0, 6, "abcXY", true},
                    OpenCase{"appendCreates", 8, false, 0, 6, "XY", true},
                    OpenCase{"modeZero", 0, true, EINVAL, 0, "abc", true},
                    OpenCase{"modeOne", 1, false, EINVAL, 0, "", false},
                    OpenCase{"modeThree", 3, false, EINVAL, 0, "", false},
                    OpenCase{"modeFive", 5, false, EINVAL, 0, "", false},
                    OpenCase{"modeSeven", 7, false, EINVAL, 0, "", false},
                    OpenCase{"modeNine", 9, false, EINVAL, 0, "", false},
                    OpenCase{"modeNegative", -2, false, EINVAL, 0, "", false}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(FileStream, WrongDirectionFailsWithAnError)
{
    const std::string name = path("file");
    put(name, "abc");
    File f;
    ASSERT_EQ(f.open(name.c_str(), 2), 0);
    long count = -1;
    EXPECT_NE(f.write("x", 1, count), 0);
    // The failed write sets count to 0, replacing the -1; compare the closed stream, where count
    // keeps its old value.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(f.write("x", 1), -1);

    ASSERT_EQ(f.open(name.c_str(), 4), 0);
    char buffer[4];
    EXPECT_NE(f.read(buffer, 4, count), 0);
    EXPECT_EQ(f.read(buffer, 4), -1);
}

// With no file open, queries and moves answer -1, but close still returns 0 and can be repeated.
// EOS is true, so a loop that runs until the end stops at once.
TEST_F(FileStream, ClosedStreamAnswersWithoutFailing)
{
    File f;
    char buffer[4];
    long count = 7;
    EXPECT_FALSE(f.BOS());
    EXPECT_TRUE(f.EOS());
    EXPECT_EQ(f.State(), 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.Size(), -1);
    EXPECT_EQ(f.Position(), -1);
    EXPECT_EQ(f.moveBegin(), -1);
    EXPECT_EQ(f.moveEnd(), -1);
    EXPECT_EQ(f.moveTo(3), -1);
    EXPECT_EQ(f.move(1), -1);
    EXPECT_EQ(f.flush(), -1);
    EXPECT_EQ(f.read(buffer, 4, count), -1);
    EXPECT_EQ(f.write("a", 1, count), -1);
    // Neither failing call above may touch count, so it still holds the 7 it started with.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(f.read(buffer, 4), -1);
    EXPECT_EQ(f.write("a", -1), -1);
}

TEST_F(FileStream, PositionSizeAndEnds)
{
    const std::string name = path("file");
    File f;
    // Mode 6 needs an existing file, so the file has to be created with mode 4 first.
    ASSERT_EQ(f.open(name.c_str(), 6), ENOENT);
    ASSERT_EQ(f.open(name.c_str(), 4), 0);
    EXPECT_TRUE(f.BOS());
    EXPECT_EQ(f.write("hello world", -1), 11);
    EXPECT_EQ(f.Position(), 11);
    // Opening again closes the write stream, which puts the 11 buffered bytes on disk before Size
    // is asked.
    ASSERT_EQ(f.open(name.c_str(), 6), 0);
    EXPECT_EQ(f.Size(), 11);
    EXPECT_EQ(f.Position(), 0);
    EXPECT_TRUE(f.BOS());
    EXPECT_EQ(f.moveTo(6), 0);
    char buffer[16] = {};
    EXPECT_EQ(f.read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_FALSE(f.EOS()) << "end of file is only seen by a read that meets it";
    EXPECT_EQ(f.read(buffer, 5), 0);
    EXPECT_TRUE(f.EOS());
    // Moving back 5 from position 11 gives 6 and also clears the end-of-file mark set by the empty
    // read.
    EXPECT_EQ(f.move(-5), 0);
    EXPECT_FALSE(f.EOS());
    EXPECT_EQ(f.Position(), 6);
    EXPECT_EQ(f.moveEnd(), 0);
    EXPECT_EQ(f.Position(), 11);
    EXPECT_EQ(f.moveBegin(), 0);
    EXPECT_TRUE(f.BOS());
    EXPECT_NE(f.moveTo(-1), 0);
}

// Size must put the position back if it has to seek to the end to measure, and append mode is
// where a mix-up is easiest to miss.
TEST_F(FileStream, SizeOfAppendStreamKeepsThePosition)
{
    const std::string name = path("file");
    put(name, std::string(1234, 'x'));
    File f;
    ASSERT_EQ(f.open(name.c_str(), 8), 0);
    // Taken as found and not compared with a number, because C leaves the initial position of an
    // append stream to the implementation.
    const long long before = f.Position();
    EXPECT_EQ(f.Size(), 1234);
    EXPECT_EQ(f.Position(), before);
    ASSERT_EQ(f.moveTo(100), 0);
    EXPECT_EQ(f.Size(), 1234);
    EXPECT_EQ(f.Position(), 100);
}

// Writing nothing succeeds without storing to count, so callers must preset it. The two-argument
// form does so with 0, which is why it returns 0 for null text.
TEST_F(FileStream, WriteOfNothingLeavesCountAlone)
{
    const std::string name = path("file");
    File f;
    ASSERT_EQ(f.open(name.c_str(), 4), 0);
    long count = 42;
    EXPECT_EQ(f.write("abc", 0, count), 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(f.write("", -1, count), 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(f.write(nullptr, -1, count), 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(f.write(nullptr, -1), 0);
    EXPECT_EQ(f.write("text", -1, count), 0);
    EXPECT_EQ(count, 4);
    f.close();
    EXPECT_EQ(get(name), "text");
}

// The old file is closed before the new one is tried, so even a failed open gives up the file that
// was open.
TEST_F(FileStream, OpenClosesThePreviousFileFirst)
{
    const std::string first = path("first");
    const std::string second = path("second");
    File f;
    ASSERT_EQ(f.open(first.c_str(), 4), 0);
    EXPECT_EQ(f.write("one", -1), 3);
    ASSERT_EQ(f.open(second.c_str(), 4), 0);
    EXPECT_EQ(get(first), "one") << "the first file was flushed and closed";
    EXPECT_EQ(f.write("two", -1), 3);
    // A failed open leaves the stream closed, not on the old file.
    EXPECT_EQ(f.open(path("missing").c_str(), 2), ENOENT);
    EXPECT_EQ(f.State(), 0);
    EXPECT_EQ(f.write("x", -1), -1);
    // "two" is on disk although close was never called: the failed open has already flushed it.
    EXPECT_EQ(get(second), "two");
}

TEST_F(FileStream, WidePathKeepsOneBytePerUnit)
{
    // "é" as its two UTF-8 bytes, one per wide unit.
    const std::wstring wide = std::wstring(m_dir.wstring()) + L"/\x00C3\x00A9.txt";
    File f;
    ASSERT_EQ(f.open(wide.c_str(), 4), 0);
    EXPECT_EQ(f.write("w", -1), 1);
    f.close();
    // Units 0x00C3 and 0x00A9 must become the single bytes C3 and A9. Encoding them as UTF-8 would
    // give four bytes and another file name.
    EXPECT_EQ(get(path("\xC3\xA9.txt")), "w");
}

TEST_F(FileStream, WidePathThatWouldBeCutShortIsRefused)
{
    // The literal is split because a hex escape takes in as many hex digits as follow, and b is
    // one. Cut to a byte, 0x0100 becomes zero and would end the path after "a"; the check below
    // makes sure that no such file appears.
    const std::wstring wide = std::wstring(m_dir.wstring()) + L"/a\x0100" L"b";
    File f;
    EXPECT_EQ(f.open(wide.c_str(), 4), EINVAL);
    EXPECT_EQ(f.State(), 0);
    EXPECT_FALSE(std::filesystem::exists(path("a")));
    // The casts choose the overload, since a bare nullptr would fit both path types.
    EXPECT_EQ(f.open(static_cast<const wchar_t*>(nullptr), 4), EINVAL);
    EXPECT_EQ(f.open(static_cast<const char*>(nullptr), 4), EINVAL);
}

// With the third argument true, open fails with ELOOP when the path itself is a link. Without it
// the link is followed, and a regular file opens either way.
TEST_F(FileStream, NoFollowRefusesASymbolicLink)
{
    const std::string target = path("target");
    const std::string link = path("link");
    put(target, "data");
    std::filesystem::create_symlink(target, link);
    File f;
    EXPECT_EQ(f.open(link.c_str(), 8, true), ELOOP);
    EXPECT_EQ(f.State(), 0);
    EXPECT_EQ(f.open(link.c_str(), 2), 0);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(f.open(target.c_str(), 2, true), 0);
}

bool closeOnExec(FILE* file)
{
    const int flags = ::fcntl(::fileno(file), F_GETFD);
    // The sign test has to come first: a failed fcntl returns -1, which has all bits set and would
    // otherwise look like a set flag.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The flag belongs to the descriptor and not to the open file, and a plain dup clears it, so the
// clone needs its own check.
TEST_F(FileStream, DescriptorsAreNotInherited)
{
    File f;
    ASSERT_EQ(f.open(path("file").c_str(), 4), 0);
    EXPECT_TRUE(closeOnExec(f.File()));
    std::unique_ptr<File> copy(f.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(closeOnExec(copy->File()));
}

// Cloning a closed stream still gives an object that the caller owns and must delete; it is simply
// closed as well.
TEST_F(FileStream, CloneOfClosedStreamIsClosed)
{
    File f;
    std::unique_ptr<File> copy(f.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->State(), 0);
    EXPECT_EQ(copy->File(), nullptr);
}

// state is what the clone must report, which differs from mode for append: opened with 8, it
// reports 6.
struct CloneCase {
    const char* name;
    int mode;
    int state;
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const CloneCase& c)
{
    return out << c.name;
}

class FileClone : public FileStream, public testing::WithParamInterface<CloneCase> {};

// Original and clone share one file position but keep separate buffers. The position moves 3, 6, 9
// as they take turns, and this works only because each flushes before the other goes on.
TEST_P(FileClone, SharesTheFileAndItsPosition)
{
    const CloneCase& c = GetParam();
    const std::string name = path("file");
    // The file has to exist already for the mode 6 row; the other two rows would create it.
    put(name, "");
    File f;
    ASSERT_EQ(f.open(name.c_str(), c.mode), 0);
    ASSERT_EQ(f.write("abc", -1), 3);
    std::unique_ptr<File> copy(f.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->State(), c.state);
    EXPECT_EQ(copy->Position(), 3) << "buffered bytes are flushed before the clone";
    ASSERT_EQ(copy->write("def", -1), 3);
    ASSERT_EQ(copy->flush(), 0);
    EXPECT_EQ(f.Position(), 6);
    ASSERT_EQ(f.write("ghi", -1), 3);
    ASSERT_EQ(f.flush(), 0);
    EXPECT_EQ(copy->Position(), 9);
    // Each closes its own descriptor; the other goes on writing.
    f.close();
    ASSERT_EQ(copy->write("j", -1), 1);
    // Destroying the clone closes its descriptor and writes out the buffered "j", which the check
    // on disk depends on.
    copy.reset();
    EXPECT_EQ(get(name), "abcdefghij");
}

INSTANTIATE_TEST_SUITE_P(Stream, FileClone,
                         testing::Values(CloneCase{"write", 4, 4}, CloneCase{"readWrite", 6, 6},
                                         CloneCase{"append", 8, 6}),
                         [](const testing::TestParamInfo<CloneCase>& info) { return std::string(info.param.name); });

TEST_F(FileStream, CloneOfReadStreamReads)
{
    const std::string name = path("file");
    put(name, "0123456789");
    File f;
    ASSERT_EQ(f.open(name.c_str(), 2), 0);
    std::unique_ptr<File> copy(f.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->State(), 2);
    char buffer[4] = {};
    // The clone can move and read by itself: three bytes from offset 4 of the digits are "456".
    ASSERT_EQ(copy->moveTo(4), 0);
    EXPECT_EQ(copy->read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "456");
    long count = 0;
    EXPECT_NE(copy->write("x", 1, count), 0) << "a read-only clone cannot write";
}

// Uses the Linux device /dev/full, where writes fail with ENOSPC, to show when an error becomes
// visible: at once for a large write, only at the flush for a small one.
TEST_F(FileStream, ShortWriteReturnsItsErrorAndTheBytesWritten)
{
    File f;
    ASSERT_EQ(f.open("/dev/full", 4), 0);
    // Larger than the stdio buffer, so the device is written at once.
    std::vector<char> data(1 << 20, 'x');
    long count = -1;
    EXPECT_EQ(f.write(data.data(), static_cast<long>(data.size()), count), ENOSPC);
    // Only the range is checked, because how much is counted before the error depends on how stdio
    // splits the megabyte.
    EXPECT_GE(count, 0);
    EXPECT_LT(count, static_cast<long>(data.size()));
    EXPECT_EQ(f.write(data.data(), static_cast<long>(data.size())), -1);
    // A small write is buffered; its failure shows at the flush.
    f.close();
    ASSERT_EQ(f.open("/dev/full", 4), 0);
    EXPECT_EQ(f.write("abc", 3, count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_NE(f.flush(), 0);
}

// The inner block ends without a close, so the text can reach the disk only through the
// destructor.
TEST_F(FileStream, DestructionClosesTheFile)
{
    const std::string name = path("file");
    {
        File f;
        ASSERT_EQ(f.open(name.c_str(), 4), 0);
        EXPECT_EQ(f.write("kept", -1), 4);
    }
    EXPECT_EQ(get(name), "kept");
}

}  // namespace
