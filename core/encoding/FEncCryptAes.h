#pragma once

// AES in the block format of the packager and the frame format of the
// session tunnel's streams.

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>

#include "FEncCodec.h"
#include "FTypeBinary.h"
#include "FTypeStream.h"
#include "FTypeThread.h"

namespace FSpace {

// One block per call: 4-byte little-endian plain length (not encrypted), then
// the data zero-filled to a multiple of 16 and encrypted. CBC mode starts every
// call's chain at the stored vector, so equal inputs give equal outputs.
// No state changes after construction: one instance may serve several threads
// that pass their own output buffers.
class FEncCryptAes : public FEncProvider {
public:
    // keyLength bytes of key (16, 24 or 32; not checked here); 16 bytes of
    // vector, or the default initialisation vector setting when iv is null.
    FEncCryptAes(bool cbc, const unsigned char* key, long keyLength, const unsigned char* iv);
    FEncCryptAes(const FEncCryptAes& other);
    FEncCryptAes& operator=(const FEncCryptAes& other);
    ~FEncCryptAes() override;

    // Replaces out with the block; 0, or 0x80000000 (out untouched) on a
    // cipher error such as a key of the wrong length.
    int encode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // Replaces out with the plaintext; 0x80000000 (out untouched) for input
    // shorter than 4 bytes, a negative or too large stored length, ciphertext
    // that is not whole blocks, or a cipher error.
    int decode(const void* data, long count, TFBinary<unsigned char>& out) override;

    // Size of the block that encode makes of count bytes.
    static long EncodedSize(long count) noexcept { return 4 + (count + 15) / 16 * 16; }
    // The block of encode for the headCount bytes at head (at most 16)
    // followed by the count bytes at data, written to out, which holds
    // EncodedSize(headCount + count) bytes and overlaps neither input.
    // With copy (count bytes, overlapping nothing else), the data is also
    // copied there on the way, each piece while it is still in cache.
    // 0, or 0x80000000 (out and copy undefined) on bad arguments or a cipher error.
    int encodeTo(const unsigned char* head, long headCount, const void* data, long count, unsigned char* out,
                 unsigned char* copy = nullptr);
    // As above, calling progress(done) whenever a further part of out is
    // final: its first done bytes, in steps of ProgressStep or less, the last
    // call with the whole block. progress runs while this encoder's kept
    // cipher is held (another caller meanwhile keys a cipher of its own).
    static constexpr long ProgressStep = 16L << 10;
    int encodeTo(const unsigned char* head, long headCount, const void* data, long count, unsigned char* out,
                 unsigned char* copy, const std::function<void(long)>& progress);

    // The keyed cipher of one direction, kept between calls.
    template <bool Encrypt>
    struct Keyed;

private:
    // Runs work with the kept cipher of that direction, or with one of its
    // own when another thread holds it; 0 or 0x80000000 on a cipher error.
    template <bool Encrypt, class Work>
    int withCipher(Work&& work);

    // Copies start without a keyed cipher of their own.
    template <bool Encrypt>
    struct Cache {
        Cache() noexcept;
        Cache(const Cache&) noexcept;
        Cache& operator=(const Cache&) noexcept;
        ~Cache();
        std::mutex lock;
        std::unique_ptr<Keyed<Encrypt>> cipher;  // lock
    };

    bool m_bCbc;
    TFBinary<unsigned char> m_binKey;
    TFBinary<unsigned char> m_binIv;  // empty when no usable vector was given or configured
    Cache<true> m_encoder;
    Cache<false> m_decoder;
};

using FEncByteStream = FStream<unsigned char, TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>>;

// Encrypts each write as one frame: 4-byte little-endian count, the data and
// zero fill to a multiple of 16, all encrypted. The ciphertext is read back
// with read(). Not locked: callers sharing a stream serialise their calls.
class FEncCryptAesEncStream : public FEncByteStream {
public:
    // With randomKey a fresh 32-byte key and 16-byte vector from the system's
    // random source; otherwise the key phrase and default vector settings.
    FEncCryptAesEncStream(bool cbc, bool randomKey);
    FEncCryptAesEncStream(bool cbc, const unsigned char* key, long keyLength, const unsigned char* iv);
    // Same mode, key and vector; nothing pending.
    FEncCryptAesEncStream(const FEncCryptAesEncStream& other);
    FEncCryptAesEncStream& operator=(const FEncCryptAesEncStream&) = delete;
    ~FEncCryptAesEncStream() override;

    TFBinary<unsigned char> Key() const;

    int read(unsigned char* buffer, long length, long& count) override;
    int write(const unsigned char* data, long length, long& count) override;
    FEncByteStream* clone() override;
    long long Size() override;
    bool BOS() override;
    bool EOS() override;
    long long Position() override;
    int moveBegin() override;
    int moveEnd() override;
    int moveTo(long long position) override;
    int move(long long offset) override;
    int State() const override;
    int close() override;

    using FEncByteStream::read;
    using FEncByteStream::write;

private:
    bool m_bCbc;
    TFBinary<unsigned char> m_binKey;
    TFBinary<unsigned char> m_binIv;
    TFBinary<unsigned char> m_binPending;  // encrypted frames not yet read
};

// Takes ciphertext in pieces of any size, reassembles the frames and serves
// the plaintext through read(). Not locked, as the encoding stream.
class FEncCryptAesDecStream : public FEncByteStream {
public:
    FEncCryptAesDecStream(bool cbc, const unsigned char* key, long keyLength, const unsigned char* iv);
    FEncCryptAesDecStream(const FEncCryptAesDecStream& other);
    FEncCryptAesDecStream& operator=(const FEncCryptAesDecStream&) = delete;
    ~FEncCryptAesDecStream() override;

    int read(unsigned char* buffer, long length, long& count) override;
    // Always 0; ciphertext a cipher error could not decrypt is dropped.
    int write(const unsigned char* data, long length, long& count) override;
    FEncByteStream* clone() override;
    long long Size() override;
    bool BOS() override;
    bool EOS() override;
    long long Position() override;
    int moveBegin() override;
    int moveEnd() override;
    int moveTo(long long position) override;
    int move(long long offset) override;
    int State() const override;
    int close() override;

    // Decrypts the whole blocks pending and sorts their bytes into frames:
    // 0, or 0x80000000 with less than one block pending or on a cipher error.
    int decode();
    // Part of a frame is held: less than a block, or a frame whose counted
    // bytes have not all come. False when the input ended on a frame's end.
    bool FramePending() const noexcept { return m_iRemainder > 0 || m_binPending.Size() > 0; }
    // The frames whose count has been read, and whether one of those counts
    // was negative (no encoding stream writes one).
    long FrameCount() const noexcept { return m_lFrames; }
    bool NegativeCount() const noexcept { return m_bNegativeCount; }

    using FEncByteStream::read;
    using FEncByteStream::write;

private:
    bool m_bCbc;
    TFBinary<unsigned char> m_binKey;
    TFBinary<unsigned char> m_binIv;
    TFBinary<unsigned char> m_binPending;  // ciphertext of less than one block
    int m_iRemainder = 0;                  // data bytes of the current frame still to come
    long m_lFrames = 0;
    bool m_bNegativeCount = false;
    TFBinary<unsigned char> m_binDecoded;  // plaintext not yet read
    // CBC: the chain of a frame that continues into the next run.
    unsigned char m_chain[16] = {};
};

}  // namespace FSpace
