// RSA decoding and peers' public keys: OAEP decode, the signature verifier,
// PublicKeyType::deserialize, and encryption to whatever key was read.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "FEncCryptRsa.h"

using namespace FSpace;

namespace {
FEncCryptRsa& provider() {
    static FEncCryptRsa rsa(1024);
    return rsa;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long n = static_cast<long>(size);
    FEncCryptRsa& rsa = provider();
    TFBinary<unsigned char> out;
    rsa.decode(data, n, out);

    FEncCryptRsaSigner verifier(rsa.PublicKey());
    verifier.decode(data, n, out);

    FEncCryptRsa::PublicKeyType key;
    try {
        key.deserialize(data, n);
    } catch (const std::exception&) {
        return 0;
    }
    // A key that reads is used the way a peer's key is.
    const TFBinary<unsigned char> form = key.serialize();
    FEncCryptRsa peer(key);
    const unsigned char message[20] = {1, 2, 3};
    peer.encode(message, sizeof message, out);
    FEncCryptRsaSigner peerVerifier(key);
    peerVerifier.decode(data, n, out);
    (void)form;
    return 0;
}
