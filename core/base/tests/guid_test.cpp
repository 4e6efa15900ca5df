/*
 * Pins how FGUID stores, prints, reads and generates its value, comparing the 16 raw bytes as well
 * as the text. bytesOf and fromBytes copy the object's memory, so a test can start from a known
 * pattern and see which bytes a read has touched. The table of texts goes through both narrow and
 * wide tokens, and further tests cover tokens with an explicit length. The generation tests look
 * for repeated values within one process and across a fork.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "FTypeGuid.h"
#include "FUniqueFd.h"

using namespace FSpace;

namespace {

using Bytes = std::array<unsigned char, 16>;

// Returns the bytes in memory order, which is not the text order for the first three groups:
// 84c6ec26 is stored as 26 EC C6 84.
Bytes bytesOf(const FGUID& g) {
    Bytes b;
    std::memcpy(b.data(), &g, b.size());
    return b;
}

FGUID fromBytes(const Bytes& b) {
    FGUID g;
    std::memcpy(static_cast<void*>(&g), b.data(), b.size());
    return g;
}

std::string text(const FGUID& g) {
    // The returned std::string copies the characters before s is destroyed.
    const FGStr<char> s = g.toCString();
    return s.c_str();
}

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const Bytes kSample = {0x26, 0xEC, 0xC6, 0x84, 0x3F, 0x9E, 0xF5, 0x4E, 0xA3, 0x7F, 0x69, 0xF6, 0xA9, 0x2A, 0x64, 0x5A};
// A start value without any zero byte, so that a byte cleared by a read can be told from one left
// alone.
const Bytes kOnes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

TEST(FGUIDValue, EmptyGuid) {
    FGUID g;
    EXPECT_TRUE(g.isCleared());
    EXPECT_EQ(bytesOf(g), Bytes{});
    EXPECT_EQ(text(g), "{00000000-0000-0000-0000-000000000000}");
}

TEST(FGUIDValue, FieldConstructorTextAndBytes) {
    // 1596 and 19775 print as the numbers 063c and 4d3f. The fourth value is stored low byte first
    // and printed byte by byte: 43677 is 0xaa9d, which gives 9d aa in memory and 9daa in the text.
    const FGUID g(0xa438add2, 1596, 19775, 43677, 175, 183, 240, 89, 92, 211);
    EXPECT_EQ(text(g), "{a438add2-063c-4d3f-9daa-afb7f0595cd3}");
    const Bytes expected = {0xd2, 0xad, 0x38, 0xa4, 0x3c, 0x06, 0x3f, 0x4d,
                            0x9d, 0xaa, 0xaf, 0xb7, 0xf0, 0x59, 0x5c, 0xd3};
    EXPECT_EQ(bytesOf(g), expected);
}

TEST(FGUIDValue, TextFormsAgree) {
    const FGUID g = fromBytes(kSample);
    const std::string expected = "{84c6ec26-9e3f-4ef5-a37f-69f6a92a645a}";
    EXPECT_EQ(text(g), expected);
    const FMStr<wchar_t> built = g.toString();
    EXPECT_EQ(std::wstring(built.c_str(), static_cast<size_t>(built.length())), widen(expected));
    EXPECT_EQ(built.capacity(), 41);  // made with room for the whole text
    EXPECT_STREQ(g.toWString().c_str(), widen(expected).c_str());
    const FGStr<char> narrow = g;
    const FGStr<wchar_t> wide = g;
    EXPECT_STREQ(narrow.c_str(), expected.c_str());
    EXPECT_STREQ(wide.c_str(), widen(expected).c_str());
}

TEST(FGUIDValue, AnyNonZeroByteIsNotCleared) {
    for (size_t i = 0; i < 16; ++i) {
        Bytes b{};
        // Sets one bit in one byte at a time, so a comparison or an emptiness check that skipped a
        // byte would fail at that index.
        b[i] = 0x80;
        const FGUID g = fromBytes(b);
        EXPECT_FALSE(g.isCleared()) << i;
        EXPECT_FALSE(g == FGUID()) << i;
        EXPECT_TRUE(g == fromBytes(b)) << i;
        FGUID c = g;
        c.clear();
        EXPECT_TRUE(c.isCleared()) << i;
    }
}

struct ReadCase {
    const char* text;
    Bytes start;     // the GUID read into
    Bytes expected;
};

class FGUIDRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FGUIDRead, NarrowAndWide) {
    const ReadCase& c = GetParam();
    FGUID narrow = fromBytes(c.start);
    narrow = FStrToken<char>(c.text);
    EXPECT_EQ(bytesOf(narrow), c.expected);

    const std::wstring w = widen(c.text);
    FGUID wide = fromBytes(c.start);
    wide = FStrToken<wchar_t>(w.c_str());
    EXPECT_EQ(bytesOf(wide), c.expected);

    // A constructor has no earlier bytes to keep, so it can match only the rows that start from
    // zero.
    if (c.start == Bytes{}) {
        EXPECT_EQ(bytesOf(FGUID(FStrToken<char>(c.text))), c.expected);
        EXPECT_EQ(bytesOf(FGUID(FStrToken<wchar_t>(w.c_str()))), c.expected);
    }
}

// Unless the dashes make exactly five groups, the GUID is cleared; "----" makes five empty ones.
// The first three groups are numbers and are then written in full: "1" becomes 0x10000000, stored
// as 00 00 00 10. The last two are read as digit pairs, and a byte without a full pair keeps its
// old value. A character that is no hexadecimal digit counts as zero in its place: 9g3f gives
// 0x903f, stored as 3F 90.
INSTANTIATE_TEST_SUITE_P(
    Texts, FGUIDRead,
    ::testing::Values(
        ReadCase{"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}", {}, kSample},
        ReadCase{"84C6EC26-9E3F-4ef5-A37F-69F6A92A645A", {}, kSample},
        ReadCase{"{84c6ec26-9e3f-4ef5-a37f-69f6a92a645a}", kOnes, kSample},
        // Whatever stands last is dropped with the opening brace: byte 15 has no pair.
        ReadCase{"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A", {},
                 {0x26, 0xEC, 0xC6, 0x84, 0x3F, 0x9E, 0xF5, 0x4E, 0xA3, 0x7F, 0x69, 0xF6, 0xA9, 0x2A, 0x64, 0}},
        ReadCase{"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A", kOnes,
                 {0x26, 0xEC, 0xC6, 0x84, 0x3F, 0x9E, 0xF5, 0x4E, 0xA3, 0x7F, 0x69, 0xF6, 0xA9, 0x2A, 0x64, 1}},
        ReadCase{"84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}", kOnes,  // no leading brace: nothing dropped
                 {0x26, 0xEC, 0xC6, 0x84, 0x3F, 0x9E, 0xF5, 0x4E, 0xA3, 0x7F, 0x69, 0xF6, 0xA9, 0x2A, 0x64, 0x5A}},
        ReadCase{"{84C6EC26-9E3F-4ef5-A37F}", kOnes, {}},               // four groups
        ReadCase{"{84C6EC26-9E3F-4ef5-A37F-69F6-A92A}", kOnes, {}},     // six groups
        ReadCase{"", kOnes, {}},
        ReadCase{"{", kOnes, {}},
        ReadCase{"{}", kOnes, {}},
        ReadCase{"----", {}, {}},
        ReadCase{"----", kOnes, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Positional digits: short groups fill from the most significant end,
        // missing pairs keep their bytes, digits beyond the width are ignored.
        ReadCase{"1-2-3-4-5", kOnes, {0, 0, 0, 0x10, 0, 0x20, 0, 0x30, 1, 1, 1, 1, 1, 1, 1, 1}},
        ReadCase{"123456789-abcde-ABCDE-abc-0102030", kOnes,
                 {0x78, 0x56, 0x34, 0x12, 0xcd, 0xab, 0xcd, 0xab, 0xab, 1, 0x01, 0x02, 0x03, 1, 1, 1}},
        ReadCase{"{zzc6ec26-9g3f-4ef5-x37f-69f6a92a645a}", {},
                 {0x26, 0xEC, 0xC6, 0x00, 0x3F, 0x90, 0xF5, 0x4E, 0x03, 0x7F, 0x69, 0xF6, 0xA9, 0x2A, 0x64, 0x5A}},
        ReadCase{"84c6ec26-9e3f-4ef5-a37f-69f6a92a645a0102", kOnes, kSample}));  // at most six pairs

TEST(FGUIDReadWide, UnitsAboveByteAreNotDigits) {
    // U+0141 has the low byte of 'A' but is not a hexadecimal digit.
    std::wstring w = L"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}";
    // Replaces the 8 after the brace, so only that digit turns to zero and 84 reads as 04.
    w[1] = 0x141;
    const FGUID g{FStrToken<wchar_t>(w.c_str())};
    EXPECT_EQ(text(g), "{04c6ec26-9e3f-4ef5-a37f-69f6a92a645a}");
}

TEST(FGUIDReadToken, ReadsOnlyTheTokenLength) {
    const char text[] = "{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}trailing";
    // 38 covers 32 digits, four dashes and two braces, so the token ends with the closing brace.
    const FGUID g{FStrToken<char>(text, 38)};
    EXPECT_EQ(bytesOf(g), kSample);
    // Dashes past the length are not counted, nor read into the last group.
    const char dashed[] = "84C6EC26-9E3F-4ef5-A37F-69F6A92A645A-12-34";
    EXPECT_EQ(bytesOf(FGUID(FStrToken<char>(dashed, 36))), kSample);
    const char shortLast[] = "84C6EC26-9E3F-4ef5-A37F-69F6-ABCD";
    FGUID cut = fromBytes(kOnes);
    // 28 ends the token right after 69F6. The last group then has two pairs, and bytes 12 to 15
    // keep their 1.
    cut = FStrToken<char>(shortLast, 28);
    EXPECT_EQ(bytesOf(cut), (Bytes{0x26, 0xEC, 0xC6, 0x84, 0x3F, 0x9E, 0xF5, 0x4E, 0xA3, 0x7F, 0x69, 0xF6, 1, 1, 1, 1}));
    // A zero unit ends the copied text: only "1" remains, one group.
    const FGUID z{FStrToken<char>("1\0-2-3-4-5", 10)};
    EXPECT_TRUE(z.isCleared());
}

TEST(FGUIDRead, ManySeparatorsStayCheap) {
    // About a million dashes, far more than five groups, so the result is cleared. No time limit
    // is checked; a cost growing with the square of the count would show as a test that hardly
    // ends.
    const std::string dashes(1 << 20, '-');
    FGUID g = fromBytes(kOnes);
    g = FStrToken<char>(dashes.c_str());
    EXPECT_TRUE(g.isCleared());
}

TEST(FGUIDGenerate, TextRoundTrip) {
    FGUID g;
    g.generate();
    const FGUID back{FStrToken<char>(text(g).c_str())};
    EXPECT_TRUE(back == g);
    EXPECT_EQ(text(g).size(), 38u);
}

TEST(FGUIDGenerate, GeneratedGuidsDiffer) {
    std::set<Bytes> seen;
    for (int i = 0; i < 1000; ++i) {
        FGUID g;
        g.generate();
        EXPECT_FALSE(g.isCleared());
        EXPECT_TRUE(seen.insert(bytesOf(g)).second) << text(g);
    }
}

TEST(FGUIDGenerate, ForkedProcessesDiffer) {
    // A generator seeded once per process would hand a forked child the
    // parent's sequence; two processes must not produce the same GUIDs.
    FGUID warm;
    // Any generator state of the process must exist before the fork, or the child would set up its
    // own and the test would prove nothing.
    warm.generate();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FUniqueFd readEnd(fds[0]);
    FUniqueFd writeEnd(fds[1]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        readEnd.reset();
        FGUID g;
        g.generate();
        const Bytes b = bytesOf(g);
        const bool ok = write(writeEnd.get(), b.data(), b.size()) == static_cast<ssize_t>(b.size());
        // _exit skips the exit handlers inherited from the parent and keeps the child from running
        // the remaining tests.
        _exit(ok ? 0 : 1);
    }
    // While the parent holds a write end, read() cannot report end of file and would block for
    // ever if the child died without writing.
    writeEnd.reset();
    FGUID mine;
    mine.generate();
    Bytes theirs{};
    // Sixteen bytes are below PIPE_BUF, so the child's write is atomic and a single read gets them
    // all.
    ASSERT_EQ(read(readEnd.get(), theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    readEnd.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(bytesOf(mine), theirs);
}
