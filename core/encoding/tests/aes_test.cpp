/*
 * Checks the one-shot AES coder, whose block is a four-byte little-endian plaintext length in the
 * clear followed by the ciphertext of the zero-filled data. The usual path is to encode, compare
 * the block with bytes built by le32, hex and concat, then decode it and compare with the input.
 * Other tests feed damaged blocks and bad arguments, encode into a caller's buffer with encodeTo,
 * and vary the default vector. That default is process-wide, so the tests that change it hold a
 * SettingsGuard from their first line.
 */
#include "FEncCryptAes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "FEncSettings.h"
#include "test_bytes.h"

using namespace FSpace;

namespace {


// Reads two digits per byte, so "0a1f" gives 0x0A and 0x1F. The bound i + 1 keeps a last single
// digit from being read as a byte.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The first argument is taken by value, so the caller's bytes stay as they are and calls can be
// nested.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the length field by shifts, so the result does not depend on the host's byte order: 1000
// is 0x3E8 and gives E8 03 00 00.
Bytes le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// The odd step of 7 makes the values repeat only after 256 bytes, so no two of the first sixteen
// blocks are equal.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
}

const Bytes kKey128 = hex("000102030405060708090a0b0c0d0e0f");
// Besides being the vector, these bytes are used by many tests to prefill an output, which shows
// whether a call replaced it or left it alone.
const Bytes kIv = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

// Settings are process-wide: each case that touches them restores them.
class SettingsGuard {
public:
    // Runs on every way out of a test, including the early return of a failed ASSERT. The
    // environment variable has to go as well, because it supplies the default once the configured
    // value is cleared.
    ~SettingsGuard() {
        FEncSettings::set(FEncSettings::AesDefaultIv, nullptr);
        FEncSettings::set(FEncSettings::AesKeyPhrase, nullptr);
        unsetenv("KMO_AES_IV");
    }
};

// ---------------------------------------------------------------------------
// Known answers: FIPS-197 Appendix C and SP 800-38A, through the block format.

struct Vector {
    const char* name;
    bool cbc;
    const char* key;
    // Null for the rows without CBC; the test then passes 16 zero bytes.
    const char* iv;
    const char* plain;
    const char* cipher;
};

// The rows cover all three key sizes and both modes. Those with 32 bytes of plaintext need two
// blocks, and in CBC the second one only comes out right if it is chained to the first.
const Vector kVectors[] = {
    {"fips197 aes128", false, "000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197 aes192", false, "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr,
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197 aes256", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"sp800-38a ecb aes128", false, "2b7e151628aed2a6abf7158809cf4f3c", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
    {"sp800-38a cbc aes128", true, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"sp800-38a cbc aes256", true, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
};

TEST(AesBlock, KnownAnswersThroughTheBlockFormat) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = hex(v.key);
        const Bytes iv = v.iv ? hex(v.iv) : Bytes(16, 0);
        const Bytes plain = hex(v.plain);
        FEncCryptAes aes(v.cbc, key.data(), static_cast<long>(key.size()), iv.data());
        Binary out;
        ASSERT_EQ(0, aes.encode(plain.data(), static_cast<long>(plain.size()), out));
        // The published ciphertext has to follow the length field directly, with no extra padding
        // block: 16 bytes of plaintext give 4 + 16 = 20.
        EXPECT_EQ(concat(le32(static_cast<uint32_t>(plain.size())), hex(v.cipher)), bytesOf(out));

        Binary back;
        ASSERT_EQ(0, aes.decode(out.Data(), out.Size(), back));
        EXPECT_EQ(plain, bytesOf(back));
    }
}

// The fill is zero bytes encrypted with the data, and the length field stays clear.
TEST(AesBlock, PartialBlockIsZeroFilledBeforeEncryption) {
    const Vector& v = kVectors[0];
    const Bytes key = hex(v.key);
    Bytes plain = hex(v.plain);
    // Five bytes leave 11 to be filled in the only block.
    plain.resize(5);
    FEncCryptAes aes(false, key.data(), 16, nullptr);
    Binary out;
    ASSERT_EQ(0, aes.encode(plain.data(), 5, out));
    // The clear length takes 4 bytes and the filled block 16.
    ASSERT_EQ(20, out.Size());
    EXPECT_EQ(le32(5), Bytes(out.Data(), out.Data() + 4));

    // Decrypting all 16 bytes (length field 16) shows the fill.
    Bytes whole = concat(le32(16), Bytes(out.Data() + 4, out.Data() + 20));
    Binary back;
    ASSERT_EQ(0, aes.decode(whole.data(), static_cast<long>(whole.size()), back));
    Bytes expected = plain;
    expected.resize(16, 0);
    EXPECT_EQ(expected, bytesOf(back));
}

struct SizeCase {
    size_t plain;
    long encoded;
};

TEST(AesBlock, EncodedSizesAndRoundTrip) {
    // The size is 4 plus the data rounded up to 16. A full block gets no further one, so 16 gives
    // 20 while 17 gives 4 + 32 = 36 and 1000 gives 4 + 1008 = 1012. Empty data has no ciphertext
    // at all.
    const SizeCase cases[] = {{0, 4}, {1, 20}, {15, 20}, {16, 20}, {17, 36}, {32, 36}, {1000, 1012}};
    for (bool cbc : {false, true}) {
        // One coder handles all sizes in turn, so state left by one call would spoil the next.
        FEncCryptAes aes(cbc, kKey128.data(), 16, kIv.data());
        for (const SizeCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "cbc " << cbc << " size " << c.plain);
            const Bytes plain = counting(c.plain);
            Binary out;
            ASSERT_EQ(0, aes.encode(plain.data(), static_cast<long>(plain.size()), out));
            ASSERT_EQ(c.encoded, out.Size());
            EXPECT_EQ(le32(static_cast<uint32_t>(c.plain)), Bytes(out.Data(), out.Data() + 4));
            Binary back;
            ASSERT_EQ(0, aes.decode(out.Data(), out.Size(), back));
            EXPECT_EQ(plain, bytesOf(back));
        }
    }
}

TEST(AesBlock, EmptyInputGivesTheBareLengthField) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    Binary out;
    // A null pointer is accepted together with a count of 0; with a count of 5 it is refused in
    // the test of impossible blocks.
    ASSERT_EQ(0, aes.encode(nullptr, 0, out));
    EXPECT_EQ(Bytes(4, 0), bytesOf(out));
    Binary back;
    // The three bytes must be gone afterwards: decoding an empty block succeeds and has to clear
    // the output, not skip it.
    back.assign(kIv.data(), 3);
    ASSERT_EQ(0, aes.decode(out.Data(), out.Size(), back));
    EXPECT_EQ(0, back.Size());
}

TEST(AesBlock, EncodeReplacesTheOutput) {
    FEncCryptAes aes(false, kKey128.data(), 16, nullptr);
    Binary out;
    // The output starts with 16 bytes. Appending would end at 36, so the 20 below proves
    // replacement.
    out.assign(kIv.data(), 16);
    const Bytes plain = counting(3);
    ASSERT_EQ(0, aes.encode(plain.data(), 3, out));
    EXPECT_EQ(20, out.Size());
}

// Every refusal returns 0x80000000 and leaves the output as it was.
TEST(AesBlock, DecodeRefusesImpossibleBlocks) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    struct Case {
        const char* name;
        Bytes block;
    };
    // Each row breaks one rule. Three bytes cannot hold the length field. A length of 40 needs 48
    // bytes of ciphertext, not 32. 0x80000010 is negative as a signed number, although its low
    // byte would suit the 16 bytes that follow. Ciphertext of 17 or 15 bytes is not a multiple of
    // 16, even where the length itself would fit.
    const Case cases[] = {
        {"three bytes", Bytes(3, 0)},
        {"length 40, 32 ciphertext bytes", concat(le32(40), counting(32))},
        {"negative length", concat(le32(0x80000010u), counting(16))},
        {"length -1, no ciphertext", le32(0xFFFFFFFFu)},
        {"ciphertext not whole blocks", concat(le32(5), counting(17))},
        {"ciphertext shorter than one block", concat(le32(1), counting(15))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary out;
        // Seven known bytes, so that even a partial write or a clear by a refused decode would be
        // seen.
        out.assign(kIv.data(), 7);
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.decode(c.block.data(), static_cast<long>(c.block.size()), out));
        EXPECT_EQ(Bytes(kIv.begin(), kIv.begin() + 7), bytesOf(out));
    }
    Binary out;
    // The pointer and count checks apply to both directions, and a negative count is refused even
    // with a valid pointer.
    EXPECT_EQ(static_cast<int>(0x80000000u), aes.decode(nullptr, 20, out));
    EXPECT_EQ(static_cast<int>(0x80000000u), aes.encode(nullptr, 5, out));
    EXPECT_EQ(static_cast<int>(0x80000000u), aes.encode(kIv.data(), -1, out));
}

TEST(AesBlock, StoredLengthShorterThanCiphertextCutsTheFill) {
    FEncCryptAes aes(false, kKey128.data(), 16, nullptr);
    const Bytes plain = counting(16);
    Binary out;
    ASSERT_EQ(0, aes.encode(plain.data(), 16, out));
    Bytes block = bytesOf(out);
    // Changes the low byte of the length from 16 to 5. Since 5 also rounds up to one block, the
    // block remains valid and decode returns the first five bytes.
    block[0] = 5;
    Binary back;
    ASSERT_EQ(0, aes.decode(block.data(), static_cast<long>(block.size()), back));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 5), bytesOf(back));
}

TEST(AesBlock, CbcStartsEveryCallAtTheStoredVector) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    const Bytes plain = counting(40);
    Binary first;
    Binary second;
    ASSERT_EQ(0, aes.encode(plain.data(), 40, first));
    ASSERT_EQ(0, aes.encode(plain.data(), 40, second));
    // Equal input gives equal output, so the second call did not go on from the last cipher block
    // of the first. Each block can therefore be decoded by itself and in any order.
    EXPECT_EQ(bytesOf(first), bytesOf(second));

    // Another vector gives another chain; ECB of the same key differs as well.
    const Bytes otherIv(16, 0x55);
    FEncCryptAes other(true, kKey128.data(), 16, otherIv.data());
    // Gets the same key and vector as the first coder, so the mode is the only difference.
    FEncCryptAes ecb(false, kKey128.data(), 16, kIv.data());
    Binary third;
    Binary fourth;
    ASSERT_EQ(0, other.encode(plain.data(), 40, third));
    ASSERT_EQ(0, ecb.encode(plain.data(), 40, fourth));
    EXPECT_NE(bytesOf(first), bytesOf(third));
    EXPECT_NE(bytesOf(first), bytesOf(fourth));
}

TEST(AesBlock, WrongKeyYieldsWrongPlaintextOfTheStoredLength) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    Bytes otherKey = kKey128;
    // One changed key bit is enough to garble the result, yet decode still succeeds. The format
    // holds nothing that depends on the key being right, and the 21 bytes come from the clear
    // length field.
    otherKey[0] ^= 1;
    FEncCryptAes wrong(true, otherKey.data(), 16, kIv.data());
    const Bytes plain = counting(21);
    Binary out;
    ASSERT_EQ(0, aes.encode(plain.data(), 21, out));
    Binary back;
    ASSERT_EQ(0, wrong.decode(out.Data(), out.Size(), back));
    EXPECT_EQ(21, back.Size());
    EXPECT_NE(plain, bytesOf(back));
}

TEST(AesBlock, KeyOfWrongLengthFailsEveryCall) {
    // Twenty bytes is no AES key length. Construction goes through and each later call reports the
    // failure.
    const Bytes key20 = counting(20);
    for (bool cbc : {false, true}) {
        FEncCryptAes aes(cbc, key20.data(), 20, kIv.data());
        Binary out;
        out.assign(kIv.data(), 2);
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.encode(kIv.data(), 16, out));
        // Empty input fails too, although it would need no encryption, so a bad key shows on the
        // first call whatever the data.
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.encode(nullptr, 0, out));
        // A well-formed block, length 3 with 16 bytes behind it, so the key is the only reason
        // left for the refusal.
        const Bytes block = concat(le32(3), counting(16));
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.decode(block.data(), static_cast<long>(block.size()), out));
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.decode(le32(0).data(), 4, out));
        // A failed encode leaves no plaintext behind in the output.
        EXPECT_EQ(Bytes(kIv.begin(), kIv.begin() + 2), bytesOf(out));
    }
    // A null key of length 0 can be constructed as well and fails on use in the same way.
    FEncCryptAes noKey(false, nullptr, 0, kIv.data());
    Binary out;
    EXPECT_EQ(static_cast<int>(0x80000000u), noKey.encode(kIv.data(), 16, out));
}

TEST(AesBlock, AllKeySizesRoundTrip) {
    for (long size : {16L, 24L, 32L}) {
        const Bytes key = counting(static_cast<size_t>(size));
        FEncCryptAes aes(true, key.data(), size, kIv.data());
        // Needs 48 bytes of ciphertext, with a single data byte in the third block, so chaining
        // and fill are both used with each key size.
        const Bytes plain = counting(33);
        Binary out;
        ASSERT_EQ(0, aes.encode(plain.data(), 33, out)) << size;
        Binary back;
        ASSERT_EQ(0, aes.decode(out.Data(), out.Size(), back)) << size;
        EXPECT_EQ(plain, bytesOf(back)) << size;
    }
}

// The key and vector are owned copies: the caller's bytes may change afterwards.
TEST(AesBlock, CopiesKeyAndVector) {
    Bytes key = kKey128;
    Bytes iv = kIv;
    FEncCryptAes aes(true, key.data(), 16, iv.data());
    FEncCryptAes reference(true, kKey128.data(), 16, kIv.data());
    // Overwrites the caller's buffers after construction. A coder that kept pointers to them would
    // now encrypt with zeros and differ from the reference.
    key.assign(16, 0);
    iv.assign(16, 0);
    // Copied after the buffers were cleared, so the key and vector can only come from the coder
    // itself.
    FEncCryptAes copy(aes);
    const Bytes plain = counting(30);
    Binary a;
    Binary b;
    Binary c;
    ASSERT_EQ(0, aes.encode(plain.data(), 30, a));
    ASSERT_EQ(0, reference.encode(plain.data(), 30, b));
    ASSERT_EQ(0, copy.encode(plain.data(), 30, c));
    EXPECT_EQ(bytesOf(b), bytesOf(a));
    EXPECT_EQ(bytesOf(b), bytesOf(c));
}

// The input may be the output buffer's own bytes.
TEST(AesBlock, InputMayLieInTheOutputBuffer) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    const Bytes plain = counting(50);
    Binary buffer;
    buffer.assign(plain.data(), 50);
    // Source and destination are the same object, so encode may not release or overwrite the
    // buffer before it has read the input. The 50 bytes grow to 4 + 64 = 68, and decode then
    // shrinks them in the same place.
    ASSERT_EQ(0, aes.encode(buffer.Data(), buffer.Size(), buffer));
    ASSERT_EQ(68, buffer.Size());
    ASSERT_EQ(0, aes.decode(buffer.Data(), buffer.Size(), buffer));
    EXPECT_EQ(plain, bytesOf(buffer));
}

// A head and data encoded into the caller's block give the bytes of encode
// on the two joined, wherever the head's block boundary falls in the data.
TEST(AesBlock, EncodeToWithAHeadMatchesEncodeOfTheJoinedBytes) {
    const Bytes head = hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
    for (bool cbc : {false, true}) {
        FEncCryptAes aes(cbc, kKey128.data(), 16, kIv.data());
        // The head may be at most one block long. These counts take none of it, a part, all but
        // one byte, and a full block.
        for (long headCount : {0L, 4L, 15L, 16L}) {
            // With a head of 4, a size of 12 completes the first block and 28 the second; their
            // neighbours fall one byte to either side. The two large sizes give long runs, and
            // 65536 + 12 with that head is exactly 4097 blocks.
            for (size_t size : {0, 1, 11, 12, 13, 16, 28, 29, 100, 40001, 65536 + 12}) {
                SCOPED_TRACE(testing::Message() << "cbc " << cbc << " head " << headCount << " data " << size);
                const Bytes data = counting(size);
                const Bytes joined = concat(Bytes(head.begin(), head.begin() + headCount), data);
                Binary expected;
                // The plain encode of the joined bytes is the reference for the three encodeTo
                // calls below.
                ASSERT_EQ(0, aes.encode(joined.data(), static_cast<long>(joined.size()), expected));
                // Guard bytes behind the block show a write past its size.
                Bytes block(static_cast<size_t>(FEncCryptAes::EncodedSize(static_cast<long>(joined.size()))) + 8, 0xEE);
                // encodeTo is given no size for the destination, so the caller must provide
                // EncodedSize of head and data together.
                ASSERT_EQ(0, aes.encodeTo(head.data(), headCount, data.data(), static_cast<long>(size), block.data()));
                EXPECT_EQ(bytesOf(expected), Bytes(block.begin(), block.end() - 8));
                EXPECT_EQ(Bytes(8, 0xEE), Bytes(block.end() - 8, block.end()));

                // The same block with the data copied aside on the way,
                // exactly its bytes and not one more.
                Bytes again(block.size(), 0xEE);
                Bytes copy(size + 8, 0xEE);
                ASSERT_EQ(0, aes.encodeTo(head.data(), headCount, data.data(), static_cast<long>(size), again.data(),
                                          copy.data()));
                // Both buffers began with the same filler, so this comparison includes the guard
                // bytes.
                EXPECT_EQ(block, again);
                // Only the data is copied aside, as plaintext; the head is not part of it.
                EXPECT_EQ(data, Bytes(copy.begin(), copy.end() - 8));
                EXPECT_EQ(Bytes(8, 0xEE), Bytes(copy.end() - 8, copy.end()));

                // With progress reports: the same bytes, and each report
                // covers only bytes that are final by then (checked against
                // the finished block), growing in steps of at most one
                // progress step, the last the whole block.
                Bytes reported(block.size(), 0xEE);
                std::vector<long> steps;
                bool early = false;
                const long total = FEncCryptAes::EncodedSize(static_cast<long>(joined.size()));
                ASSERT_EQ(0, aes.encodeTo(head.data(), headCount, data.data(), static_cast<long>(size),
                                          reported.data(), nullptr, [&](long done) {
                                              steps.push_back(done);
                                              // Once set, early stays set, so one bad report among
                                              // many is not lost. The test against total comes
                                              // first because it keeps std::equal from reading
                                              // past the end of the buffer.
                                              early = early || done > total ||
                                                      !std::equal(reported.begin(), reported.begin() + done,
                                                                  block.begin());
                                          }));
                EXPECT_EQ(block, reported);
                EXPECT_FALSE(early);
                // A report is due even when head and data are both empty; the block is then just
                // the four-byte length.
                ASSERT_FALSE(steps.empty());
                EXPECT_EQ(steps.back(), total);
                for (size_t at = 1; at < steps.size(); ++at) {
                    EXPECT_GE(steps[at], steps[at - 1]);
                    // Two reports may lie up to one cipher block of 16 bytes more than
                    // ProgressStep apart. They may repeat a value but not go back.
                    EXPECT_LE(steps[at] - steps[at - 1], FEncCryptAes::ProgressStep + 16);
                }
            }
        }
    }
}

TEST(AesBlock, EncodeToRefusesBadArguments) {
    FEncCryptAes aes(true, kKey128.data(), 16, kIv.data());
    const Bytes data = counting(20);
    Bytes block(64, 0);
    const int failed = static_cast<int>(0x80000000u);
    // The refusals in order: a head longer than 16 bytes, a null head with a count, a negative
    // head count, null data with a count, a negative data count, and no destination.
    EXPECT_EQ(failed, aes.encodeTo(data.data(), 17, data.data(), 3, block.data()));
    EXPECT_EQ(failed, aes.encodeTo(nullptr, 4, data.data(), 3, block.data()));
    EXPECT_EQ(failed, aes.encodeTo(data.data(), -1, data.data(), 3, block.data()));
    EXPECT_EQ(failed, aes.encodeTo(nullptr, 0, nullptr, 3, block.data()));
    EXPECT_EQ(failed, aes.encodeTo(nullptr, 0, data.data(), -1, block.data()));
    EXPECT_EQ(failed, aes.encodeTo(nullptr, 0, data.data(), 3, nullptr));
}

// The keyed cipher kept between calls belongs to the key it was made for:
// an assignment brings the other's key, and a failed call leaves no chain
// behind for the next one.
TEST(AesBlock, KeptCipherFollowsAssignmentAndRestartsAfterAFailure) {
    // This key is 32 bytes against the 16 of the first coder, so the assignment has to carry the
    // key length along with the bytes.
    const Bytes otherKey = counting(32);
    const Bytes plain = counting(45);
    for (bool cbc : {false, true}) {
        SCOPED_TRACE(cbc);
        FEncCryptAes aes(cbc, kKey128.data(), 16, kIv.data());
        FEncCryptAes other(cbc, otherKey.data(), 32, kIv.data());
        Binary before;
        // The coder encrypts and decrypts once before the assignment. That way a cipher kept for
        // either direction exists by then and would give wrong bytes if it stayed in use.
        ASSERT_EQ(0, aes.encode(plain.data(), 45, before));
        Binary back;
        ASSERT_EQ(0, aes.decode(before.Data(), before.Size(), back));

        aes = other;
        Binary expected;
        Binary after;
        ASSERT_EQ(0, other.encode(plain.data(), 45, expected));
        ASSERT_EQ(0, aes.encode(plain.data(), 45, after));
        EXPECT_EQ(bytesOf(expected), bytesOf(after));
        ASSERT_EQ(0, aes.decode(after.Data(), after.Size(), back));
        EXPECT_EQ(plain, bytesOf(back));

        Bytes broken = bytesOf(after);
        // The 45 bytes became 48 of ciphertext; without the last one there are 47, which is
        // refused. The same coder must then decode the intact block from the stored vector again.
        broken.pop_back();
        EXPECT_EQ(static_cast<int>(0x80000000u), aes.decode(broken.data(), static_cast<long>(broken.size()), back));
        ASSERT_EQ(0, aes.decode(after.Data(), after.Size(), back));
        EXPECT_EQ(plain, bytesOf(back));
    }
}

// ---------------------------------------------------------------------------
// The default initialisation vector setting.

TEST(AesSettings, NullVectorTakesTheConfiguredDefault) {
    SettingsGuard guard;
    // Sixteen characters, whose bytes are used directly as the vector, as the comparison with the
    // explicit coder shows.
    const std::string iv = "0123456789012345";
    FEncSettings::set(FEncSettings::AesDefaultIv, iv.c_str());
    FEncCryptAes byDefault(true, kKey128.data(), 16, nullptr);
    FEncCryptAes explicitIv(true, kKey128.data(), 16, reinterpret_cast<const unsigned char*>(iv.data()));
    const Bytes plain = counting(35);
    Binary a;
    Binary b;
    ASSERT_EQ(0, byDefault.encode(plain.data(), 35, a));
    ASSERT_EQ(0, explicitIv.encode(plain.data(), 35, b));
    EXPECT_EQ(bytesOf(a), bytesOf(b));
    Binary back;
    // Decoding with the other coder proves that both hold the same vector, not just that their
    // output agrees.
    ASSERT_EQ(0, explicitIv.decode(a.Data(), a.Size(), back));
    EXPECT_EQ(plain, bytesOf(back));
}

TEST(AesSettings, EnvironmentSuppliesTheDefaultAndConfigurationOverridesIt) {
    SettingsGuard guard;
    const std::string envIv = "9999999999999999";
    const std::string setIv = "1111111111111111";
    setenv("KMO_AES_IV", envIv.c_str(), 1);
    const Bytes plain = counting(16);
    // Builds a new coder on each call, so a default changed in between can take effect.
    auto encodeWith = [&](const unsigned char* iv) {
        FEncCryptAes aes(true, kKey128.data(), 16, iv);
        Binary out;
        EXPECT_EQ(0, aes.encode(plain.data(), 16, out));
        return bytesOf(out);
    };
    // Nothing is configured yet, so the null vector falls back to the environment variable.
    EXPECT_EQ(encodeWith(reinterpret_cast<const unsigned char*>(envIv.data())), encodeWith(nullptr));
    FEncSettings::set(FEncSettings::AesDefaultIv, setIv.c_str());
    // The variable is still set at this point, so a match can only mean that the configured value
    // goes first.
    EXPECT_EQ(encodeWith(reinterpret_cast<const unsigned char*>(setIv.data())), encodeWith(nullptr));
}

// Without a usable default vector CBC refuses instead of running on zeros or
// on bytes past the setting; ECB does not need one.
TEST(AesSettings, MissingOrMalformedVectorFailsCbcOnly) {
    SettingsGuard guard;
    // The two numeric texts have 15 and 17 characters, one too few and one too many for a vector.
    const char* values[] = {"", "123456789012345", "12345678901234567"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        FEncSettings::set(FEncSettings::AesDefaultIv, value);
        testing::internal::CaptureStderr();
        FEncCryptAes cbc(true, kKey128.data(), 16, nullptr);
        // The second coder under the same value must stay silent. The next round of the loop sets
        // another value and expects a report again.
        FEncCryptAes second(true, kKey128.data(), 16, nullptr);
        const std::string report = testing::internal::GetCapturedStderr();
        // Reported once, by name, never with the value.
        EXPECT_NE(std::string::npos, report.find("KMO_AES_IV"));
        // The first and the last place of the name are the same, so it occurs exactly once.
        EXPECT_EQ(report.find("KMO_AES_IV"), report.rfind("KMO_AES_IV"));
        // An empty value is left out because a search for an empty string succeeds at position 0
        // in any text.
        if (*value != '\0') {
            EXPECT_EQ(std::string::npos, report.find(value));
        }

        const Bytes plain = counting(20);
        Binary out;
        EXPECT_EQ(static_cast<int>(0x80000000u), cbc.encode(plain.data(), 20, out));
        // Correctly formed, with length 3 and one whole block, so only the vector can be the cause
        // of the refusal.
        const Bytes block = concat(le32(3), counting(16));
        EXPECT_EQ(static_cast<int>(0x80000000u), cbc.decode(block.data(), 20, out));
        EXPECT_EQ(0, out.Size());

        FEncCryptAes ecb(false, kKey128.data(), 16, nullptr);
        // The same key and setting work without CBC, and the output that both refusals left empty
        // is now filled.
        ASSERT_EQ(0, ecb.encode(plain.data(), 20, out));
        Binary back;
        ASSERT_EQ(0, ecb.decode(out.Data(), out.Size(), back));
        EXPECT_EQ(plain, bytesOf(back));
    }
}

// What ECB does not use is neither read nor reported: a link that runs ECB
// streams without a default vector leaves standard error alone, while the
// first CBC coder without one still names the setting.
TEST(AesSettings, AnEcbCoderWithoutVectorReportsNothing) {
    SettingsGuard guard;
    FEncSettings::set(FEncSettings::AesDefaultIv, "");
    testing::internal::CaptureStderr();
    {
        // The block coder and both streams are constructed within the capture, and the braces end
        // their lifetime before it is read, so their destructors are covered too.
        FEncCryptAes block(false, kKey128.data(), 16, nullptr);
        FEncCryptAesEncStream encoder(false, kKey128.data(), 16, nullptr);
        FEncCryptAesDecStream decoder(false, kKey128.data(), 16, nullptr);
        const Bytes plain = counting(20);
        Binary out;
        EXPECT_EQ(0, block.encode(plain.data(), 20, out));
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    // Built after the three silent coders, so this also shows that they did not use up the one
    // report for this value.
    FEncCryptAes cbc(true, kKey128.data(), 16, nullptr);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("KMO_AES_IV"));
}

}  // namespace
