/*
 * Resolves the configured update-signing key afresh on each call and lets a temporary RSA signer
 * judge the signature against it.
 */
#include "FEncDetachedSignature.h"

#include "FEncCryptRsa.h"

namespace FSpace {

bool fEncHasUpdateSigningKey()
{
    FEncCryptRsa::PublicKeyType key;
    return fEncUpdateSigningKey(key) == F_ENC_OK;
}

FEncSignatureCheck fEncCheckDetachedSignature(const void* data, long count, const void* signature,
                                              long signatureCount)
{
    FEncCryptRsa::PublicKeyType key;
    // Tested before the signature, so without a usable key even a missing signature yields NoKey
    // rather than Bad.
    if (fEncUpdateSigningKey(key) != F_ENC_OK) {
        return FEncSignatureCheck::NoKey;
    }
    if (signature == nullptr || signatureCount <= 0) {
        return FEncSignatureCheck::Bad;
    }
    FEncCryptRsaSigner signer(key);
    return signer.verifyDetached(data, count, signature, signatureCount) == F_ENC_OK ? FEncSignatureCheck::Valid
                                                                                      : FEncSignatureCheck::Bad;
}

}  // namespace FSpace
