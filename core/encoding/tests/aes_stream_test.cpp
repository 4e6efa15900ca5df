/*
 * Drives the AES encoding and decoding streams by writing bytes into one and reading what comes
 * out, with and without CBC. A frame is a four-byte little-endian length, the data and a zero fill
 * up to a multiple of 16, all of it encrypted. Most tests encode with writeAndDrain, feed the
 * cipher bytes to a decoding stream and collect the result with drain. Where a frame must be
 * looked into or forged, a separate Crypto++ ECB cipher does it. The key phrase test changes
 * process-wide settings and clears them at its end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "FEncCryptAes.h"
#include "FEncSettings.h"

using namespace FSpace;

namespace {

using Bytes = std::vector<unsigned char>;
using Binary = TFBinary<unsigned char>;
// The streams' failure code is the most negative 32-bit int, so it cannot be mistaken for a byte
// count or for 0.
constexpr int kFailed = static_cast<int>(0x80000000u);

// The step of 13 is odd, so the values repeat only after 256 bytes and a lost, doubled or swapped
// block shows in a comparison. The seed keeps keys, vectors and messages apart.
Bytes counting(size_t n, unsigned char seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + seed);
    return b;
}

const Bytes kKey = counting(32, 3);
const Bytes kIv = counting(16, 99);

// Empties the stream in one read. The eight spare bytes let a read that delivers more than Size()
// announced show up instead of being cut off. They also keep the buffer non-empty when the stream
// holds nothing. As got starts at -1, a read that fails to set it makes the resize throw.
Bytes drain(FEncByteStream& stream) {
    Bytes out(static_cast<size_t>(stream.Size()) + 8);
    long got = -1;
    EXPECT_EQ(0, stream.read(out.data(), static_cast<long>(out.size()), got));
    out.resize(static_cast<size_t>(got));
    return out;
}

// Requires the write to take all the bytes at once. The result is only this message's frame if the
// stream was empty before, since drain returns everything pending.
Bytes writeAndDrain(FEncCryptAesEncStream& enc, const Bytes& data) {
    long taken = -1;
    EXPECT_EQ(0, enc.write(data.data(), static_cast<long>(data.size()), taken));
    EXPECT_EQ(static_cast<long>(data.size()), taken);
    return drain(enc);
}

// The frame as it is before encryption, decrypted here with the library.
Bytes decryptEcb(const Bytes& key, const Bytes& cipher) {
    // ECB has no chaining, so this only reads frames from streams built with cbc false.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption dec(key.data(), key.size());
    Bytes plain(cipher.size());
    dec.ProcessData(plain.data(), cipher.data(), cipher.size());
    return plain;
}

TEST(AesStream, FrameLayoutBeforeEncryption) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    const Bytes data = counting(13);
    const Bytes cipher = writeAndDrain(enc, data);
    ASSERT_EQ(32u, cipher.size());
    // Thirteen data bytes and the four of the length make 17, which rounds up to 32, so the last
    // 15 bytes are zero fill.
    Bytes expected = {13, 0, 0, 0};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.resize(32, 0);
    EXPECT_EQ(expected, decryptEcb(kKey, cipher));
}

struct FrameSize {
    size_t data;
    size_t frame;
};

TEST(AesStream, FrameSizes) {
    // The sizes sit on both sides of a block edge, with the length field counted in: 12 + 4 fills
    // 16 exactly, 13 + 4 = 17 needs 32, 29 + 4 = 33 needs 48, and 1000 + 4 = 1004 rounds up to
    // 1008.
    const FrameSize cases[] = {{0, 16}, {1, 16}, {12, 16}, {13, 32}, {28, 32}, {29, 48}, {1000, 1008}};
    for (bool cbc : {false, true}) {
        // One stream serves all sizes, so bytes left over from one frame would upset the next
        // count.
        FEncCryptAesEncStream enc(cbc, kKey.data(), 32, kIv.data());
        for (const FrameSize& c : cases) {
            SCOPED_TRACE(testing::Message() << "cbc " << cbc << " data " << c.data);
            EXPECT_EQ(c.frame, writeAndDrain(enc, counting(c.data)).size());
        }
    }
}

TEST(AesStream, EmptyWriteEmitsOneFrameTheDecoderConsumesSilently) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    const Bytes cipher = writeAndDrain(enc, Bytes());
    ASSERT_EQ(16u, cipher.size());
    // The length field is zero and so are the 12 bytes of fill, which makes the whole block zero
    // before encryption.
    EXPECT_EQ(Bytes(16, 0), decryptEcb(kKey, cipher));
    FEncCryptAesDecStream dec(false, kKey.data(), 32, nullptr);
    long taken = 0;
    ASSERT_EQ(0, dec.write(cipher.data(), 16, taken));
    // The decoder takes the block although it yields nothing to read, so a caller must not treat
    // an empty Size() as unread input.
    EXPECT_EQ(16, taken);
    EXPECT_EQ(0, dec.Size());
}

TEST(AesStream, SizeCountsPendingFramesAndReadDrains) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    long taken = 0;
    ASSERT_EQ(0, enc.write(counting(3).data(), 3, taken));
    ASSERT_EQ(0, enc.write(counting(20).data(), 20, taken));
    // The two frames need 3 + 4 = 7, rounded to 16, and 20 + 4 = 24, rounded to 32, together 48.
    EXPECT_EQ(48, enc.Size());
    EXPECT_FALSE(enc.EOS());

    unsigned char part[10];
    long got = 0;
    ASSERT_EQ(0, enc.read(part, 10, got));
    EXPECT_EQ(10, got);
    // Reads need not follow block or frame edges: 48 - 10 leaves 38, and the next read runs across
    // both frames.
    EXPECT_EQ(38, enc.Size());
    Bytes rest(100);
    ASSERT_EQ(0, enc.read(rest.data(), 100, got));
    EXPECT_EQ(38, got);
    EXPECT_EQ(0, enc.Size());
    EXPECT_TRUE(enc.EOS());
    // Reading an empty stream is a success with a count of 0, not a failure.
    ASSERT_EQ(0, enc.read(rest.data(), 100, got));
    EXPECT_EQ(0, got);
}

// Three frames fed one byte at a time come out whole and in order.
TEST(AesStream, FramesSurviveAnyPieceSize) {
    // The frames take 16, 48, 16 and 112 bytes, 192 in all. The empty message adds a frame but no
    // plaintext, so the decoder has to step over it and find the header behind it.
    const std::vector<Bytes> messages = {counting(5, 1), counting(40, 2), counting(0), counting(100, 3)};
    for (bool cbc : {false, true}) {
        // The pieces are smaller than a block, exactly a block, a little over two blocks, and
        // larger than the whole input, which then arrives in one write.
        for (size_t piece : {1u, 7u, 16u, 33u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "cbc " << cbc << " piece " << piece);
            FEncCryptAesEncStream enc(cbc, kKey.data(), 32, kIv.data());
            Bytes cipher;
            Bytes expected;
            for (const Bytes& m : messages) {
                const Bytes frame = writeAndDrain(enc, m);
                cipher.insert(cipher.end(), frame.begin(), frame.end());
                expected.insert(expected.end(), m.begin(), m.end());
            }
            FEncCryptAesDecStream dec(cbc, kKey.data(), 32, kIv.data());
            Bytes plain;
            for (size_t at = 0; at < cipher.size(); at += piece) {
                const size_t n = std::min(piece, cipher.size() - at);
                long taken = 0;
                ASSERT_EQ(0, dec.write(cipher.data() + at, static_cast<long>(n), taken));
                // Drained after each write, so bytes have to come out once only and in order; a
                // piece that completes no block gives an empty result here.
                const Bytes got = drain(dec);
                plain.insert(plain.end(), got.begin(), got.end());
            }
            EXPECT_EQ(expected, plain);
        }
    }
}

TEST(AesStream, FortyByteFrameInSixteenBytePieces) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    const Bytes data = counting(40);
    const Bytes cipher = writeAndDrain(enc, data);
    ASSERT_EQ(48u, cipher.size());
    FEncCryptAesDecStream dec(false, kKey.data(), 32, nullptr);
    // The first block holds the length and 12 data bytes, the second 16 data bytes, the third the
    // last 12 and 4 of fill. Data is released block by block, before the frame is complete, and
    // the fill is held back.
    const size_t expectedSizes[] = {12, 16, 12};
    Bytes plain;
    for (size_t i = 0; i < 3; ++i) {
        long taken = 0;
        ASSERT_EQ(0, dec.write(cipher.data() + 16 * i, 16, taken));
        const Bytes got = drain(dec);
        EXPECT_EQ(expectedSizes[i], got.size()) << i;
        plain.insert(plain.end(), got.begin(), got.end());
    }
    EXPECT_EQ(data, plain);
}

TEST(AesStream, DecoderNeedsAWholeBlock) {
    FEncCryptAesDecStream dec(false, kKey.data(), 32, nullptr);
    // Calling decode with nothing buffered is a failure, the same as with 15 bytes, one short of a
    // block. The write below still succeeds, because it only has to accept the bytes.
    EXPECT_EQ(kFailed, dec.decode());
    const Bytes some = counting(15);
    long taken = 0;
    ASSERT_EQ(0, dec.write(some.data(), 15, taken));
    EXPECT_EQ(kFailed, dec.decode());
    EXPECT_EQ(0, dec.Size());
}

// A wrong key gives arbitrary lengths; a negative one is an empty frame, and
// no stated length makes the decoder allocate on its own.
TEST(AesStream, StatedLengthsComeFromTheCiphertextOnly) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    Bytes data(12, 0xAB);
    Bytes frame = writeAndDrain(enc, data);
    // Re-encrypt a header that claims -5 and one that claims 2^31 - 1.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption raw(kKey.data(), kKey.size());
    // As a little-endian signed number these four bytes are -5; the ones for huge below are
    // 2147483647.
    Bytes negative = {0xFB, 0xFF, 0xFF, 0xFF};
    negative.resize(16, 0x11);
    Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F};
    huge.resize(16, 0x22);
    // Each forged block is encrypted on its own in place. With ECB it can be put between genuine
    // frames without disturbing them.
    raw.ProcessData(negative.data(), negative.data(), 16);
    raw.ProcessData(huge.data(), huge.data(), 16);

    FEncCryptAesDecStream dec(false, kKey.data(), 32, nullptr);
    long taken = 0;
    ASSERT_EQ(0, dec.write(negative.data(), 16, taken));
    // The 12 bytes behind the negative length are dropped with it, and the next block is read as a
    // new header, which the genuine frame then proves.
    EXPECT_EQ(0, dec.Size());
    ASSERT_EQ(0, dec.write(frame.data(), 16, taken));
    EXPECT_EQ(data, drain(dec));
    ASSERT_EQ(0, dec.write(huge.data(), 16, taken));
    // Only the 16 - 4 = 12 bytes that are there come out; the frame stays open and waits for more.
    EXPECT_EQ(12, dec.Size());
    // Everything after it counts as that frame's data.
    ASSERT_EQ(0, dec.write(frame.data(), 16, taken));
    // The genuine frame's header is now plain data as well, so all 16 bytes are added: 12 + 16 =
    // 28.
    EXPECT_EQ(28, dec.Size());
}

TEST(AesStream, KeyExportAndRandomKeys) {
    // With true as the second argument each stream makes its own 32-byte key, so two streams must
    // differ.
    FEncCryptAesEncStream first(false, true);
    FEncCryptAesEncStream second(false, true);
    const Binary k1 = first.Key();
    const Binary k2 = second.Key();
    ASSERT_EQ(32, k1.Size());
    ASSERT_EQ(32, k2.Size());
    EXPECT_NE(Bytes(k1.Data(), k1.Data() + 32), Bytes(k2.Data(), k2.Data() + 32));

    // The exported key drives a decoding stream, as a peer would build it.
    const Bytes data = counting(77);
    const Bytes cipher = writeAndDrain(first, data);
    FEncCryptAesDecStream dec(false, k1.Data(), k1.Size(), nullptr);
    long taken = 0;
    ASSERT_EQ(0, dec.write(cipher.data(), static_cast<long>(cipher.size()), taken));
    EXPECT_EQ(data, drain(dec));
}

TEST(AesStream, FixedOperationsAndClones) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    FEncCryptAesDecStream dec(false, kKey.data(), 32, nullptr);
    // Both streams go through the base class pointer, so the overrides are what is tested. Neither
    // stream can be positioned or closed, and each of those calls reports failure.
    for (FEncByteStream* s : {static_cast<FEncByteStream*>(&enc), static_cast<FEncByteStream*>(&dec)}) {
        EXPECT_EQ(-1, s->Position());
        EXPECT_EQ(kFailed, s->moveBegin());
        EXPECT_EQ(kFailed, s->moveEnd());
        EXPECT_EQ(kFailed, s->moveTo(0));
        EXPECT_EQ(kFailed, s->move(1));
        EXPECT_EQ(kFailed, s->close());
        EXPECT_EQ(0, s->State());
        EXPECT_EQ(1, s->ItemSize());
    }
    EXPECT_TRUE(enc.BOS());
    EXPECT_FALSE(dec.BOS());
    EXPECT_TRUE(dec.EOS());

    long taken = 0;
    const Bytes data = counting(20);
    ASSERT_EQ(0, enc.write(data.data(), 20, taken));
    std::unique_ptr<FEncByteStream> encClone(enc.clone());
    // The clone keeps the key but not the pending frame. Given the same 20 bytes it must produce
    // the same cipher bytes as the original.
    EXPECT_EQ(0, encClone->Size());
    ASSERT_EQ(0, encClone->write(data.data(), 20, taken));
    EXPECT_EQ(drain(enc), drain(*encClone));

    // A clone of a decoder mid-frame starts clean.
    const Bytes big = writeAndDrain(enc, counting(40));
    // After this block the decoder still expects 40 - 12 = 28 bytes of the frame. A clone that
    // inherited this state would take the header written below for data.
    ASSERT_EQ(0, dec.write(big.data(), 16, taken));
    std::unique_ptr<FEncByteStream> decClone(dec.clone());
    EXPECT_EQ(0, decClone->Size());
    ASSERT_EQ(0, decClone->write(big.data(), static_cast<long>(big.size()), taken));
    EXPECT_EQ(counting(40), drain(*decClone));
}

// The wrappers of the stream interface reach our read and write.
TEST(AesStream, InterfaceWrappers) {
    FEncCryptAesEncStream enc(false, kKey.data(), 32, nullptr);
    const unsigned char text[] = {'a', 'b', 'c', 0};
    // A count of -1 makes the wrapper measure the text up to its NUL. It takes 3 bytes, and 3 + 4
    // rounds up to the 16 read below.
    EXPECT_EQ(3, enc.write(text, -1));
    Bytes out(64);
    EXPECT_EQ(16, enc.read(out.data(), 64));
}

TEST(AesStream, CipherErrorsAreReportedAndDropNothingElse) {
    // AES keys have 16, 24 or 32 bytes, so 20 makes the cipher fail. The constructor still
    // completes and the error appears on use.
    const Bytes key20 = counting(20);
    FEncCryptAesEncStream enc(false, key20.data(), 20, nullptr);
    long taken = 1234;
    EXPECT_EQ(kFailed, enc.write(counting(5).data(), 5, taken));
    // A failed write leaves the count alone, so a caller must look at the return value first.
    EXPECT_EQ(1234, taken);
    EXPECT_EQ(0, enc.Size());

    FEncCryptAesDecStream dec(false, key20.data(), 20, nullptr);
    const Bytes cipher = counting(40);
    // The decoder differs from the encoder here: its write reports success and takes all 40 bytes
    // even though the cipher fails on the 32 that form whole blocks.
    EXPECT_EQ(0, dec.write(cipher.data(), 40, taken));
    EXPECT_EQ(40, taken);
    EXPECT_EQ(0, dec.Size());
    // The whole blocks of that run are lost; the 8 left over stay pending.
    EXPECT_EQ(kFailed, dec.decode());
}

// Without a random key the stream runs on the key phrase setting, and refuses
// to run on a short or missing one.
TEST(AesStream, KeyPhraseSetting) {
    // Exactly 32 characters, used byte for byte as the key, as the comparison with the exported
    // key shows.
    const std::string phrase = "0123456789abcdefghijklmnopqrstuv";
    FEncSettings::set(FEncSettings::AesKeyPhrase, phrase.c_str());
    FEncSettings::set(FEncSettings::AesDefaultIv, "0000111122223333");
    {
        FEncCryptAesEncStream enc(false, false);
        const Binary key = enc.Key();
        EXPECT_EQ(phrase, std::string(key.Data(), key.Data() + key.Size()));
        const Bytes data = counting(30);
        const Bytes cipher = writeAndDrain(enc, data);
        FEncCryptAesDecStream dec(false, reinterpret_cast<const unsigned char*>(phrase.data()), 32, nullptr);
        long taken = 0;
        ASSERT_EQ(0, dec.write(cipher.data(), static_cast<long>(cipher.size()), taken));
        EXPECT_EQ(data, drain(dec));
    }
    // The two longer phrases have 31 and 33 characters, so being off by one in either direction is
    // refused rather than padded or cut.
    for (const char* bad : {"", "0123456789abcdefghijklmnopqrstu", "0123456789abcdefghijklmnopqrstuvw"}) {
        SCOPED_TRACE(bad);
        FEncSettings::set(FEncSettings::AesKeyPhrase, bad);
        // The capture surrounds the constructor because the setting is reported there, before any
        // write. Without a usable phrase the stream has an empty key and fails its writes.
        testing::internal::CaptureStderr();
        FEncCryptAesEncStream enc(false, false);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, report.find("KMO_AES_KEY_PHRASE"));
        EXPECT_EQ(0, enc.Key().Size());
        long taken = 0;
        EXPECT_EQ(kFailed, enc.write(counting(4).data(), 4, taken));
        EXPECT_EQ(0, enc.Size());
    }
    // Null removes the configured values, so that later tests in the same process do not run on
    // this phrase.
    FEncSettings::set(FEncSettings::AesKeyPhrase, nullptr);
    FEncSettings::set(FEncSettings::AesDefaultIv, nullptr);
}

}  // namespace
