// Byte vectors written from the wire rules of the package link, not from the
// code: a fault that the client and the loopback server would share shows here.

#include "FComPackage.h"

#include "FComFastPackage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "packager_test_support.h"

using namespace FSpace;
using namespace PackagerTest;

namespace {

// Copies the buffer into a vector for comparison; the size test keeps an empty buffer's data
// pointer out of the arithmetic.
Bytes binaryBytes(const TFBinary<unsigned char>& binary)
{
    return binary.Size() > 0 ? Bytes(binary.Data(), binary.Data() + binary.Size()) : Bytes();
}

// Builds the bytes by shifting instead of copying memory, so the expected order does not depend on
// the host: 0x0102 gives 02 01 00 00.
Bytes le32(uint32_t value)
{
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                 static_cast<uint8_t>(value >> 24)};
}

// The 16 bytes go in as they lie in memory, with no reordering of the GUID's parts.
Bytes guidBytes() { return Bytes(testGuid(), testGuid() + 16); }

// The header as the table of the wire rules lays it out.
Bytes header(uint32_t length, const Bytes& guid, int32_t id, int32_t confirm, int32_t answerTo, int32_t error,
             uint32_t crc)
{
    // The magic 0xFADEAF01 in little-endian order. The parts after it put the length at offset 4,
    // the GUID at 8, the id at 24, confirm at 28, answer-to at 32, error at 36 and the CRC at 40,
    // which makes 44 bytes.
    Bytes out{0x01, 0xAF, 0xDE, 0xFA};
    for (const Bytes& part : {le32(length), guid, le32(static_cast<uint32_t>(id)), le32(static_cast<uint32_t>(confirm)),
                              le32(static_cast<uint32_t>(answerTo)), le32(static_cast<uint32_t>(error)), le32(crc)}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string hex(const Bytes& bytes)
{
    std::string out;
    // Room for two digits and the terminator that snprintf writes.
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        out += digits;
    }
    return out;
}

// What the openssl command line makes of the plaintext, without padding of its own.
Bytes opensslCbc(const Bytes& key, const Bytes& iv, const Bytes& plain)
{
    Testing::TempDir dir("kmo-golden");
    const std::string in = dir.file("plain.bin");
    const std::string out = dir.file("cipher.bin");
    Testing::writeFile(in, std::string(plain.begin(), plain.end()));
    Testing::ChildProcess openssl;
    // The key size selects the cipher: 16 bytes give -aes-128-cbc, 32 bytes give -aes-256-cbc.
    const std::string cipher = "-aes-" + std::to_string(key.size() * 8) + "-cbc";
    // With -nopad the plaintext length must be a multiple of 16, so callers add the zero padding
    // themselves. A failed start or a non-zero exit gives an empty result, which callers check by
    // size to tell a missing tool from a wrong cipher text.
    if (!openssl.start({"openssl", "enc", cipher, "-K", hex(key), "-iv", hex(iv), "-nopad", "-in", in, "-out", out},
                       false) ||
        openssl.wait(20000) != 0) {
        return Bytes();
    }
    const std::string text = Testing::readFile(out);
    return Bytes(text.begin(), text.end());
}

// Copies the raw bytes into the struct, which avoids reading them through a pointer of another
// type or alignment.
FGUID guidOf(const uint8_t* bytes)
{
    FGUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    return guid;
}

}  // namespace

TEST(PackageHeaderGolden, EncodesEveryFieldLittleEndianInTableOrder)
{
    // The magic is not set here; the expected bytes show that a new header already carries it.
    FComPackageHeader h;
    h.length = 0x0102;
    h.guid = guidOf(testGuid());
    // Negative values go out in two's complement, so -6 becomes FA FF FF FF. The distinct values
    // in the fields make a swapped pair visible.
    h.id = -6;
    h.confirmId = 0x01020304;
    h.answerToId = 7;
    h.errorCode = -1;
    h.crc = 0xDEADBEEF;
    TFBinary<unsigned char> out;
    ASSERT_TRUE(out.append(h));
    const Bytes expected = header(0x0102, guidBytes(), -6, 0x01020304, 7, -1, 0xDEADBEEF);
    EXPECT_EQ(binaryBytes(out), expected);
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), (Bytes{0x01, 0xAF, 0xDE, 0xFA}));

    FComPackageHeader read;
    // In: the bytes available. Out: the bytes the header took, checked as 44 below.
    long length = static_cast<long>(expected.size());
    ASSERT_TRUE((FSerializer<FComPackageHeader, unsigned char>::decode(read, expected.data(), length)));
    EXPECT_EQ(length, 44);
    EXPECT_EQ(read.magic, 0xFADEAF01u);
    EXPECT_EQ(read.length, 0x0102u);
    EXPECT_TRUE(read.guid == h.guid);
    EXPECT_EQ(read.id, -6);
    EXPECT_EQ(read.confirmId, 0x01020304);
    EXPECT_EQ(read.answerToId, 7);
    EXPECT_EQ(read.errorCode, -1);
    EXPECT_EQ(read.crc, 0xDEADBEEFu);
}

TEST(PackageHeaderGolden, ShortBuffersAreRefusedUntouched)
{
    FComPackageHeader h;
    unsigned char buffer[44];
    // A known pattern makes a partial write visible. With room for 43 bytes, one too few, encode
    // has to fail without changing the buffer or the room value.
    std::memset(buffer, 0x5A, sizeof(buffer));
    long room = 43;
    EXPECT_FALSE((FSerializer<FComPackageHeader, unsigned char>::encode(h, buffer, room)));
    EXPECT_EQ(room, 43);
    EXPECT_TRUE(std::all_of(buffer, buffer + 44, [](unsigned char b) { return b == 0x5A; }));
    room = 44;
    EXPECT_TRUE((FSerializer<FComPackageHeader, unsigned char>::encode(h, buffer, room)));
    EXPECT_EQ(room, 44);

    FComPackageHeader read;
    // The buffer really holds 44 valid bytes by now, so the refusal can come only from the stated
    // length.
    long given = 43;
    EXPECT_FALSE((FSerializer<FComPackageHeader, unsigned char>::decode(read, buffer, given)));
}

TEST(PackageGolden, NewAndEmptyPackages)
{
    FComPackage fresh;
    EXPECT_EQ(fresh.magic, 0xFADEAF01u);
    // A new package has length 0, not 44, which marks it as not yet filled; setContent sets the
    // length, even when the content is empty.
    EXPECT_EQ(fresh.length, 0u);
    EXPECT_TRUE(fresh.guid.isCleared());
    EXPECT_EQ(fresh.id, 0);
    EXPECT_EQ(fresh.content, nullptr);
    // A length below 44 appends nothing.
    TFBinary<unsigned char> out;
    // One byte is put in first, so the size check shows that a refused append leaves earlier data
    // in place and adds nothing.
    out.append(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_FALSE(out.append(fresh));
    EXPECT_EQ(out.Size(), 1);

    FComPackage empty;
    empty.setContent(nullptr, 0);
    // The length counts the header as well, so an empty package says 44 and is a valid package to
    // send.
    EXPECT_EQ(empty.length, 44u);
    EXPECT_EQ(empty.ContentLength(), 0);
    TFBinary<unsigned char> bytes;
    ASSERT_TRUE(bytes.append(empty));
    EXPECT_EQ(binaryBytes(bytes), header(44, Bytes(16, 0), 0, 0, 0, 0, 0));

    // A length that promises content the package does not hold is refused too.
    FComPackage hollow;
    // 47 stands for 44 + 3, but the content pointer is still null; appending by length alone would
    // read from it.
    hollow.length = 47;
    TFBinary<unsigned char> none;
    EXPECT_FALSE(none.append(hollow));
    EXPECT_EQ(none.Size(), 0);
}

TEST(PackageGolden, AbcPackageAsQueued)
{
    // The standard CRC-32 value of "abc", as a fixed number that does not come from the code under
    // test. No input gives 0, which is why empty packages carry CRC 0.
    EXPECT_EQ(FComPackageCrc("abc", 3), 0x352441C2u);
    EXPECT_EQ(FComPackageCrc(nullptr, 0), 0u);

    FComPackage package;
    package.guid = guidOf(testGuid());
    package.id = 1;
    package.crc = FComPackageCrc("abc", 3);
    unsigned char* content = new unsigned char[3]{'a', 'b', 'c'};
    package.setContent(content, 3);
    EXPECT_EQ(package.length, 47u);
    TFBinary<unsigned char> bytes;
    ASSERT_TRUE(bytes.append(package));
    EXPECT_EQ(binaryBytes(bytes), concat(header(47, guidBytes(), 1, 0, 0, 0, 0x352441C2), bytesOf("abc")));

    // The header alone, as the encrypted form writes it.
    TFBinary<unsigned char> head;
    // Naming the base type selects the header's serializer, so the content is left out while the
    // length field still says 47.
    ASSERT_TRUE(head.append<FComPackageHeader>(package));
    EXPECT_EQ(binaryBytes(head), header(47, guidBytes(), 1, 0, 0, 0, 0x352441C2));
}

TEST(PackagerGolden, AbcSentPlainWithoutKey)
{
    ScriptedLink link;
    ASSERT_TRUE(link.openPlain());
    // The first package gets id 1, which is also the return value. The third argument, 5, shows up
    // in the answer-to field of the header.
    EXPECT_EQ(link.packager.sendPackage("abc", 3, 5), 1);
    EXPECT_EQ(link.main()->takeSent(), concat(header(47, guidBytes(), 1, 0, 5, 0, 0x352441C2), bytesOf("abc")));
    // An empty package: 44 bytes, CRC 0, its own id.
    EXPECT_EQ(link.packager.sendPackage(nullptr, 0, 0), 2);
    EXPECT_EQ(link.main()->takeSent(), header(44, guidBytes(), 2, 0, 0, 0, 0));
}

TEST(PackagerGolden, AbcEncryptedEqualsOpenssl)
{
    ScriptedLink link;
    // Fixes the random prefix, which is encrypted in front of the content; without a known value
    // the cipher text could not be predicted.
    link.packager.setPrefixSource([] { return 0x11223344u; });
    ASSERT_TRUE(link.open(key16()));
    EXPECT_EQ(link.packager.sendPackage("abc", 3, 0), 1);
    // 64 = 44 header bytes + 4 length bytes + one cipher block of 16. The test waits for the whole
    // package, since taking the bytes early would split it.
    ASSERT_TRUE(link.main()->waitSent(64));
    const Bytes wire = link.main()->takeSent();
    ASSERT_EQ(wire.size(), 64u);
    // CRC 0 and the length of the encrypted form, not 47.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 44), header(64, guidBytes(), 1, 0, 0, 0, 0));
    // This word travels unencrypted and counts prefix plus content, 4 + 3 = 7, without the
    // padding. A reader needs it to cut the zeros off after decryption.
    EXPECT_EQ(Bytes(wire.begin() + 44, wire.begin() + 48), le32(7));
    // The prefix 0x11223344 in little-endian order, the content, then zeros up to 16 bytes.
    const Bytes plain{0x44, 0x33, 0x22, 0x11, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes expected = opensslCbc(key16(), testIv(), plain);
    ASSERT_EQ(expected.size(), 16u) << "openssl enc did not run";
    EXPECT_EQ(Bytes(wire.begin() + 48, wire.end()), expected);
}

// Without a prefix source every package draws its own prefix from the
// system: equal contents under the fixed vector must still differ on the
// wire, also across the packager's refills of its random values.
TEST(PackagerGolden, DefaultPrefixesDifferPerPackage)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    constexpr int kPackages = 200;
    for (int i = 1; i <= kPackages; ++i) {
        ASSERT_EQ(link.packager.sendPackage("abc", 3, 0), i);
    }
    // All packages are collected first, 200 * 64 = 12800 bytes, and then cut into equal pieces of
    // 64.
    ASSERT_TRUE(link.main()->waitSent(64u * kPackages));
    const Bytes wire = link.main()->takeSent();
    ASSERT_EQ(wire.size(), 64u * kPackages);
    std::set<Bytes> blocks;
    for (size_t at = 0; at < wire.size(); at += 64) {
        EXPECT_EQ(Bytes(wire.begin() + static_cast<long>(at) + 44, wire.begin() + static_cast<long>(at) + 48), le32(7));
        // Key, vector and content are the same in all packages, so two cipher blocks are equal
        // exactly when their prefixes are. The set drops duplicates, and its size counts the
        // distinct prefixes.
        blocks.insert(Bytes(wire.begin() + static_cast<long>(at) + 48, wire.begin() + static_cast<long>(at) + 64));
    }
    // Two equal 32-bit draws among 200 happen about once in 200,000 runs;
    // a second one would be a fault, not chance.
    EXPECT_GE(blocks.size(), static_cast<size_t>(kPackages - 1));
}

TEST(PackagerGolden, LongerContentUnderAes256EqualsOpenssl)
{
    ScriptedLink link;
    link.packager.setPrefixSource([] { return 0xA0B0C0D0u; });
    // 32 bytes select AES-256. The values run down from F0 to D1, so a key cut short or used in
    // the wrong order would give other cipher text.
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(0xF0 - i);
    }
    ASSERT_TRUE(link.open(key));
    // Several blocks are needed to cover the chaining, which the single block of the "abc" package
    // cannot show.
    Bytes content(45);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(link.packager.sendPackage(content.data(), static_cast<long>(content.size()), 0), 1);
    // 4 + 45 = 49 plain bytes, padded to 64.
    ASSERT_TRUE(link.main()->waitSent(44 + 4 + 64));
    const Bytes wire = link.main()->takeSent();
    ASSERT_EQ(wire.size(), 44u + 4 + 64);
    EXPECT_EQ(Bytes(wire.begin() + 44, wire.begin() + 48), le32(49));
    Bytes plain = concat(le32(0xA0B0C0D0u), content);
    // Adds 15 zero bytes to the 49, as the packager has to pad; openssl is told not to add any.
    plain.resize(64, 0);
    const Bytes expected = opensslCbc(key, testIv(), plain);
    ASSERT_EQ(expected.size(), 64u) << "openssl enc did not run";
    EXPECT_EQ(Bytes(wire.begin() + 48, wire.end()), expected);
}

TEST(PackagerGolden, KeyRequestLayout)
{
    ScriptedLink link;
    const Bytes request = link.connect();
    // SubjectPublicKeyInfo of a 1024-bit rsaEncryption key with exponent 17.
    const Bytes spkiStart{0x30, 0x81, 0x9D, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                          0x01, 0x05, 0x00, 0x03, 0x81, 0x8B, 0x00, 0x30, 0x81, 0x87, 0x02, 0x81, 0x81, 0x00};
    ASSERT_EQ(request.size(), 44u + 160);
    // The request goes out before the server has given this side a GUID, so that field is all
    // zero. The length is 44 + 160 = 204; answer-to and error both hold 1.
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 44), header(204, Bytes(16, 0), 0, 0, 1, 1, 0));
    const Bytes key(request.begin() + 44, request.end());
    // The DER start fits the 160 bytes: 30 81 9D announces 157 more after its own 3. These 29
    // leading bytes, 128 of modulus and the 3 of the exponent add up to 160.
    EXPECT_EQ(Bytes(key.begin(), key.begin() + static_cast<long>(spkiStart.size())), spkiStart);
    EXPECT_EQ(Bytes(key.end() - 3, key.end()), (Bytes{0x02, 0x01, 0x11}));
    // Ties the request to the known test key pair, beyond having the right shape.
    EXPECT_EQ(key, binaryBytes(testKeyPair().PublicKey().serialize()));
}

TEST(PackagerGolden, KeyReplyLayoutIsAccepted)
{
    ScriptedLink link;
    const Bytes request = link.connect();
    ASSERT_GT(request.size(), 44u);
    const Bytes reply = keyReply(request, key16());
    // 128 bytes of wrapped key, then a 128-byte signature.
    ASSERT_EQ(reply.size(), 44u + 128 + 128);
    // 300 = 44 + 128 + 128, the whole reply including its header.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), concat(Bytes{0x01, 0xAF, 0xDE, 0xFA}, le32(300)));
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24), guidBytes());
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.begin() + 28), le32(0));
    // Offset 32 is the answer-to field, which in this reply holds 128, the size of the wrapped key
    // and thus the place where the signature begins.
    EXPECT_EQ(Bytes(reply.begin() + 32, reply.begin() + 36), le32(128));
    link.main()->feed(reply);
    // Checked right after feed() without a wait, so the reply is handled within that call.
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.listener.count("connected"), 1u);
    EXPECT_TRUE(link.book->contains("PackageId_Init: Handshake OK"));
    EXPECT_TRUE(link.book->contains("add_received_package(): handshake package received"));
    // The packager has taken its GUID from the reply; later packages carry it where the request
    // had zeros.
    EXPECT_TRUE(link.packager.guid() == guidOf(testGuid()));
}

TEST(PackagerGolden, CommandHeaders)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    // Right after the key exchange: last received 0, send cursor 1.
    FeedTransporter* main = link.main();
    // Calls the handler directly, as if the transporter had come back. The answer is a bare header
    // with id -1, unencrypted although the link has a key, and with CRC 0.
    main->onTransporterReconnected(main);
    EXPECT_EQ(main->takeSent(), header(44, guidBytes(), -1, 0, 0, 0, 0));

    // Receiving package 1 changes the confirm field of the commands that follow from 0 to 1.
    main->feed(serverPackage(1, bytesOf("hello"), link.key));
    ASSERT_EQ(link.listener.packageCount(), 1u);
    link.packager.sendKeepAlive();
    EXPECT_EQ(main->takeSent(), header(44, guidBytes(), -6, 1, 0, 0, 0));
    // The commands differ by their negative id, -6 for the keep-alive and -3 for the close. They
    // use up no package id, as the two data packages below still end at id 2.
    EXPECT_EQ(link.packager.sendClosePackage(), 1);
    EXPECT_EQ(main->takeSent(), header(44, guidBytes(), -3, 1, 0, 0, 0));

    // Two data packages sent, then a resend request: answer-to is the last id handed over.
    link.packager.sendPackage("a", 1, 0);
    link.packager.sendPackage("b", 1, 0);
    // Two packages of 44 + 4 + 16 = 64 bytes each. They are waited for and then discarded, so that
    // the next takeSent() holds the resend request alone.
    ASSERT_TRUE(main->waitSent(2 * (44 + 4 + 16)));
    main->takeSent();
    main->onTransporterReconnected(main);
    EXPECT_EQ(main->takeSent(), header(44, guidBytes(), -1, 1, 2, 0, 0));
}

// Fast packages: 12-byte header (20 in the debug form) of little-endian words.
TEST(FastPackageGolden, HeadersInBothForms)
{
    TFBinary<unsigned char> normal;
    FComFastPackageHeader header;
    // The word is 0xFFDEAF00 with the channel in the low byte, or 0xFFDEBF00 for the debug form.
    // Channel 2 is therefore written as 02 af de ff.
    header.type = FComFastPackageTypeWord(2, false);
    // The length includes the header itself: 112 is 0x70 here and 120 is 0x78 in the debug form.
    // Appending the header writes no content, so the 100 bytes are merely announced.
    header.length = 12 + 100;
    header.param = 7;
    ASSERT_TRUE(normal.append(header));
    EXPECT_EQ(hex(binaryBytes(normal)), "02afdeff7000000007000000");

    TFBinary<unsigned char> debug;
    FComFastPackageDebugHeader debugHeader;
    debugHeader.type = FComFastPackageTypeWord(2, true);
    debugHeader.length = 20 + 100;
    debugHeader.param = -1;
    debugHeader.debug1 = 5;
    debugHeader.debug2 = 6;
    ASSERT_TRUE(debug.append(debugHeader));
    EXPECT_EQ(hex(binaryBytes(debug)), "02bfdeff78000000ffffffff0500000006000000");

    // Only the channel's low byte is carried.
    EXPECT_EQ(FComFastPackageTypeWord(0x1FF, false), 0xFFDEAFFFu);
    EXPECT_TRUE(FComIsFastPackageWord(0xFFDEAF01u));
    EXPECT_TRUE(FComIsFastPackageWord(0xFFDEBF02u));
    EXPECT_FALSE(FComIsFastPackageWord(0xFFDECF02u));
    // This is the magic of the ordinary packages. It must not pass as a fast one, because the
    // first word is what tells the two kinds apart.
    EXPECT_FALSE(FComIsFastPackageWord(0xFADEAF01u));

    const Bytes bytes = binaryBytes(debug);
    FComFastPackageDebugHeader read;
    long length = static_cast<long>(bytes.size());
    ASSERT_TRUE((FSerializer<FComFastPackageDebugHeader, unsigned char>::decode(read, bytes.data(), length)));
    EXPECT_EQ(read.type, 0xFFDEBF02u);
    EXPECT_EQ(read.length, 120u);
    EXPECT_EQ(read.param, -1);
    EXPECT_EQ(read.debug1, 5u);
    EXPECT_EQ(read.debug2, 6u);
    // One byte short of the 20-byte debug header, and below one short of the 12-byte normal
    // header; both must be refused although the array behind them is longer.
    length = 19;
    EXPECT_FALSE((FSerializer<FComFastPackageDebugHeader, unsigned char>::decode(read, bytes.data(), length)));
    length = 11;
    FComFastPackageHeader shortRead;
    EXPECT_FALSE((FSerializer<FComFastPackageHeader, unsigned char>::decode(shortRead, bytes.data(), length)));
}

// The whole package as the packager writes it without a key: header, then the
// content as it stands.
TEST(FastPackageGolden, PlainPackageAsWritten)
{
    ScriptedLink link;
    ASSERT_TRUE(link.openPlain());
    // No handshake request went out to make it ready.
    link.main()->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
    // Throws away whatever has been sent so far, so the comparison below starts at the first byte
    // of the fast package.
    link.main()->takeSent();
    // The two nines are debug values. With the debug flag false they do not appear on the wire,
    // and the package is 12 + 3 = 15 bytes, 0x0f in the length field.
    link.packager.sendFastPackage(1, "abc", 3, 0x01020304, false, 9, 9);
    ASSERT_TRUE(link.main()->waitSent(15));
    EXPECT_EQ(hex(link.main()->takeSent()), "01afdeff0f00000004030201616263");
    // Channel 0x102 is cut to its low byte, 02. With the flag set, both debug values follow the
    // parameter and the length becomes 20 + 3 = 23, or 0x17.
    link.packager.sendFastPackage(0x102, "abc", 3, 1, true, 0xA0B0C0D0u, 2);
    ASSERT_TRUE(link.main()->waitSent(23));
    EXPECT_EQ(hex(link.main()->takeSent()), "02bfdeff1700000001000000d0c0b0a002000000616263");
}
