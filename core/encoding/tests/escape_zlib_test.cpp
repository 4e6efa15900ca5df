/*
 * Pins down the exact bytes, return codes and output handling of the escape and zlib encoders.
 * Each test passes a buffer and its length to encode or decode and then inspects the Binary that
 * was filled; expected values are worked out by hand or come from zlib itself. Outputs are often
 * filled beforehand, which shows that escape operations append, that a successful zlib decode
 * replaces, and that a refused decode leaves the content alone. The zlib length cap is a setting
 * shared between tests, so a test that changes it must reset it with a null value.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "FEncEscape.h"
#include "FEncSettings.h"
#include "FEncZLib.h"
#include "test_bytes.h"

using namespace FSpace;

namespace {

// The two encoders report failure differently: escape with the top bit alone, zlib with -1. The
// cast matches the int that decode returns.
constexpr int kFailed = static_cast<int>(0x80000000u);
constexpr int kZFailed = -1;

// An empty Binary yields an empty string without its data pointer being used.
std::string textOf(const Binary& b) { return b.Size() > 0 ? std::string(b.Data(), b.Data() + b.Size()) : std::string(); }
// The escape set of the join data: '-' escapes, check value on.
const char kJoinSpecials[] = "!#$%&'()*+,/:;=?@[] ";

// The expectation does not stop the caller, so after a failed encode the text comparison is still
// made.
std::string encodeText(FEncEscape& e, const std::string& text) {
    Binary out;
    EXPECT_EQ(0, e.encode(text.data(), static_cast<long>(text.size()), out));
    return textOf(out);
}

// ---------------------------------------------------------------------------
// Escape.

TEST(Escape, CheckValueUsesTheSharedAddend) {
    // With the check on, the encoder appends the low eight bits of 63 plus the sum of the plain
    // bytes, as two lower-case hex digits.
    FEncEscape e('-', true, FGStr<char>(kJoinSpecials));
    // 63 + 'a' + 'b' + 'c' = 357 = 0x165.
    EXPECT_EQ("abc65", encodeText(e, "abc"));
    // 63 + '1' = 112 = 0x70; 63 + 0xC1 = 0x100 gives the digits 00.
    EXPECT_EQ("170", encodeText(e, "1"));
    // The literal is split because "\xc100" would be read as one long hex escape.
    EXPECT_EQ(std::string("\xc1") + "00", encodeText(e, "\xc1"));
}

struct EscapeCase {
    const char* name;
    char escape;
    bool check;
    // May be null, which leaves the escape character as the one character that gets escaped.
    const char* specials;
    std::string plain;
    std::string escaped;
};

TEST(Escape, EncodeAndDecodeTable) {
    // Every row is run in both directions. In the row with escape '6', "abc" has check digits 65;
    // the '6' must itself be escaped as "636", and the plain '5' follows, giving "abc6365".
    const EscapeCase cases[] = {
        {"one special", '-', false, "#", "a#b-c", "a-23b-2dc"},
        {"null specials keep only the escape", '-', false, nullptr, "a#b-c", "a#b-2dc"},
        // 63 + 'a' + ' ' + 'b' = 0x122: check digits 22.
        {"join set with check", '-', true, kJoinSpecials, "a b", "a-20b22"},
        {"escaped check digits", '6', true, "", "abc", "abc6365"},
        {"high bytes", '%', false, "\xff", "x\xffy", "x%ffy"},
        {"session number", '-', true, kJoinSpecials, "123 456-789",
          // 63 + the sum of the bytes = 0x269: check digits 69.
         "123-20456-2d78969"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FEncEscape e(c.escape, c.check, c.specials ? FGStr<char>(c.specials) : FGStr<char>());
        EXPECT_EQ(c.escaped, encodeText(e, c.plain));
        Binary back;
        ASSERT_EQ(0, e.decode(c.escaped.data(), static_cast<long>(c.escaped.size()), back));
        EXPECT_EQ(c.plain, textOf(back));
    }
}

TEST(Escape, DecodeReadsDigitsOfEitherCaseAndCountsOthersAsZero) {
    // The check is off, so the results depend on nothing but how the hex digits are read.
    FEncEscape e('-', false, FGStr<char>("#"));
    struct Case {
        std::string escaped;
        std::string plain;
    };
    const Case cases[] = {
        {"-2D", "-"},
        {"-2d", "-"},
        {"a-4G", "a@"},  // 'G' counts 0: 0x40
        {"-41-4", "A@"},  // a missing digit at the end counts 0
        {"x-", "x"},      // both digits missing: byte 0, nothing added
        {"-00a", "a"},    // a decoded 0 contributes nothing
        {"ab-zz", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        Binary out;
        ASSERT_EQ(0, e.decode(c.escaped.data(), static_cast<long>(c.escaped.size()), out));
        EXPECT_EQ(c.plain, textOf(out));
    }
}

TEST(Escape, CheckFailuresAppendNothing) {
    // The value for an empty text would be 63 = 0x3f, yet "3f" alone is refused: at least one
    // character must precede the check digits. "abc6" fails because its last two characters, "c6",
    // are taken as the check, while "ab" needs 02.
    FEncEscape e('-', true, FGStr<char>(kJoinSpecials));
    // Wrong digits; too short once unescaped ("65", "3f", "a", "x-"); a check
    // that unescapes into other digits ("ab-6" gives "ab`").
    const std::string cases[] = {"abc66", "abc6", "65", "3f", "a", "ab-6", "x-"};
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        Binary out;
        // Existing content makes any partly decoded text visible if it were left behind after a
        // refusal.
        out.assign(reinterpret_cast<const unsigned char*>("ab"), 2);
        EXPECT_EQ(kFailed, e.decode(c.data(), static_cast<long>(c.size()), out));
        EXPECT_EQ("ab", textOf(out));
    }
}

TEST(Escape, UpperCaseCheckDigitsAndEmptyTexts) {
    FEncEscape e('-', true, FGStr<char>(kJoinSpecials));
    Binary out;
    ASSERT_EQ(0, e.decode("aA0", 3, out));  // 63 + 'a' = 0xa0
    EXPECT_EQ("a", textOf(out));
    ASSERT_EQ(0, e.decode("-00", 3, out));  // unescapes to nothing
    // A leading zero byte, a null pointer with length 0 and a negative length all count as empty
    // text, which succeeds and adds nothing even with the check on.
    ASSERT_EQ(0, e.decode("\0abc", 4, out));
    ASSERT_EQ(0, e.decode(nullptr, 0, out));
    ASSERT_EQ(0, e.decode("abc", -1, out));
    EXPECT_EQ("a", textOf(out));
    // Encoding an empty text writes no check digits either, so the output still holds just the "a"
    // from the first decode.
    ASSERT_EQ(0, e.encode("", 0, out));
    ASSERT_EQ(0, e.encode("\0x", 2, out));
    EXPECT_EQ("a", textOf(out));
}

TEST(Escape, BothOperationsAppend) {
    FEncEscape e('-', false, FGStr<char>("#"));
    Binary out;
    out.assign(reinterpret_cast<const unsigned char*>("ab"), 2);
    ASSERT_EQ(0, e.encode("x", 1, out));
    EXPECT_EQ("abx", textOf(out));
    ASSERT_EQ(0, e.decode("-23", 3, out));
    EXPECT_EQ("abx#", textOf(out));
}

TEST(Escape, TextEndsAtTheFirstNul) {
    FEncEscape e('-', false, FGStr<char>("#"));
    // The zero sits inside the array and sizeof counts all six bytes, so the encoder must stop at
    // the zero and not at the given length.
    const char input[] = {'a', '#', 'b', 0, 'c', '#'};
    Binary out;
    ASSERT_EQ(0, e.encode(input, sizeof input, out));
    EXPECT_EQ("a-23b", textOf(out));
    Binary back;
    const char escaped[] = {'a', '-', '2', '3', 0, 'z'};
    ASSERT_EQ(0, e.decode(escaped, sizeof escaped, back));
    EXPECT_EQ("a#", textOf(back));
}

// Every byte from 1 to 255 survives a round trip with the join set.
TEST(Escape, AllBytesRoundTrip) {
    FEncEscape e('-', true, FGStr<char>(kJoinSpecials));
    std::string all;
    // Starts at 1 because a zero byte would end the text. The counter is an int, as an unsigned
    // char could never reach 256.
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    const std::string escaped = encodeText(e, all);
    // The std::string leaves out the array's closing zero, which a loop over the array itself
    // would include. '-' is not in the set, so it may appear in the escaped text.
    for (char c : std::string(kJoinSpecials))
        EXPECT_EQ(std::string::npos, escaped.find(c)) << c;
    Binary back;
    ASSERT_EQ(0, e.decode(escaped.data(), static_cast<long>(escaped.size()), back));
    EXPECT_EQ(all, textOf(back));
}

// ---------------------------------------------------------------------------
// zlib.

Bytes zeros(size_t n) { return Bytes(n, 0); }

// Repeatable data that compresses in part: in every 97 bytes the first 40 are letters from 'a' to
// 'd' and the other 57 are spread over all byte values. The generator relies on unsigned
// arithmetic wrapping at 32 bits.
Bytes mixed(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        b[i] = static_cast<unsigned char>((i % 97 < 40) ? 'a' + (x >> 16) % 4 : (x >> 16));
    }
    return b;
}

TEST(ZLib, BlockLayoutAndRoundTrip) {
    FEncProviderZLib z;
    Binary out;
    const Bytes input = zeros(1000);
    ASSERT_EQ(0, z.encode(input.data(), 1000, out));
    ASSERT_GT(out.Size(), 6);
    // The length field is the input size with the low byte first: 1000 = 0x3e8.
    EXPECT_EQ((Bytes{0xe8, 0x03, 0x00, 0x00}), Bytes(out.Data(), out.Data() + 4));
    // The rest is what zlib's one-shot compress writes at its default level.
    Bytes expected(compressBound(1000));
    // Holds the available room on entry to compress and the number of bytes written afterwards,
    // hence the resize.
    uLongf size = expected.size();
    ASSERT_EQ(Z_OK, compress(expected.data(), &size, input.data(), 1000));
    expected.resize(size);
    EXPECT_EQ(expected, Bytes(out.Data() + 4, out.Data() + out.Size()));

    Binary back;
    ASSERT_EQ(0, z.decode(out.Data(), out.Size(), back));
    EXPECT_EQ(input, bytesOf(back));
}

TEST(ZLib, RoundTripsOfManySizes) {
    FEncProviderZLib z;
    for (size_t size : {1u, 2u, 100u, 65536u, 70000u, 300000u}) {
        for (const Bytes& input : {mixed(size), zeros(size)}) {
            SCOPED_TRACE(size);
            Binary out;
            ASSERT_EQ(0, z.encode(input.data(), static_cast<long>(size), out));
            Binary back;
            // One stale byte is put in first: decode has to replace it, since appending would make
            // the result a byte too long.
            back.assign(input.data(), 1);
            ASSERT_EQ(0, z.decode(out.Data(), out.Size(), back));
            EXPECT_EQ(input, bytesOf(back));
        }
    }
}

// Incompressible data still fits the 1.2 n + 12 room of the encoder.
TEST(ZLib, IncompressibleInputFitsTheRoom) {
    FEncProviderZLib z;
    Bytes noise(50000);
    // The start value must not be zero, because shifts and exclusive-ors would then produce zeros
    // forever. For 50000 bytes the room is 60012.
    uint64_t x = 88172645463325252ull;
    for (auto& b : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x);
    }
    Binary out;
    ASSERT_EQ(0, z.encode(noise.data(), 50000, out));
    Binary back;
    ASSERT_EQ(0, z.decode(out.Data(), out.Size(), back));
    EXPECT_EQ(noise, bytesOf(back));
}

// Joins a length field, low byte first, to a stream. The stated length need not be true, which
// lets the tests below feed the decoder false ones.
Bytes block(uint32_t stated, const Bytes& stream) {
    Bytes b = {static_cast<unsigned char>(stated), static_cast<unsigned char>(stated >> 8),
               static_cast<unsigned char>(stated >> 16), static_cast<unsigned char>(stated >> 24)};
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

Bytes zstream(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
    Bytes out(compressBound(data.size()));
    uLongf size = out.size();
    EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), data.size(), level));
    out.resize(size);
    return out;
}

TEST(ZLib, StatedLengthSetsTheRoom) {
    FEncProviderZLib z;
    const Bytes data = mixed(5000);
    const Bytes stream = zstream(data);
    struct Case {
        uint32_t stated;
        bool ok;
    };
    // One byte of slack is allowed (the room is the stated length plus one).
    const Case cases[] = {{5000, true}, {7000, true}, {4999, true}, {4998, false}, {0, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stated);
        const Bytes b = block(c.stated, stream);
        Binary out;
        // These three bytes must be gone after a success and still be there after a refusal.
        out.assign(data.data(), 3);
        const int rc = z.decode(b.data(), static_cast<long>(b.size()), out);
        if (c.ok) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(data, bytesOf(out));
        } else {
            EXPECT_EQ(kZFailed, rc);
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 3), bytesOf(out));
        }
    }
}

TEST(ZLib, RefusesDamagedAndShortInput) {
    FEncProviderZLib z;
    const Bytes data = mixed(3000);
    const Bytes good = block(3000, zstream(data));
    Bytes damaged = good;
    damaged[good.size() / 2] ^= 0x5A;
    Bytes badHeader = good;
    // Offset 4 is the first byte after the length field, where the zlib header starts; a zero
    // there names no valid compression method.
    badHeader[4] = 0x00;
    const Bytes cases[] = {
        Bytes(good.begin(), good.begin() + 4),
        Bytes(good.begin(), good.end() - 5),  // stream cut short
        damaged,
        badHeader,
        block(10, Bytes{1, 2, 3, 4, 5, 6}),
    };
    for (const Bytes& c : cases) {
        Binary out;
        out.assign(data.data(), 2);
        EXPECT_EQ(kZFailed, z.decode(c.data(), static_cast<long>(c.size()), out));
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 2), bytesOf(out));
    }
    Binary out;
    // Unlike the escape encoder, this one treats empty input as a failure.
    EXPECT_EQ(kZFailed, z.encode(data.data(), 0, out));
    EXPECT_EQ(kZFailed, z.encode(nullptr, 10, out));
    EXPECT_EQ(kZFailed, z.decode(nullptr, 10, out));
}

// A stated length beyond what the stream could ever inflate to, or above the
// cap, is refused before anything is allocated for it.
TEST(ZLib, ImpossibleOrOversizedLengthsAreRefused) {
    FEncProviderZLib z;
    // Deflate's limit is about 1032:1; zeros come close to it.
    const Bytes data = zeros(2000000);
    const Bytes stream = zstream(data, 9);
    // Computed in 64 bits from the real stream size. The assertion that follows makes sure the
    // honest length lies within the bound, as otherwise the accepting cases would prove nothing.
    const uint64_t limit = 1032ull * stream.size() + 64;
    ASSERT_GE(limit, data.size());

    Binary out;
    const Bytes honest = block(2000000, stream);
    ASSERT_EQ(0, z.decode(honest.data(), static_cast<long>(honest.size()), out));
    EXPECT_EQ(2000000, out.Size());

    // One above the bound is refused while the bound itself decodes, so the limit is inclusive.
    const Bytes tooLong = block(static_cast<uint32_t>(limit + 1), stream);
    EXPECT_EQ(kZFailed, z.decode(tooLong.data(), static_cast<long>(tooLong.size()), out));
    const Bytes atLimit = block(static_cast<uint32_t>(limit), stream);
    EXPECT_EQ(0, z.decode(atLimit.data(), static_cast<long>(atLimit.size()), out));

    // The cap is inclusive as well: 2000000 bytes fail at 1999999 and pass at 2000000. The same
    // decoder object sees each change, so the setting is not fixed at construction.
    FEncSettings::set(FEncSettings::ZLibMaxLength, "1999999");
    EXPECT_EQ(kZFailed, z.decode(honest.data(), static_cast<long>(honest.size()), out));
    FEncSettings::set(FEncSettings::ZLibMaxLength, "2000000");
    EXPECT_EQ(0, z.decode(honest.data(), static_cast<long>(honest.size()), out));
    // A null value restores the default, which later tests depend on.
    FEncSettings::set(FEncSettings::ZLibMaxLength, nullptr);
    EXPECT_EQ(FEncSettings::kDefaultZLibMaxLength, FEncSettings::zlibMaxLength());

    // A tiny stream claiming 4 GiB - 2 bytes.
    const Bytes small = block(0xFFFFFFFE, zstream(mixed(10)));
    EXPECT_EQ(kZFailed, z.decode(small.data(), static_cast<long>(small.size()), out));
}

TEST(ZLib, MalformedCapSettingFallsBackToTheDefault) {
    // The value begins with digits, but a partly numeric text must not be taken as 12.
    FEncSettings::set(FEncSettings::ZLibMaxLength, "12x");
    // Capturing has to begin before the setting is read, since that call writes the warning naming
    // it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(FEncSettings::kDefaultZLibMaxLength, FEncSettings::zlibMaxLength());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("KMO_ZLIB_MAX_LENGTH"));
    FEncSettings::set(FEncSettings::ZLibMaxLength, nullptr);
}

// Bytes after the end of the zlib stream are ignored, as one-shot uncompress does.
TEST(ZLib, TrailingBytesAfterTheStreamAreIgnored) {
    FEncProviderZLib z;
    const Bytes data = mixed(500);
    Bytes b = block(500, zstream(data));
    // The length field still says 500, so these two bytes belong to neither the stated data nor
    // the stream.
    b.push_back(0x42);
    b.push_back(0x43);
    Binary out;
    ASSERT_EQ(0, z.decode(b.data(), static_cast<long>(b.size()), out));
    EXPECT_EQ(data, bytesOf(out));
}

TEST(ZLib, UsedThroughTheProviderInterface) {
    FEncProviderZLib z;
    // Calls through the base reference must reach the zlib implementation, which the round trip
    // confirms.
    FEncProvider& p = z;
    const Bytes data = mixed(100);
    Binary out;
    ASSERT_EQ(0, p.encode(data.data(), 100, out));
    Binary back;
    ASSERT_EQ(0, p.decode(out.Data(), out.Size(), back));
    EXPECT_EQ(data, bytesOf(back));
}

}  // namespace
