// The packager's key exchange: the handshake with a fresh key pair, the
// peer's key reply and the cryptors made from it, and the packages that go
// to the transporter outside the send queue.
#include "FComPackager.h"

#include <cstring>
#include <exception>
#include <memory>

#include "FComPackagerParts.h"
#include "FEncCryptAes.h"
#include "FEncCryptRsa.h"
#include "FEncSettings.h"

namespace FSpace {

using namespace packager_parts;

// ---------------------------------------------------------------------------
// Key exchange

void FComPackager::send_handshake()
{
    KeyGenerator generator;
    {
        // A new handshake starts the numbering afresh. With m_iLastReceivedId at 0,
        // add_regular_package() accepts id 1 first and nothing else.
        Lock guard(*this);
        m_iNextPackageId = 0;
        m_iSendCursor = 0;
        m_iLastConfirmedId = 0;
        m_iLastReceivedId = 0;
        generator = m_keyGenerator;
    }
    // Generated on the transporter's thread, outside every lock: the one
    // expensive step of the exchange.
    FRef<FEncCryptRsa> pair;
    TFBinary<unsigned char> publicKey;
    try {
        pair = FRef<FEncCryptRsa>(generator ? generator() : new FEncCryptRsa(1024));
        if (pair) {
            publicKey = pair->PublicKey().serialize();
        }
    } catch (const std::exception& e) {
        // A generator that throws ends in the same refusal below as one that returns no pair or a
        // pair whose public key serialises to nothing.
        logLine("send_handshake(): no key pair:", FGStr<char>(e.what()));
        pair = nullptr;
    }
    if (!pair || publicKey.isEmpty()) {
        // Never offer a connection without a key: it would run unencrypted.
        {
            Lock guard(*this);
            // Drops a pair left by an earlier handshake, so that a late reply's key cannot be
            // decoded with it.
            m_keyPair = nullptr;
        }
        protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
        return;
    }
    FComPackage request;
    {
        // The pair has to be stored before the request goes out, because handle_key_reply()
        // decodes the answer with m_keyPair.
        Lock guard(*this);
        m_keyPair = pair;
        request.magic = m_dwMagic;
    }
    request.id = FComPackageHandshake;
    request.confirmId = 0;
    request.answerToId = 1;
    request.errorCode = 1;
    request.crc = 0;
    // The size before the data is taken: the order of a call's arguments is the compiler's.
    const long keyLength = publicKey.Size() > 0 ? publicKey.Size() : 0;
    request.setContent(publicKey.takeData(), keyLength);
    logLine("sending handshake package");
    send_special_package(request);
    {
        // Data ids begin after the handshake: the first is 1, the one a peer counting from 0
        // expects next.
        Lock guard(*this);
        m_iNextPackageId = 1;
        m_iSendCursor = 1;
    }
    // The flag is set only after the handshake was passed on, so a fast package that falls back to
    // the main transporter cannot overtake it.
    Lock guard(m_transporterLock);
    if (m_main) {
        logLine("Setting ready-flag to true", m_main->LogId());
        setReadyFlag(m_main.get(), true);
    } else {
        logLine("send_handshake: Can't set ready-flag to true, no transporter");
    }
}

// Builds both cryptors from m_binSessionKey, which must be set beforehand. On failure the two
// arguments are left as they were. handle_key_reply() calls this while it holds the same lock, so
// that lock must let its own thread enter again.
bool FComPackager::createCryptors(FRef<FEncProvider>& encryptor, FRef<FEncProvider>& decryptor)
{
    Lock guard(*this);
    unsigned char iv[16];
    if (m_bOwnIv) {
        std::memcpy(iv, m_iv, sizeof(iv));
    } else if (!FEncSettings::packagerIv(iv)) {
        logLine("createCryptors(): no usable initialisation vector, the setting",
                FEncSettings::name(FEncSettings::PackagerIv), "must be exactly 16 characters");
        return false;
    }
    encryptor = FRef<FEncProvider>(new FEncCryptAes(true, m_binSessionKey.Data(), m_binSessionKey.Size(), iv));
    decryptor = FRef<FEncProvider>(new FEncCryptAes(true, m_binSessionKey.Data(), m_binSessionKey.Size(), iv));
    return true;
}

// Decodes the session key, checks the signature, installs the cryptors and only then reports the
// connection. Each failure returns before the state changes, so the packager does not become
// connected on a rejected reply.
void FComPackager::handle_key_reply(const FRef<FComPackage>& package)
{
    FRef<FEncCryptRsa> keyPair;
    FRef<FEncProvider> verifier;
    {
        Lock guard(*this);
        m_guidPackage = package->guid;
        keyPair = m_keyPair;
        verifier = m_verifier;
    }
    const long contentLength = package->ContentLength();
    if (contentLength <= 0 || package->content == nullptr) {
        if (keyPair) {
            logLine("PackageId_Init: handshake reply without key");
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        // No key was offered: nothing to install.
    } else {
        // In this reply answerToId holds the length of the encrypted key. With 128 there and 256
        // bytes of content, the first 128 are decoded as the session key and the verifier is given
        // all 256.
        const long keyLength = package->answerToId;
        if (contentLength < keyLength) {
            logLine("PackageId_Init: handshake reply shorter than its key, key length", static_cast<int>(keyLength));
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        TFBinary<unsigned char> sessionKey;
        if (!keyPair || keyLength <= 0 || keyPair->decode(package->content, keyLength, sessionKey) != F_ENC_OK) {
            logLine("PackageId_Init: session key could not be decrypted");
            protocolFault(PROTOCOL_ERROR_DECRYPTION_FAILED);
            return;
        }
        // Checked before the key is installed: a rejected reply changes no cryptor.
        if (!verifier) {
            logLine("PackageId_Init: Signature Verifier not activated");
            protocolFault(PROTOCOL_ERROR_INVALID_SIGNATURE);
            return;
        }
        TFBinary<unsigned char> scratch;
        // Equal lengths mean that no bytes are left for a signature, so the reply is refused
        // without asking the verifier. The decoded output in scratch is not used; only the result
        // code counts.
        if (contentLength == keyLength || verifier->decode(package->content, contentLength, scratch) != F_ENC_OK) {
            logLine("PackageId_Init: Invalid Signature");
            protocolFault(PROTOCOL_ERROR_INVALID_SIGNATURE);
            return;
        }
        bool installed = false;
        {
            // The key goes in first because createCryptors() reads it. Both cryptors are replaced
            // under one lock, so no thread that takes it finds a new encryptor beside an old
            // decryptor.
            Lock guard(*this);
            m_binSessionKey = sessionKey;
            FRef<FEncProvider> encryptor;
            FRef<FEncProvider> decryptor;
            installed = createCryptors(encryptor, decryptor);
            if (installed) {
                m_encryptor = encryptor;
                m_decryptor = decryptor;
            }
        }
        if (!installed) {
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        logLine("PackageId_Init: Handshake OK");
    }
    bool connected = false;
    {
        // Only a connecting packager becomes connected, so a repeated reply does not raise
        // onPackagerConnected() again. The cryptors are already in place, which lets a sender that
        // sees STATE_CONNECTED rely on finding them.
        Lock guard(*this);
        if (m_iState == STATE_CONNECTING) {
            m_iState = STATE_CONNECTED;
            connected = true;
            // Data ids start at 1 even when no request of ours set them.
            if (m_iNextPackageId < 1) {
                m_iNextPackageId = 1;
                m_iSendCursor = 1;
            }
        }
    }
    // Called after the lock is released, so the handler does not run inside it.
    if (connected) {
        logLine("add_received_package(): handshake package received");
        onPackagerConnected(this);
    }
}

// Bypasses the send queue and hands the package to the main transporter. Returns 1 if that
// accepted it, and 0 if the package could not be serialised, there is no main transporter or its
// send failed.
int FComPackager::send_special_package(const FComPackage& package)
{
    TFBinary<unsigned char> bytes;
    if (!bytes.append(package)) {
        return 0;
    }
    Lock guard(m_transporterLock);
    return m_main ? (m_main->send(bytes) ? 1 : 0) : 0;
}

}  // namespace FSpace
