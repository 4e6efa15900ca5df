#pragma once

// The one check of a detached signature over what root installs or runs (an
// update, a downloaded installer package, the helpers' bundle): the
// update-signing key setting, an RSA signer over it, and the signature of the
// whole file (PKCS #1 v1.5 with SHA-256). It fails closed: without a usable
// key nothing verifies.

namespace FSpace {

enum class FEncSignatureCheck {
    Valid,
    // The update-signing key setting is empty or holds no usable public key.
    NoKey,
    // Missing, empty, cut or not made by that key over these bytes.
    Bad,
};

// Whether the update-signing key setting holds a usable key, for a caller
// that fetches a signature only when it could be checked.
bool fEncHasUpdateSigningKey();

// Checks signature (signatureCount bytes) over the count bytes of data.
FEncSignatureCheck fEncCheckDetachedSignature(const void* data, long count, const void* signature,
                                              long signatureCount);

}  // namespace FSpace
