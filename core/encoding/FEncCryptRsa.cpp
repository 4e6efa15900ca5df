/*
 * Encrypts, decrypts, signs and verifies with RSA through Crypto++. Keys are held as separately
 * DER-encoded integers, and each operation rebuilds a library key object from them, so no cipher
 * state is kept between calls. Requests pass through runChecked, which checks the message
 * arguments and turns library exceptions into result codes; the body then decodes the key, runs
 * the library and replaces the output last. Key constructors, serialize and deserialize have no
 * such wrapper and let exceptions reach their caller. Public keys can also come from hexadecimal
 * settings, which are reported when they cannot be used.
 */
#include "FEncCryptRsa.h"

#include <exception>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>

#include "FEncSettings.h"

namespace FSpace {

namespace {

// Peers hand us their keys: a modulus above this would make every operation
// slow for nothing, an exponent above 32 bits makes encode run for hours.
constexpr unsigned int kMaxModulusBits = 4096;
constexpr unsigned int kMaxExponentBits = 32;

// Throws on an empty member instead of yielding zero. This is how an operation that needs private
// members fails when the object was built from a public key: runChecked turns the exception into
// F_ENC_FAILED.
CryptoPP::Integer decodeMember(const TFBinary<unsigned char>& member) {
    if (member.Size() <= 0 || member.Data() == nullptr)
        throw CryptoPP::BERDecodeErr();
    CryptoPP::Integer value;
    value.BERDecode(member.Data(), static_cast<size_t>(member.Size()));
    return value;
}

TFBinary<unsigned char> toBinary(const std::string& bytes) {
    TFBinary<unsigned char> out;
    out.assign(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    return out;
}

// The new content is built completely before the swap, so out keeps its old bytes if the copy
// throws.
void replaceWith(TFBinary<unsigned char>& out, const std::string& bytes) {
    TFBinary<unsigned char> fresh = toBinary(bytes);
    out.swap(fresh);
}

const CryptoPP::byte* bytesOf(const void* data) { return static_cast<const CryptoPP::byte*>(data); }

// Gives 0 to 15, or -1 for any other character: 'b' and 'B' both give 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Crypto++ publishes its scheme singletons with relaxed loads and fences,
// which ThreadSanitizer cannot follow. Building them once under a static
// initializer gives every later use a visible happens-before.
void primeSchemeSingletons() {
    // A function-local static is initialised once, and other threads arriving meanwhile wait until
    // it is done. Later calls only pass the check.
    static const bool primed = [] {
        try {
            CryptoPP::RSAFunction key;
            // A stand-alone odd number of 1024 bits, not a product of known primes. The results
            // are thrown away, so the key needs just a size and form the library will compute
            // with.
            key.Initialize(CryptoPP::Integer::Power2(1023) + 1, 17);
            CryptoPP::AutoSeededRandomPool pool(false, 32);
            CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
            std::string sink;
            const CryptoPP::byte one[1] = {1};
            CryptoPP::ArraySource(one, 1, true,
                                  new CryptoPP::PK_EncryptorFilter(pool, encryptor, new CryptoPP::StringSink(sink)));
            CryptoPP::RSASSA_PKCS1v15_SHA_Verifier verifier(key);
            // One message byte followed by a signature of 128 bytes for the 1024-bit modulus. It
            // does not verify, and without THROW_EXCEPTION the filter merely records that.
            std::string input(1 + verifier.SignatureLength(), '\1');
            CryptoPP::StringSource(input, true,
                                   new CryptoPP::SignatureVerificationFilter(
                                       verifier, nullptr, CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_END));
        } catch (const std::exception&) {
        }
        // Reached after a caught exception too. If the exception left the initializer, the static
        // would stay uninitialised and the next call would run all of this again.
        return true;
    }();
    (void)primed;
}

// What every encode and decode shares: the argument check and turning any
// library error into F_ENC_FAILED. `body(bytes, size)` gives the result code.
template <class Body>
int runChecked(const void* data, long count, Body body) {
    primeSchemeSingletons();
    // Null data with a count of 0 is accepted and reaches the body as an empty message.
    if (count < 0 || (count > 0 && data == nullptr))
        return F_ENC_FAILED;
    try {
        return body(bytesOf(data), static_cast<size_t>(count));
    } catch (const std::exception&) {
        return F_ENC_FAILED;
    }
}

}  // namespace

// --- free functions ---------------------------------------------------------

void encodeInteger(const CryptoPP::Integer& value, TFBinary<unsigned char>& out) {
    // Counterpart of decodeMember. DER integers are signed, so a value whose top bit is set gets a
    // leading zero byte: 17 becomes 02 01 11, and 128 becomes 02 02 00 80.
    std::string der;
    CryptoPP::StringSink sink(der);
    value.DEREncode(sink);
    replaceWith(out, der);
}

void decodePublicKey(const FEncCryptRsa::PublicKeyType& key, CryptoPP::RSAFunction& out) {
    const CryptoPP::Integer n = decodeMember(key.m_binN);
    const CryptoPP::Integer e = decodeMember(key.m_binE);
    out.Initialize(n, e);
}

// All eight members must be present, as one empty member throws. The values are passed on as
// stored, and Initialize depends on this argument order.
void decodePrivateKey(const FEncCryptRsa::PrivateKeyType& key, CryptoPP::InvertibleRSAFunction& out) {
    const CryptoPP::Integer n = decodeMember(key.m_binN);
    const CryptoPP::Integer e = decodeMember(key.m_binE);
    const CryptoPP::Integer d = decodeMember(key.m_binD);
    const CryptoPP::Integer p = decodeMember(key.m_binP);
    const CryptoPP::Integer q = decodeMember(key.m_binQ);
    const CryptoPP::Integer dp = decodeMember(key.m_binDp);
    const CryptoPP::Integer dq = decodeMember(key.m_binDq);
    const CryptoPP::Integer u = decodeMember(key.m_binU);
    out.Initialize(n, e, d, p, q, dp, dq, u);
}

namespace {

// A key setting holding a DER public key as hexadecimal text, decoded.
int decodeKeySetting(FEncSettings::Id id, const std::string& text, FEncCryptRsa::PublicKeyType& out) {
    if (text.empty()) {
        FEncSettings::reportUnusable(id, "is not set");
        return F_ENC_FAILED;
    }
    std::string der;
    // Text of odd length skips the loop and is reported as not hexadecimal.
    bool hex = text.size() % 2 == 0;
    for (size_t i = 0; hex && i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        hex = hi >= 0 && lo >= 0;
        // A bad pair still appends a byte here, but hex is then false, which ends the loop and
        // discards der. For a good pair such as "3a" the byte is 3 * 16 + 10 = 58.
        der.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (!hex) {
        FEncSettings::reportUnusable(id, "is not hexadecimal text");
        return F_ENC_FAILED;
    }
    try {
        // deserialize also throws for keys above the size limits, so those get the same report as
        // malformed ones. In either case out keeps its earlier key.
        out.deserialize(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    } catch (const std::exception&) {
        FEncSettings::reportUnusable(id, "is not an RSA public key");
        return F_ENC_FAILED;
    }
    return F_ENC_OK;
}

}  // namespace

int fEncDefaultSignerKey(FEncCryptRsa::PublicKeyType& out) {
    return decodeKeySetting(FEncSettings::SignerKey, FEncSettings::signerKeyText(), out);
}

int fEncUpdateSigningKey(FEncCryptRsa::PublicKeyType& out) {
    return decodeKeySetting(FEncSettings::UpdateSigningKey, FEncSettings::updateSigningKeyText(), out);
}

// --- key records ------------------------------------------------------------

FEncCryptRsa::PublicKeyType::PublicKeyType() = default;
FEncCryptRsa::PublicKeyType::PublicKeyType(const PublicKeyType& other) = default;
FEncCryptRsa::PublicKeyType& FEncCryptRsa::PublicKeyType::operator=(const PublicKeyType& other) = default;
FEncCryptRsa::PublicKeyType::~PublicKeyType() = default;

// Joins both members into one DER public key, the form deserialize reads. Throws if either member
// is empty or malformed.
TFBinary<unsigned char> FEncCryptRsa::PublicKeyType::serialize() const {
    CryptoPP::RSAFunction key;
    decodePublicKey(*this, key);
    std::string der;
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
    return toBinary(der);
}

void FEncCryptRsa::PublicKeyType::deserialize(const unsigned char* data, long count) {
    if (data == nullptr || count <= 0)
        throw CryptoPP::BERDecodeErr();
    CryptoPP::ArraySource source(data, static_cast<size_t>(count), true);
    CryptoPP::RSAFunction key;
    key.BERDecode(source);
    // The limits are inclusive: a modulus of 4096 bits passes and one of 4097 is refused. The
    // common exponent 65537 has 17 bits.
    if (key.GetModulus().BitCount() > kMaxModulusBits || key.GetPublicExponent().BitCount() > kMaxExponentBits)
        throw CryptoPP::BERDecodeErr();
    TFBinary<unsigned char> n;
    TFBinary<unsigned char> e;
    // Both numbers are encoded into temporaries first, so an exception up to this point leaves the
    // old key whole rather than mixing a new modulus with an old exponent.
    encodeInteger(key.GetModulus(), n);
    encodeInteger(key.GetPublicExponent(), e);
    m_binN.swap(n);
    m_binE.swap(e);
}

FEncCryptRsa::PrivateKeyType::PrivateKeyType() = default;
FEncCryptRsa::PrivateKeyType::PrivateKeyType(const PrivateKeyType& other) = default;
FEncCryptRsa::PrivateKeyType& FEncCryptRsa::PrivateKeyType::operator=(const PrivateKeyType& other) = default;
FEncCryptRsa::PrivateKeyType::~PrivateKeyType() = default;

// --- FEncCryptRsa -----------------------------------------------------------

FEncCryptRsa::FEncCryptRsa(unsigned int modulusBits) {
    CryptoPP::AutoSeededRandomPool pool(false, 32);
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(pool, modulusBits);
    encodeInteger(key.GetModulus(), m_oKey.m_binN);
    encodeInteger(key.GetPublicExponent(), m_oKey.m_binE);
    encodeInteger(key.GetPrivateExponent(), m_oKey.m_binD);
    encodeInteger(key.GetPrime1(), m_oKey.m_binP);
    encodeInteger(key.GetPrime2(), m_oKey.m_binQ);
    encodeInteger(key.GetModPrime1PrivateExponent(), m_oKey.m_binDp);
    encodeInteger(key.GetModPrime2PrivateExponent(), m_oKey.m_binDq);
    // The last three members speed up private operations by working modulo each prime. With p =
    // 61, q = 53 and d = 2753 they are 2753 mod 60 = 53, 2753 mod 52 = 49, and 38, since 53 * 38 =
    // 2014 leaves 1 modulo 61.
    encodeInteger(key.GetMultiplicativeInverseOfPrime2ModPrime1(), m_oKey.m_binU);
}

// Enough for encode. decode needs the private members too, which are not filled here.
FEncCryptRsa::FEncCryptRsa(const PublicKeyType& key) {
    m_oKey.m_binN = key.m_binN;
    m_oKey.m_binE = key.m_binE;
}

FEncCryptRsa::FEncCryptRsa(const FEncCryptRsa& other) : FEncProvider(other), m_oKey(other.m_oKey) {}

FEncCryptRsa& FEncCryptRsa::operator=(const FEncCryptRsa& other) {
    if (this != &other)
        m_oKey = other.m_oKey;
    return *this;
}

FEncCryptRsa::~FEncCryptRsa() = default;

// Copies just the modulus and exponent, so the result carries no private member.
FEncCryptRsa::PublicKeyType FEncCryptRsa::PublicKey() const {
    PublicKeyType key;
    key.m_binN = m_oKey.m_binN;
    key.m_binE = m_oKey.m_binE;
    return key;
}

// OAEP with SHA-1 takes 42 bytes of the modulus length, so a 1024-bit key encrypts at most 128 -
// 42 = 86 bytes; longer input throws and gives F_ENC_FAILED. The padding is random, so equal
// inputs give different outputs.
int FEncCryptRsa::encode(const void* data, long count, TFBinary<unsigned char>& out) {
    return runChecked(data, count, [&](const CryptoPP::byte* bytes, size_t size) {
        CryptoPP::RSAFunction key;
        decodePublicKey(m_oKey, key);
        CryptoPP::AutoSeededRandomPool pool(false, 32);
        CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
        std::string cipher;
        // The source owns the filter and the filter owns the sink, so nothing is deleted here.
        // Passing true pumps all input and signals its end, which is what triggers the encryption;
        // cipher is complete after this statement.
        CryptoPP::ArraySource(bytes, size, true,
                              new CryptoPP::PK_EncryptorFilter(pool, encryptor, new CryptoPP::StringSink(cipher)));
        replaceWith(out, cipher);
        return F_ENC_OK;
    });
}

// Expects one ciphertext as long as the modulus. A wrong length or padding that does not check out
// throws, giving F_ENC_FAILED with out untouched.
int FEncCryptRsa::decode(const void* data, long count, TFBinary<unsigned char>& out) {
    return runChecked(data, count, [&](const CryptoPP::byte* bytes, size_t size) {
        CryptoPP::InvertibleRSAFunction key;
        decodePrivateKey(m_oKey, key);
        CryptoPP::AutoSeededRandomPool pool(false, 32);
        CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
        std::string plain;
        CryptoPP::ArraySource(bytes, size, true,
                              new CryptoPP::PK_DecryptorFilter(pool, decryptor, new CryptoPP::StringSink(plain)));
        replaceWith(out, plain);
        return F_ENC_OK;
    });
}

// --- FEncCryptRsaSigner -----------------------------------------------------

FEncCryptRsaSigner::FEncCryptRsaSigner(const FEncCryptRsa::PublicKeyType& key) {
    m_oKey.m_binN = key.m_binN;
    m_oKey.m_binE = key.m_binE;
}

FEncCryptRsaSigner::FEncCryptRsaSigner(const FEncCryptRsaSigner& other) : FEncProvider(other), m_oKey(other.m_oKey) {}

FEncCryptRsaSigner& FEncCryptRsaSigner::operator=(const FEncCryptRsaSigner& other) {
    if (this != &other)
        m_oKey = other.m_oKey;
    return *this;
}

FEncCryptRsaSigner::~FEncCryptRsaSigner() = default;

// Needs the private members. Writes the signature alone: the final false keeps the message out of
// the result, so a caller must append the signature to the message before handing both to decode.
int FEncCryptRsaSigner::encode(const void* data, long count, TFBinary<unsigned char>& out) {
    return runChecked(data, count, [&](const CryptoPP::byte* bytes, size_t size) {
        CryptoPP::InvertibleRSAFunction key;
        decodePrivateKey(m_oKey, key);
        CryptoPP::AutoSeededRandomPool pool(false, 32);
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signer(key);
        std::string signature;
        CryptoPP::ArraySource(bytes, size, true,
                              new CryptoPP::SignerFilter(pool, signer, new CryptoPP::StringSink(signature), false));
        replaceWith(out, signature);
        return F_ENC_OK;
    });
}

int FEncCryptRsaSigner::decode(const void* data, long count, TFBinary<unsigned char>& out) {
    return runChecked(data, count, [&](const CryptoPP::byte* bytes, size_t size) {
        CryptoPP::RSAFunction key;
        decodePublicKey(m_oKey, key);
        CryptoPP::RSASSA_PKCS1v15_SHA_Verifier verifier(key);
        // The signature is the tail of the input and as long as the modulus, 256 bytes for 2048
        // bits. Input of exactly that length counts as a signature over an empty message.
        if (size < verifier.SignatureLength())
            return F_ENC_BAD_SIGNATURE;
        try {
            CryptoPP::ArraySource(bytes, size, true,
                                  new CryptoPP::SignatureVerificationFilter(
                                      verifier, nullptr,
                                      CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_END |
                                          CryptoPP::SignatureVerificationFilter::THROW_EXCEPTION));
        } catch (const CryptoPP::SignatureVerificationFilter::SignatureVerificationFailed&) {
            // Caught here, before runChecked sees it, so that a mismatch stays distinct from
            // F_ENC_FAILED, which stands for bad arguments or an unusable key.
            return F_ENC_BAD_SIGNATURE;
        }
        // Success is told by the result code alone; the verified message is not returned, and out
        // ends up empty.
        out.clear();
        return F_ENC_OK;
    });
}

int FEncCryptRsaSigner::verifyDetached(const void* message, long count, const void* signature, long signatureCount) {
    // runChecked sees only the message, so the signature's pointer and count are checked
    // separately.
    if (signatureCount < 0 || (signatureCount > 0 && signature == nullptr))
        return F_ENC_FAILED;
    return runChecked(message, count, [&](const CryptoPP::byte* bytes, size_t size) {
        CryptoPP::RSAFunction key;
        decodePublicKey(m_oKey, key);
        // Hashes with SHA-256, while encode and decode use SHA-1, so a signature made by encode
        // does not verify here.
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(key);
        // The length must match exactly, unlike in decode, where the signature follows the
        // message. An empty signature therefore gives F_ENC_BAD_SIGNATURE.
        if (static_cast<size_t>(signatureCount) != verifier.SignatureLength())
            return F_ENC_BAD_SIGNATURE;
        const bool valid = verifier.VerifyMessage(bytes, size, bytesOf(signature), static_cast<size_t>(signatureCount));
        return valid ? F_ENC_OK : F_ENC_BAD_SIGNATURE;
    });
}

}  // namespace FSpace
