#pragma once

// What the files of the loopback server's link layer share: the wire's
// little-endian words, its checksum, and the server's cryptography on
// Crypto++ (its random source, the signing keys, the AES of the link).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/crc.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "LoopbackSessionServer.h"

namespace FSpace::Server {

namespace ServerParts {

inline void put32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint32_t get32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

inline uint32_t crc32Of(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    CryptoPP::CRC32 crc;
    crc.Update(data, size);
    uint8_t digest[4];
    crc.Final(digest);
    // Crypto++ gives the register's bytes low first.
    return get32(digest);
}

inline std::string idText(int32_t id) { return std::to_string(id); }

inline int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes of the block form of a payload of this size.
inline size_t encryptedSize(size_t payloadSize) { return 4 + (payloadSize + 4 + 15) / 16 * 16; }

// The block form of the link's AES with a cipher already keyed (its chain
// starts again from iv for every block run), written to out, which holds
// encryptedSize(size) bytes.
inline void encryptBlocksInto(CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption& cipher, uint32_t prefix,
                              const uint8_t* payload, size_t size, uint8_t* out)
{
    const size_t plainLength = size + 4;
    const size_t padded = (plainLength + 15) / 16 * 16;
    put32(out, static_cast<uint32_t>(plainLength));
    // Encrypted in place, after the length.
    uint8_t* plain = out + 4;
    std::memcpy(plain, &prefix, 4);
    if (size > 0) {
        std::memcpy(plain + 4, payload, size);
    }
    std::memset(plain + plainLength, 0, padded - plainLength);
    cipher.ProcessData(plain, plain, padded);
}

inline Bytes encryptBlocks(CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption& cipher, uint32_t prefix,
                           const Bytes& payload)
{
    Bytes out(encryptedSize(payload.size()));
    encryptBlocksInto(cipher, prefix, payload.data(), payload.size(), out.data());
    return out;
}

}  // namespace ServerParts

// A link's encryption keyed once for its session key: the key schedule is
// most of the work of encrypting a short package, and a large meeting sends
// many. Used under the server's lock.
class LoopbackSessionServer::LinkCipher {
public:
    Bytes encrypt(const Bytes& key, const Bytes& iv, uint32_t prefix, const Bytes& payload)
    {
        Bytes out(ServerParts::encryptedSize(payload.size()));
        if (!encryptInto(key, iv, prefix, payload, out.data())) {
            return Bytes();
        }
        return out;
    }

    // Into out, which holds encryptedSize(payload.size()) bytes; false when
    // the key does not fit the cipher.
    bool encryptInto(const Bytes& key, const Bytes& iv, uint32_t prefix, const Bytes& payload, uint8_t* out)
    {
        try {
            if (!m_keyed || !same(m_key, m_keySize, key) || !same(m_iv, m_ivSize, iv)) {
                m_keyed = false;
                m_cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
                // Kept only when they fit: a longer key is keyed anew each time.
                if (key.size() <= sizeof m_key && iv.size() <= sizeof m_iv) {
                    std::copy(key.begin(), key.end(), m_key);
                    std::copy(iv.begin(), iv.end(), m_iv);
                    m_keySize = key.size();
                    m_ivSize = iv.size();
                    m_keyed = true;
                }
            } else {
                m_cipher.Resynchronize(m_iv, static_cast<int>(m_ivSize));
            }
            ServerParts::encryptBlocksInto(m_cipher, prefix, payload.data(), payload.size(), out);
            return true;
        } catch (const CryptoPP::Exception&) {
            m_keyed = false;
            return false;
        }
    }

private:
    static bool same(const uint8_t* kept, size_t size, const Bytes& given)
    {
        return size == given.size() && std::equal(given.begin(), given.end(), kept);
    }

    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption m_cipher;
    // Beside the cipher rather than on the heap: a fan-out to a large
    // meeting checks them for every member.
    uint8_t m_key[32] = {};
    uint8_t m_iv[16] = {};
    size_t m_keySize = 0;
    size_t m_ivSize = 0;
    bool m_keyed = false;
};

// One writer thread and the connections it serves: those handed to it wait
// in ready; those waiting for room in the socket in its epoll.
struct LoopbackSessionServer::Writer {
    FUniqueFd epollFd;
    FUniqueFd wakeFd;
    FMutex lock;  // after pendingMutex
    Connections ready GUARDED_BY(lock);
    bool stop GUARDED_BY(lock) = false;
    std::thread thread;
    // The writer's own: connections armed in its epoll, by address.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> waiting;
};

// One reader thread and the connections it watches.
struct LoopbackSessionServer::Reader {
    FUniqueFd epollFd;
    FUniqueFd wakeFd;
    FMutex lock;
    Connections added GUARDED_BY(lock);  // accepted, not yet watched
    bool stop GUARDED_BY(lock) = false;
    std::thread thread;
    // The reader's own: every connection it watches, by address.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
    // Those still owing a key exchange, oldest first (their openedAt tells a
    // later connection at a reused address apart): only the front can be late.
    std::deque<std::pair<Connection*, int64_t>> unkeyed;
};

class LoopbackSessionServer::Crypto {
public:
    Crypto() { signer.GenerateRandomWithKeySize(rng, 1024); }

    Bytes random(size_t count)
    {
        FLockGuard<FMutex> guard(mutex);
        Bytes out(count);
        rng.GenerateBlock(out.data(), out.size());
        return out;
    }

    // Drawn from a stock made in one go: a notice to every member of a large
    // meeting takes one for each.
    uint32_t random32()
    {
        FLockGuard<FMutex> guard(mutex);
        if (stockUsed + 4 > sizeof stock) {
            rng.GenerateBlock(stock, sizeof stock);
            stockUsed = 0;
        }
        const uint32_t value = ServerParts::get32(stock + stockUsed);
        stockUsed += 4;
        return value;
    }

    Bytes signerPublic()
    {
        FLockGuard<FMutex> guard(mutex);
        CryptoPP::RSA::PublicKey key(signer);
        CryptoPP::ByteQueue queue;
        key.DEREncode(queue);
        Bytes out(static_cast<size_t>(queue.CurrentSize()));
        queue.Get(out.data(), out.size());
        return out;
    }

    // Takes the other's signing key.
    void signLike(Crypto& other)
    {
        CryptoPP::RSA::PrivateKey key;
        {
            FLockGuard<FMutex> guard(other.mutex);
            key = other.signer;
        }
        FLockGuard<FMutex> guard(mutex);
        signer = key;
    }

    Bytes sign(const Bytes& message, bool wrongKey)
    {
        FLockGuard<FMutex> guard(mutex);
        if (wrongKey && !hasOther) {
            other.GenerateRandomWithKeySize(rng, 1024);
            hasOther = true;
        }
        const CryptoPP::RSA::PrivateKey* key = &signer;
        if (wrongKey) {
            key = &other;
        }
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signing(*key);
        Bytes signature(signing.MaxSignatureLength());
        signature.resize(signing.SignMessage(rng, message.data(), message.size(), signature.data()));
        return signature;
    }

    // OAEP-SHA1 under the client's key; empty when the key does not load.
    Bytes wrap(const Bytes& clientKey, const Bytes& sessionKey, std::string& why)
    {
        FLockGuard<FMutex> guard(mutex);
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(clientKey.data(), clientKey.size(), true);
            key.BERDecode(source);
            CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
            Bytes out(encryptor.CiphertextLength(sessionKey.size()));
            encryptor.Encrypt(rng, sessionKey.data(), sessionKey.size(), out.data());
            return out;
        } catch (const CryptoPP::Exception& e) {
            why = e.what();
            return Bytes();
        }
    }

    static bool readPublicKey(const uint8_t* data, size_t size, unsigned& bits, std::string& why)
    {
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(data, size, true);
            key.BERDecode(source);
            bits = key.GetModulus().BitCount();
            return true;
        } catch (const CryptoPP::Exception& e) {
            why = e.what();
            return false;
        }
    }

private:
    FMutex mutex;
    CryptoPP::AutoSeededRandomPool rng GUARDED_BY(mutex);
    uint8_t stock[1024] GUARDED_BY(mutex) = {};
    size_t stockUsed GUARDED_BY(mutex) = sizeof stock;  // drawn from stock: none yet
    CryptoPP::RSA::PrivateKey signer GUARDED_BY(mutex);
    CryptoPP::RSA::PrivateKey other GUARDED_BY(mutex);
    bool hasOther GUARDED_BY(mutex) = false;
};

}  // namespace FSpace::Server
