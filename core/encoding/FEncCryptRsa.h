#pragma once

// RSA for the key exchange: OAEP-SHA1 encryption and PKCS #1 v1.5 SHA-1
// signature checks, on Crypto++.

#include "FEncCodec.h"
#include "FTypeBinary.h"

namespace CryptoPP {
class Integer;
class RSAFunction;
class InvertibleRSAFunction;
}  // namespace CryptoPP

namespace FSpace {

class FEncCryptRsa : public FEncProvider {
public:
    // Modulus and exponent, each one DER INTEGER.
    class PublicKeyType {
    public:
        PublicKeyType();
        PublicKeyType(const PublicKeyType& other);
        PublicKeyType& operator=(const PublicKeyType& other);
        ~PublicKeyType();

        // The X.509 SubjectPublicKeyInfo (rsaEncryption) in DER: 160 bytes for
        // a generated key, 162 for exponent 65537. Throws CryptoPP::BERDecodeErr
        // when a member is empty or malformed.
        TFBinary<unsigned char> serialize() const;
        // Reads that form. Throws CryptoPP::BERDecodeErr, leaving the members
        // as they were, on malformed bytes, a modulus above 4096 bits or an
        // exponent above 32 bits.
        void deserialize(const unsigned char* data, long count);

        TFBinary<unsigned char> m_binN;
        TFBinary<unsigned char> m_binE;
    };

    // All eight numbers of a key pair, each one DER INTEGER; n and e first.
    class PrivateKeyType : public PublicKeyType {
    public:
        PrivateKeyType();
        PrivateKeyType(const PrivateKeyType& other);
        PrivateKeyType& operator=(const PrivateKeyType& other);
        ~PrivateKeyType();

        TFBinary<unsigned char> m_binD;
        TFBinary<unsigned char> m_binP;
        TFBinary<unsigned char> m_binQ;
        TFBinary<unsigned char> m_binDp;
        TFBinary<unsigned char> m_binDq;
        TFBinary<unsigned char> m_binU;
    };

    // Generates a pair of the given modulus size (exponent 17).
    explicit FEncCryptRsa(unsigned int modulusBits);
    // Encrypts for the holder of this public key; cannot decode.
    explicit FEncCryptRsa(const PublicKeyType& key);
    FEncCryptRsa(const FEncCryptRsa& other);
    FEncCryptRsa& operator=(const FEncCryptRsa& other);
    ~FEncCryptRsa() override;

    PublicKeyType PublicKey() const;

    // One OAEP-SHA1 block of the modulus length (128 bytes for 1024 bits)
    // replaces out. 0x80000000, out untouched, for more than k - 42 bytes or
    // any library error.
    int encode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // The message of one OAEP-SHA1 block replaces out. 0x80000000, out
    // untouched, when the block is not valid for this key or the provider
    // holds no private key.
    int decode(const void* data, long count, TFBinary<unsigned char>& out) override;

private:
    PrivateKeyType m_oKey;
};

// Verifies PKCS #1 v1.5 SHA-1 signatures under a fixed public key.
class FEncCryptRsaSigner : public FEncProvider {
public:
    explicit FEncCryptRsaSigner(const FEncCryptRsa::PublicKeyType& key);
    FEncCryptRsaSigner(const FEncCryptRsaSigner& other);
    FEncCryptRsaSigner& operator=(const FEncCryptRsaSigner& other);
    ~FEncCryptRsaSigner() override;

    // Signs with the private key; a signer holds none, so this returns 0x80000000.
    int encode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // Input: the message followed by its k-byte signature. 0 and an empty out
    // when it matches; 0x80000001 when it does not (input shorter than k
    // included); 0x80000000 on any other error, among them a key that cannot
    // be decoded. out is untouched on failure.
    int decode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // A detached PKCS #1 v1.5 signature over the message's SHA-256 (update
    // packages; SHA-1 is not collision-resistant enough for code), the
    // signature apart so a large message is not copied: 0 when it matches; 0x80000001 when it does not,
    // a signature of any other length than k included; 0x80000000 on any
    // other error, among them a key that cannot be decoded.
    int verifyDetached(const void* message, long count, const void* signature, long signatureCount);

private:
    FEncCryptRsa::PrivateKeyType m_oKey;
};

// Replaces the buffer's content with the DER INTEGER encoding of the number.
void encodeInteger(const CryptoPP::Integer& value, TFBinary<unsigned char>& out);
// Read the members into the Crypto++ key; throw CryptoPP::BERDecodeErr when
// one is empty or malformed.
void decodePublicKey(const FEncCryptRsa::PublicKeyType& key, CryptoPP::RSAFunction& out);
void decodePrivateKey(const FEncCryptRsa::PrivateKeyType& key, CryptoPP::InvertibleRSAFunction& out);

// The default signer key setting, decoded: 0 and the key, or 0x80000000 when
// the setting is empty, not hexadecimal, or not a public key in the byte form
// above. A signature check needs a key, so callers refuse to go on without one.
int fEncDefaultSignerKey(FEncCryptRsa::PublicKeyType& out);
// The same for the update-signing key setting.
int fEncUpdateSigningKey(FEncCryptRsa::PublicKeyType& out);

}  // namespace FSpace
