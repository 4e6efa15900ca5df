/*
 * Checks RSA encryption, signature verification and public key parsing against key pairs and
 * signatures made directly with Crypto++, so the code under test is not merely compared with
 * itself. LibraryKey signs messages and exposes its public half in the record form that the
 * verifiers take. Many failure cases fill their output with a known pattern first, to show that an
 * error leaves it alone. The fixtures share one slow-to-generate key per suite, while the last
 * tests change process-wide settings and clear them at the end.
 */
#include "FEncCryptRsa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "FEncDetachedSignature.h"
#include "FEncSettings.h"
#include "test_bytes.h"

using namespace FSpace;

namespace {

using PublicKey = FEncCryptRsa::PublicKeyType;
// Two codes keep apart an operation or check that could not be carried out (kFailed) and a
// signature that does not match, wrong lengths included (kBadSignature). Both have the top bit
// set, so as 32-bit integers they are negative; 0 means success.
constexpr int kFailed = static_cast<int>(0x80000000u);
constexpr int kBadSignature = static_cast<int>(0x80000001u);

// A repeatable pattern that wraps modulo 256: with seed 1 it runs 1, 32, 63, and index 9 gives
// 280, stored as 24. The step is odd, so values repeat only after 256 bytes.
Bytes counting(size_t n, unsigned char seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 31 + seed);
    return b;
}

Bytes derOf(const CryptoPP::Integer& i) {
    Binary b;
    encodeInteger(i, b);
    return bytesOf(b);
}

// A key pair made with the library directly, to sign what our verifier checks.
struct LibraryKey {
    // Initialize with a generator creates a fresh pair with a modulus of the given number of bits.
    // The two public numbers are then stored DER-encoded, tag and length included, since the
    // record keeps them in that form and not as bare integers.
    explicit LibraryKey(unsigned bits, const CryptoPP::Integer& e = 17) {
        CryptoPP::AutoSeededRandomPool rng;
        key.Initialize(rng, bits, e);
        encodeInteger(key.GetModulus(), pub.m_binN);
        encodeInteger(key.GetPublicExponent(), pub.m_binE);
    }

    Bytes sign(const Bytes& message) const { return signWith<CryptoPP::RSASSA_PKCS1v15_SHA_Signer>(message); }
    // The detached form of update packages.
    Bytes sign256(const Bytes& message) const {
        return signWith<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer>(message);
    }
    template <class Signer>
    Bytes signWith(const Bytes& message) const {
        CryptoPP::AutoSeededRandomPool rng;
        Signer signer(key);
        std::string sig;
        // The source pumps the whole message at once (true) and owns the filter, which in turn
        // owns the sink, so both raw allocations are released with this temporary. When the
        // statement ends, sig holds the complete signature.
        CryptoPP::ArraySource(message.data(), message.size(), true,
                              new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(sig)));
        return Bytes(sig.begin(), sig.end());
    }

    CryptoPP::InvertibleRSAFunction key;
    PublicKey pub;
};

// One generated pair for the whole suite: generation is the slow step.
class Rsa : public testing::Test {
protected:
    static void SetUpTestSuite() { s_provider = new FEncCryptRsa(1024); }
    static void TearDownTestSuite() {
        delete s_provider;
        s_provider = nullptr;
    }
    static FEncCryptRsa* s_provider;
};
FEncCryptRsa* Rsa::s_provider = nullptr;

// ---------------------------------------------------------------------------
// Integers and the public key form.

TEST(RsaInteger, DerEncoding) {
    // Tag 0x02 marks an INTEGER, then come the length and the big-endian value: 17 is the single
    // byte 0x11, and 65537 takes the three bytes 01 00 01.
    EXPECT_EQ((Bytes{0x02, 0x01, 0x11}), derOf(CryptoPP::Integer(17)));
    EXPECT_EQ((Bytes{0x02, 0x03, 0x01, 0x00, 0x01}), derOf(CryptoPP::Integer(65537)));
    // A top bit set gets a leading zero byte.
    EXPECT_EQ((Bytes{0x02, 0x02, 0x00, 0x80}), derOf(CryptoPP::Integer(128)));
    EXPECT_EQ((Bytes{0x02, 0x01, 0x00}), derOf(CryptoPP::Integer::Zero()));
    Binary b;
    // Nine stale bytes go in first, so a result of exactly three shows that encodeInteger replaces
    // the contents instead of appending.
    b.assign(counting(9).data(), 9);
    encodeInteger(CryptoPP::Integer(1), b);
    EXPECT_EQ((Bytes{0x02, 0x01, 0x01}), bytesOf(b));
}

TEST_F(Rsa, GeneratedKeyMembersAndPublicForm) {
    const PublicKey pub = s_provider->PublicKey();
    // 1024-bit modulus with its top bit set: 02 81 81 00 then 128 bytes.
    ASSERT_EQ(132, pub.m_binN.Size());
    EXPECT_EQ((Bytes{0x02, 0x81, 0x81, 0x00}), Bytes(pub.m_binN.Data(), pub.m_binN.Data() + 4));
    // A provider built from a bit count alone uses the public exponent 17.
    EXPECT_EQ((Bytes{0x02, 0x01, 0x11}), bytesOf(pub.m_binE));

    const Binary form = pub.serialize();
    // The total follows from the nesting: 132 + 3 bytes of integers get a 3-byte sequence header
    // (138), the bit string around them adds a header and its unused-bits byte (142), the 15-byte
    // algorithm identifier makes 157 (0x9d), and the outer header of 3 gives 160.
    ASSERT_EQ(160, form.Size());
    const Bytes head = {0x30, 0x81, 0x9d, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
                        0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    EXPECT_EQ(head, Bytes(form.Data(), form.Data() + head.size()));

    PublicKey back;
    back.deserialize(form.Data(), form.Size());
    EXPECT_EQ(bytesOf(pub.m_binN), bytesOf(back.m_binN));
    EXPECT_EQ(bytesOf(pub.m_binE), bytesOf(back.m_binE));
}

TEST(RsaPublicKey, Exponent65537TakesTwoMoreBytes) {
    LibraryKey lib(1024, 65537);
    const Binary form = lib.pub.serialize();
    // Five bytes for the exponent instead of three raise the outer length from 157 (0x9d) to 159
    // (0x9f) and the total from 160 to 162; the length fields keep their size.
    ASSERT_EQ(162, form.Size());
    EXPECT_EQ((Bytes{0x30, 0x81, 0x9f}), Bytes(form.Data(), form.Data() + 3));
    PublicKey back;
    back.deserialize(form.Data(), form.Size());
    EXPECT_EQ((Bytes{0x02, 0x03, 0x01, 0x00, 0x01}), bytesOf(back.m_binE));
    EXPECT_EQ(bytesOf(lib.pub.m_binN), bytesOf(back.m_binN));
}

TEST(RsaPublicKey, SerializeOfAnEmptyRecordThrows) {
    PublicKey empty;
    // Empty members are reported with the same error as malformed input, rather than written out
    // as a key without numbers.
    EXPECT_THROW(empty.serialize(), CryptoPP::BERDecodeErr);
}

// Malformed forms raise the decoding error and leave the record as it was.
TEST_F(Rsa, DeserializeRefusesMalformedAndOversizedKeys) {
    const PublicKey original = s_provider->PublicKey();
    const Binary good = original.serialize();
    const Bytes goodBytes = bytesOf(good);

    // Builds the form with the library's own encoder, so that keys beyond the accepted sizes can
    // be expressed without going through the serialize under test.
    auto formWith = [](const CryptoPP::Integer& n, const CryptoPP::Integer& e) {
        CryptoPP::RSAFunction f;
        f.Initialize(n, e);
        std::string der;
        CryptoPP::StringSink sink(der);
        f.DEREncode(sink);
        return Bytes(der.begin(), der.end());
    };
    // Power2(k) has k + 1 bits, so the pairs straddle the limits: 2^4096 + 1 has 4097 bits and
    // 2^4095 + 1 has 4096, while the exponents have 33 and 32. Adding 1 keeps them odd.
    CryptoPP::Integer n4097 = CryptoPP::Integer::Power2(4096) + 1;
    CryptoPP::Integer n4096 = CryptoPP::Integer::Power2(4095) + 1;
    CryptoPP::Integer e33 = CryptoPP::Integer::Power2(32) + 1;
    CryptoPP::Integer e32 = CryptoPP::Integer::Power2(31) + 1;

    // Dropping the last byte leaves the outer length field claiming one byte more than the buffer
    // holds.
    Bytes truncated(goodBytes.begin(), goodBytes.end() - 1);
    Bytes wrongOid = goodBytes;
    wrongOid[16] ^= 0x01;  // the last byte of the algorithm identifier
    CryptoPP::AutoSeededRandomPool rng;
    Bytes random(160);
    rng.GenerateBlock(random.data(), random.size());

    struct Case {
        const char* name;
        Bytes form;
    };
    const Case bad[] = {
        {"truncated", truncated},
        {"other algorithm", wrongOid},
        {"random bytes", random},
        {"empty sequence", Bytes{0x30, 0x00}},
        {"modulus of 4097 bits", formWith(n4097, 17)},
        {"exponent of 33 bits", formWith(n4096, e33)},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        // Starts from a valid record, so that a deserialize that assigned one member before
        // failing on the other would show up below.
        PublicKey key = original;
        EXPECT_THROW(key.deserialize(c.form.data(), static_cast<long>(c.form.size())), CryptoPP::BERDecodeErr);
        EXPECT_EQ(bytesOf(original.m_binN), bytesOf(key.m_binN));
        EXPECT_EQ(bytesOf(original.m_binE), bytesOf(key.m_binE));
    }
    PublicKey key;
    // A null pointer with a positive length and a valid pointer with length zero must both end in
    // the same exception.
    EXPECT_THROW(key.deserialize(nullptr, 10), CryptoPP::BERDecodeErr);
    EXPECT_THROW(key.deserialize(goodBytes.data(), 0), CryptoPP::BERDecodeErr);

    // The largest accepted sizes still read.
    const Bytes edge = formWith(n4096, e32);
    key.deserialize(edge.data(), static_cast<long>(edge.size()));
    EXPECT_EQ(derOf(n4096), bytesOf(key.m_binN));
    EXPECT_EQ(derOf(e32), bytesOf(key.m_binE));
}

// ---------------------------------------------------------------------------
// Encryption.

TEST_F(Rsa, MessageSizesAndRoundTrip) {
    FEncCryptRsa peer(s_provider->PublicKey());
    // A 1024-bit modulus makes blocks of 128 bytes whatever the message length, and the padding
    // takes at least 42 of them: 128 - 42 = 86 is the longest message, and 87 fails below.
    for (size_t size : {0u, 1u, 20u, 32u, 86u}) {
        SCOPED_TRACE(size);
        const Bytes message = counting(size);
        Binary cipher;
        ASSERT_EQ(0, peer.encode(message.data(), static_cast<long>(size), cipher));
        ASSERT_EQ(128, cipher.Size());
        Binary plain;
        // Leftover bytes would survive a decode that appended or skipped the assignment, which is
        // easiest to miss with the empty message.
        plain.assign(counting(5).data(), 5);
        ASSERT_EQ(0, s_provider->decode(cipher.Data(), cipher.Size(), plain));
        EXPECT_EQ(message, bytesOf(plain));
    }
    Binary out;
    out.assign(counting(3).data(), 3);
    EXPECT_EQ(kFailed, peer.encode(counting(87).data(), 87, out));
    EXPECT_EQ(counting(3), bytesOf(out));
}

TEST_F(Rsa, EncryptionIsRandomised) {
    const Bytes message = counting(32);
    Binary a;
    Binary b;
    ASSERT_EQ(0, s_provider->encode(message.data(), 32, a));
    ASSERT_EQ(0, s_provider->encode(message.data(), 32, b));
    // Random padding makes equal messages yield different blocks, and either block still decrypts
    // to the same text.
    EXPECT_NE(bytesOf(a), bytesOf(b));
    Binary plain;
    ASSERT_EQ(0, s_provider->decode(b.Data(), b.Size(), plain));
    EXPECT_EQ(message, bytesOf(plain));
}

TEST_F(Rsa, DecodeRefusesBlocksNotMadeForThisKey) {
    const Bytes message = counting(16);
    Binary cipher;
    ASSERT_EQ(0, s_provider->encode(message.data(), 16, cipher));
    const Bytes good = bytesOf(cipher);

    // The second key has the same size, so its block has the right length and is refused for its
    // content.
    FEncCryptRsa other(1024);
    Binary foreign;
    ASSERT_EQ(0, other.encode(message.data(), 16, foreign));

    Bytes flipped = good;
    flipped[64] ^= 0x04;
    struct Case {
        const char* name;
        Bytes block;
    };
    // The cases vary content, length and range: 128 bytes of 0xFF make the number 2^1024 - 1,
    // which no 1024-bit modulus exceeds. One code covers them all, whatever the reason for the
    // refusal.
    const Case cases[] = {
        {"damaged", flipped},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long", [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"other key", bytesOf(foreign)},
        {"empty", Bytes()},
        {"all ones", Bytes(128, 0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary out;
        out.assign(counting(2).data(), 2);
        EXPECT_EQ(kFailed, s_provider->decode(c.block.data(), static_cast<long>(c.block.size()), out));
        EXPECT_EQ(counting(2), bytesOf(out));
    }
}

// A provider built from a public key has nothing to decrypt with.
TEST_F(Rsa, EncryptOnlyProviderCannotDecode) {
    FEncCryptRsa peer(s_provider->PublicKey());
    Binary cipher;
    ASSERT_EQ(0, peer.encode(counting(8).data(), 8, cipher));
    Binary out;
    EXPECT_EQ(kFailed, peer.decode(cipher.Data(), cipher.Size(), out));
    // A record with empty numbers can still build a provider; the failure comes at first use, as a
    // code.
    FEncCryptRsa empty{PublicKey()};
    EXPECT_EQ(kFailed, empty.encode(counting(8).data(), 8, out));
}

TEST_F(Rsa, CopiesShareNothingButTheKey) {
    FEncCryptRsa copy(*s_provider);
    Binary cipher;
    ASSERT_EQ(0, copy.encode(counting(10).data(), 10, cipher));
    Binary plain;
    ASSERT_EQ(0, s_provider->decode(cipher.Data(), cipher.Size(), plain));
    EXPECT_EQ(counting(10), bytesOf(plain));
}

// ---------------------------------------------------------------------------
// Signatures.

class RsaSigner : public testing::Test {
protected:
    static void SetUpTestSuite() { s_key = new LibraryKey(1024); }
    static void TearDownTestSuite() {
        delete s_key;
        s_key = nullptr;
    }
    // Builds the joined form: the message followed directly by its signature, 128 bytes for this
    // key, with no length field between them. A verifier therefore has to split from the end, by
    // the modulus size.
    static Bytes signedMessage(const Bytes& message) {
        Bytes all = message;
        const Bytes sig = s_key->sign(message);
        all.insert(all.end(), sig.begin(), sig.end());
        return all;
    }
    static LibraryKey* s_key;
};
LibraryKey* RsaSigner::s_key = nullptr;

TEST_F(RsaSigner, VerifiesAndEmptiesTheOutput) {
    FEncCryptRsaSigner verifier(s_key->pub);
    for (size_t size : {0u, 1u, 128u, 300u}) {
        SCOPED_TRACE(size);
        const Bytes all = signedMessage(counting(size));
        Binary out;
        out.assign(counting(4).data(), 4);
        ASSERT_EQ(0, verifier.decode(all.data(), static_cast<long>(all.size()), out));
        // Success empties the output rather than returning the message, so the caller goes on with
        // its own input.
        EXPECT_EQ(0, out.Size());
    }
}

TEST_F(RsaSigner, RejectsWhatDoesNotMatch) {
    FEncCryptRsaSigner verifier(s_key->pub);
    const Bytes message = counting(40);
    const Bytes good = signedMessage(message);
    LibraryKey other(1024);
    Bytes foreign = message;
    const Bytes otherSig = other.sign(message);
    foreign.insert(foreign.end(), otherSig.begin(), otherSig.end());

    struct Case {
        const char* name;
        Bytes input;
    };
    std::vector<Case> cases;
    // With 40 message bytes and 128 of signature, the positions pick the ends of each part: bit 0
    // is in byte 0, bit 319 in byte 39, the last of the message, bit 320 in byte 40, the first of
    // the signature, and bit 1339 in byte 167, the last of all.
    for (size_t bit : {0u, 8u * 39 + 7, 8u * 40, 8u * 167 + 3}) {
        Bytes t = good;
        t[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        cases.push_back({"one bit flipped", t});
    }
    cases.push_back({"other signer", foreign});
    // 168 - 41 leaves 127 bytes, too few to hold a signature at all. The 40-byte and empty inputs
    // are likewise too short, and they count as bad signatures, not as checks that could not run.
    cases.push_back({"signature alone, one byte short", Bytes(good.begin() + 41, good.end())});
    cases.push_back({"empty", Bytes()});
    cases.push_back({"message only", message});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary out;
        out.assign(counting(4).data(), 4);
        EXPECT_EQ(kBadSignature, verifier.decode(c.input.data(), static_cast<long>(c.input.size()), out));
        EXPECT_EQ(counting(4), bytesOf(out));
    }
}

// The detached form is SHA-256's (the joined one stays SHA-1's, as the
// protocol's keys are signed): a SHA-1 signature is no match, nor is one of
// any other length than the modulus, whatever the bytes around it.
TEST_F(RsaSigner, DetachedSignatures) {
    FEncCryptRsaSigner verifier(s_key->pub);
    const Bytes message = counting(300);
    const Bytes sig = s_key->sign256(message);
    ASSERT_EQ(128u, sig.size());
    LibraryKey other(1024);
    Bytes flipped = sig;
    flipped[5] ^= 0x10;
    Bytes changedMessage = message;
    changedMessage[299] ^= 0x01;
    // The message's own last k bytes as signature of the rest: a match for
    // the joined form, which cannot tell where the message ends.
    const Bytes head(message.begin(), message.begin() + 100);
    // packed is 100 message bytes plus a 128-byte SHA-1 signature, 228 in all. Passed as a
    // detached message with an empty signature it must be refused, though decode accepts the same
    // bytes further down.
    Bytes packed = head;
    const Bytes headSig = s_key->sign(head);
    packed.insert(packed.end(), headSig.begin(), headSig.end());
    // Different reasons for refusal share one code. An empty vector may hand over a null pointer
    // with length 0: as a message that is valid, and as a signature it is a mismatch instead of a
    // failed call.
    struct Case {
        const char* name;
        Bytes message;
        Bytes signature;
        int expected;
    } cases[] = {
        {"match", message, sig, 0},
        {"empty message", Bytes(), s_key->sign256(Bytes()), 0},
        {"flipped signature", message, flipped, kBadSignature},
        {"changed message", changedMessage, sig, kBadSignature},
        {"other key", message, other.sign256(message), kBadSignature},
        {"SHA-1 signature", message, s_key->sign(message), kBadSignature},
        {"one byte short", message, Bytes(sig.begin(), sig.end() - 1), kBadSignature},
        {"one byte long", message, [&] { Bytes b = sig; b.push_back(0); return b; }(), kBadSignature},
        {"empty signature", message, Bytes(), kBadSignature},
        {"signature packed into the message", packed, Bytes(), kBadSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, verifier.verifyDetached(c.message.data(), static_cast<long>(c.message.size()),
                                                      c.signature.data(), static_cast<long>(c.signature.size())));
    }
    Binary out;
    EXPECT_EQ(0, verifier.decode(packed.data(), static_cast<long>(packed.size()), out));
    // A negative length, or a null signature that claims 128 bytes, gives kFailed and not a
    // mismatch, because there is nothing that could be compared.
    EXPECT_EQ(kFailed, verifier.verifyDetached(message.data(), -1, sig.data(), 128));
    EXPECT_EQ(kFailed, verifier.verifyDetached(message.data(), 300, nullptr, 128));
    FEncCryptRsaSigner empty{PublicKey()};
    EXPECT_EQ(kFailed, empty.verifyDetached(message.data(), 300, sig.data(), 128));
}

// A check that cannot run fails closed, with a code rather than an exception.
TEST_F(RsaSigner, UnusableKeysFailClosed) {
    const Bytes all = signedMessage(counting(10));
    Binary out;
    FEncCryptRsaSigner empty{PublicKey()};
    EXPECT_EQ(kFailed, empty.decode(all.data(), static_cast<long>(all.size()), out));

    PublicKey evenModulus = s_key->pub;
    // 2^1023 has 1024 bits, so the size looks right, but it is even, which a product of two odd
    // primes cannot be. The verifier has to answer with a code here and let no exception escape.
    encodeInteger(CryptoPP::Integer::Power2(1023), evenModulus.m_binN);
    FEncCryptRsaSigner broken(evenModulus);
    EXPECT_EQ(kFailed, broken.decode(all.data(), static_cast<long>(all.size()), out));

    // A signer holds no private numbers, so it cannot sign.
    FEncCryptRsaSigner verifier(s_key->pub);
    EXPECT_EQ(kFailed, verifier.encode(all.data(), 10, out));
}

// ---------------------------------------------------------------------------
// The default signer key setting.

TEST(RsaSignerKeySetting, DecodesTheConfiguredKey) {
    LibraryKey lib(1024, 65537);
    // With exponent 65537 the form has 162 bytes, and two hex digits for each make 324 characters.
    const std::string text = hexOf(bytesOf(lib.pub.serialize()));
    ASSERT_EQ(324u, text.size());
    FEncSettings::set(FEncSettings::SignerKey, text.c_str());
    EXPECT_EQ(text, FEncSettings::signerKeyText());
    PublicKey key;
    ASSERT_EQ(0, fEncDefaultSignerKey(key));
    EXPECT_EQ(bytesOf(lib.pub.m_binN), bytesOf(key.m_binN));
    EXPECT_EQ(bytesOf(lib.pub.m_binE), bytesOf(key.m_binE));

    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    FEncSettings::set(FEncSettings::SignerKey, upper.c_str());
    PublicKey again;
    EXPECT_EQ(0, fEncDefaultSignerKey(again));
    // Settings outlast the test, so the value is removed for the tests that follow.
    FEncSettings::set(FEncSettings::SignerKey, nullptr);
}

TEST(RsaSignerKeySetting, EmptyOrUndecodableKeysAreReportedToTheCaller) {
    LibraryKey lib(1024);
    const std::string text = hexOf(bytesOf(lib.pub.serialize()));
    // Besides the empty value, the cases fail at different stages: 319 digits are an odd count,
    // 100 digits are valid hex but just the first 50 bytes of a key, and zz is no hex at all.
    const std::string cases[] = {"", text.substr(1), text.substr(0, 100), "zz" + text.substr(2),
                                 std::string(320, '0')};
    for (const std::string& value : cases) {
        SCOPED_TRACE(value);
        FEncSettings::set(FEncSettings::SignerKey, value.c_str());
        PublicKey key;
        testing::internal::CaptureStderr();
        // Two calls, yet the name is found once in the output (first and last position are equal),
        // so an unusable value is reported a single time. The next value in the loop gets a report
        // of its own.
        EXPECT_EQ(kFailed, fEncDefaultSignerKey(key));
        EXPECT_EQ(kFailed, fEncDefaultSignerKey(key));
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, report.find("KMO_SIGNER_KEY"));
        EXPECT_EQ(report.find("KMO_SIGNER_KEY"), report.rfind("KMO_SIGNER_KEY"));
        EXPECT_EQ(0, key.m_binN.Size());
    }
    FEncSettings::set(FEncSettings::SignerKey, nullptr);
}

// The update-signing key is a setting of its own, read the same way and
// never taken from the session signer key.
TEST(RsaSignerKeySetting, UpdateSigningKeyStandsApart) {
    LibraryKey session(1024, 65537);
    LibraryKey update(1024, 65537);
    const std::string sessionText = hexOf(bytesOf(session.pub.serialize()));
    const std::string updateText = hexOf(bytesOf(update.pub.serialize()));
    EXPECT_STREQ("KMO_UPDATE_SIGNING_KEY", FEncSettings::name(FEncSettings::UpdateSigningKey));
    EXPECT_STREQ("KMO_SIGNER_KEY", FEncSettings::name(FEncSettings::SignerKey));

    ::unsetenv("KMO_UPDATE_SIGNING_KEY");
    // Only the session key is configured now, so a fallback to it would make the next call
    // succeed.
    FEncSettings::set(FEncSettings::SignerKey, sessionText.c_str());
    PublicKey key;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kFailed, fEncUpdateSigningKey(key));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("KMO_UPDATE_SIGNING_KEY is not set"));

    // From the environment, then from the configuration over it.
    ::setenv("KMO_UPDATE_SIGNING_KEY", sessionText.c_str(), 1);
    ASSERT_EQ(0, fEncUpdateSigningKey(key));
    EXPECT_EQ(bytesOf(session.pub.m_binN), bytesOf(key.m_binN));
    // The variable still holds the session key, so getting the update key back shows that the
    // configured value wins.
    FEncSettings::set(FEncSettings::UpdateSigningKey, updateText.c_str());
    EXPECT_EQ(updateText, FEncSettings::updateSigningKeyText());
    ASSERT_EQ(0, fEncUpdateSigningKey(key));
    EXPECT_EQ(bytesOf(update.pub.m_binN), bytesOf(key.m_binN));
    PublicKey signer;
    ASSERT_EQ(0, fEncDefaultSignerKey(signer));
    EXPECT_EQ(bytesOf(session.pub.m_binN), bytesOf(signer.m_binN));

    FEncSettings::set(FEncSettings::UpdateSigningKey, "not a key");
    testing::internal::CaptureStderr();
    EXPECT_EQ(kFailed, fEncUpdateSigningKey(key));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, report.find("KMO_UPDATE_SIGNING_KEY"));
    EXPECT_EQ(std::string::npos, report.find("not a key")) << "the value is never reported";

    ::unsetenv("KMO_UPDATE_SIGNING_KEY");
    FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
    FEncSettings::set(FEncSettings::SignerKey, nullptr);
}

// The one check that everything root installs or runs passes: the
// update-signing key, a signer over it, the signature of the whole file.
TEST(DetachedSignatureCheck, VerifiesUnderTheUpdateSigningKeyAndFailsClosed) {
    LibraryKey update(1024, 65537);
    LibraryKey other(1024, 65537);
    const std::string updateText = hexOf(bytesOf(update.pub.serialize()));
    const Bytes file = counting(3000, 7);
    const Bytes signature = update.sign256(file);
    const Bytes byOther = other.sign256(file);
    const Bytes sha1 = update.sign(file);
    const Bytes cut(signature.begin(), signature.end() - 1);
    Bytes changed = file;
    changed[1234] ^= 0x01;
    ::unsetenv("KMO_UPDATE_SIGNING_KEY");

    // data is a reference and signature a pointer to the locals above, which outlive the table.
    struct Case {
        const char* name;
        const char* keySetting;  // null: none
        const Bytes& data;
        const Bytes* signature;  // null: none
        FEncSignatureCheck expected;
    };
    // A missing key and an unreadable key setting both give NoKey. Bad is kept for the cases where
    // a usable key was there and the signature did not pass under it.
    const Case cases[] = {
        {"signed by the key", updateText.c_str(), file, &signature, FEncSignatureCheck::Valid},
        {"a changed byte", updateText.c_str(), changed, &signature, FEncSignatureCheck::Bad},
        {"signed by another key", updateText.c_str(), file, &byOther, FEncSignatureCheck::Bad},
        {"a SHA-1 signature", updateText.c_str(), file, &sha1, FEncSignatureCheck::Bad},
        {"a cut signature", updateText.c_str(), file, &cut, FEncSignatureCheck::Bad},
        {"no signature", updateText.c_str(), file, nullptr, FEncSignatureCheck::Bad},
        {"no key", nullptr, file, &signature, FEncSignatureCheck::NoKey},
        {"a key setting that is no key", "not a key", file, &signature, FEncSignatureCheck::NoKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FEncSettings::set(FEncSettings::UpdateSigningKey, c.keySetting);
        // gtest allows one stderr capture at a time, so the one opened here has to be closed
        // before the next pass; the text it collected is dropped.
        testing::internal::CaptureStderr();
        // The key query has to agree with the check: true for the rows that expect Valid or Bad,
        // false for both NoKey rows.
        EXPECT_EQ(c.expected != FEncSignatureCheck::NoKey, fEncHasUpdateSigningKey());
        EXPECT_EQ(c.expected, fEncCheckDetachedSignature(c.data.data(), static_cast<long>(c.data.size()),
                                                         c.signature ? c.signature->data() : nullptr,
                                                         c.signature ? static_cast<long>(c.signature->size()) : 0));
        testing::internal::GetCapturedStderr();
    }
    FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
}

}  // namespace
