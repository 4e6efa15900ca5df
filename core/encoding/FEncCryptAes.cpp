/*
 * Encrypts and decrypts bytes with AES in CBC or ECB mode through Crypto++, in one call or as a
 * pair of streams. The one-call form writes the plaintext length in clear and then the zero-filled
 * ciphertext; the streams encrypt the length inside each frame's first block, so the two formats
 * cannot be mixed. One-call work goes through withCipher, which keeps one keyed cipher per
 * direction and restarts its chain on every call. The streams key a cipher per write or decoding
 * run and hold their output until it is read. Exceptions raised during cipher work come back as
 * F_ENC_FAILED.
 */
#include "FEncCryptAes.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include "FEncSettings.h"

namespace FSpace {

namespace {

// The AES block size in bytes, which is the same for every key length; it is also the size of the
// CBC vector.
constexpr long kBlock = 16;

// Stores the low 32 bits, lowest byte first on any machine: 300 becomes 2C 01 00 00. A negative
// length keeps its two's complement bits, so getLe32 returns it as negative.
void putLe32(unsigned char* p, long value) {
    const auto v = static_cast<uint32_t>(static_cast<uint64_t>(value));
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

int32_t getLe32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift, as a byte of 128 or more shifted by 24
    // would not fit a signed int.
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// The vector the constructors keep: the caller's 16 bytes, else the default
// setting; left empty when neither exists, so that CBC refuses to run. ECB
// uses no vector, so it neither reads nor reports the setting.
void takeIv(TFBinary<unsigned char>& target, bool cbc, const unsigned char* iv) {
    if (iv != nullptr) {
        // Reads exactly 16 bytes, so the caller's array must hold that many.
        target.assign(iv, kBlock);
        return;
    }
    if (!cbc) {
        target.clear();
        return;
    }
    unsigned char fallback[16];
    if (FEncSettings::aesDefaultIv(fallback))
        target.assign(fallback, kBlock);
    else
        target.clear();
}

// The length is not judged here. A missing key or a length AES does not accept shows up later,
// when Keyed is constructed and throws.
void takeKey(TFBinary<unsigned char>& target, const unsigned char* key, long length) {
    if (key != nullptr && length > 0)
        target.assign(key, length);
    else
        target.clear();
}

// memcpy for a copy that nobody reads soon (the packager's kept content):
// streaming stores leave the cache to the cipher and skip reading the
// destination in first. Ordered before the caller's next lock release.
void copyAside(unsigned char* out, const unsigned char* in, long count) {
#if defined(__SSE2__)
    long done = 0;
    // Bytes up to the next 16-byte boundary of out, because the streaming store needs an aligned
    // destination: an address ending in 5 gives 11, an aligned one gives 0. The input may stay
    // unaligned, hence the loadu calls.
    const long head = static_cast<long>((16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15);
    if (count >= head + 64) {
        std::memcpy(out, in, static_cast<size_t>(head));
        done = head;
        for (; done + 64 <= count; done += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done + 48), d);
        }
        // Streaming stores are weakly ordered; without the fence another thread could see a later
        // lock release before these bytes.
        _mm_sfence();
    }
    // Copies what is left, or everything if the streaming part was skipped. With count 100 and
    // head 11, one round of 64 brings done to 75 and 25 bytes remain.
    std::memcpy(out + done, in + done, static_cast<size_t>(count - done));
#else
    std::memcpy(out, in, static_cast<size_t>(count));
#endif
}

// Moves the first count bytes of a buffer out to the caller.
void readFront(TFBinary<unsigned char>& source, unsigned char* buffer, long length, long& count) {
    // A null buffer, a length of zero or less, or an empty source gives a count of 0 and not an
    // error.
    const long n = (buffer == nullptr || length <= 0) ? 0 : (length < source.Size() ? length : source.Size());
    count = n;
    if (n <= 0)
        return;
    std::memcpy(buffer, source.Data(), static_cast<size_t>(n));
    // What is left moves to the front, so the next read starts at offset 0: of 40 bytes, a read of
    // 16 leaves 24. This relies on assign accepting a range that lies inside the buffer itself.
    if (n == source.Size())
        source.clear();
    else
        source.assign(source.Data() + n, source.Size() - n);
}

// Appends a block to a buffer, taking the block over when the buffer is empty.
void appendOwned(TFBinary<unsigned char>& target, TFBinary<unsigned char>& block, long count) {
    if (count <= 0)
        return;
    // count may be smaller than the block, as after decoding, where the packed plaintext is
    // shorter than the work area; only count bytes become content.
    if (target.Size() == 0)
        target.setData(block.takeData(), count, true);
    else
        target.append(block.Data(), count);
}

}  // namespace

// A keyed cipher of one direction. Construction throws on a bad key or a
// missing vector; the CBC chain carries over from one process call to the next.
template <bool Encrypt>
struct FEncCryptAes::Keyed {
    Keyed(bool cbc, const TFBinary<unsigned char>& key, const TFBinary<unsigned char>& iv) : m_bCbc(cbc) {
        const auto* k = key.Data();
        const auto kn = static_cast<size_t>(key.Size());
        if (cbc) {
            // Checked before the vector's pointer is passed on, since Crypto++ is told to read 16
            // bytes from it.
            if (iv.Size() != kBlock)
                throw CryptoPP::InvalidArgument("no initialisation vector");
            m_cbc.emplace();
            m_cbc->SetKeyWithIV(k, kn, iv.Data(), kBlock);
        } else {
            m_ecb.emplace();
            m_ecb->SetKey(k, kn);
        }
    }

    // CBC only: the chain continues from these 16 bytes.
    void resync(const unsigned char* chain) {
        // ECB has no chain and its vector may be empty, so the pointer is left untouched and
        // callers need not check the mode.
        if (m_bCbc)
            m_cbc->Resynchronize(chain, kBlock);
    }

    // Whole blocks from in to out, which are the same or do not overlap.
    void process(unsigned char* out, const unsigned char* in, long count) {
        if (count <= 0)
            return;
        if (m_bCbc)
            m_cbc->ProcessData(out, in, static_cast<size_t>(count));
        else
            m_ecb->ProcessData(out, in, static_cast<size_t>(count));
    }
    // As above, with the input also copied to copy (overlapping neither), a
    // piece at a time so that each piece is encrypted while still in cache.
    void process(unsigned char* out, const unsigned char* in, long count, unsigned char* copy) {
        if (copy == nullptr) {
            process(out, in, count);
            return;
        }
        // A multiple of 16, so every piece but the last is whole blocks and the last one is too if
        // count is: 40000 bytes go as 16384, 16384 and 7232.
        constexpr long kPiece = 16L << 10;
        for (long done = 0; done < count; done += kPiece) {
            const long n = count - done < kPiece ? count - done : kPiece;
            // The copy has to come first: when out and in are the same, process overwrites the
            // plaintext.
            copyAside(copy + done, in + done, n);
            process(out + done, in + done, n);
        }
    }
    void process(unsigned char* p, long count) { process(p, p, count); }

private:
    using Cbc = std::conditional_t<Encrypt, CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption,
                                   CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>;
    using Ecb = std::conditional_t<Encrypt, CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption,
                                   CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption>;
    bool m_bCbc;
    // Only the member that m_bCbc selects is filled, by the constructor; process and resync
    // dereference it without a check.
    std::optional<Cbc> m_cbc;
    std::optional<Ecb> m_ecb;
};

namespace {
template <bool Encrypt>
using Cipher = FEncCryptAes::Keyed<Encrypt>;
}  // namespace

template <bool Encrypt>
FEncCryptAes::Cache<Encrypt>::Cache() noexcept = default;
// A copy starts without a cipher, because a cipher carries a running chain; the new owner builds
// its own on first use.
template <bool Encrypt>
FEncCryptAes::Cache<Encrypt>::Cache(const Cache&) noexcept {}
template <bool Encrypt>
FEncCryptAes::Cache<Encrypt>& FEncCryptAes::Cache<Encrypt>::operator=(const Cache&) noexcept {
    // withCipher works under the same lock, so the cipher is not destroyed while a call is using
    // it.
    std::lock_guard<std::mutex> held(lock);
    cipher.reset();
    return *this;
}
template <bool Encrypt>
FEncCryptAes::Cache<Encrypt>::~Cache() = default;

// Runs work with a cipher whose chain stands at the vector, so calls do not depend on one another.
// Keying is the costly part and is saved while the cached cipher is free.
template <bool Encrypt, class Work>
int FEncCryptAes::withCipher(Work&& work) {
    Cache<Encrypt>& cache = [this]() -> Cache<Encrypt>& {
        if constexpr (Encrypt)
            return m_encoder;
        else
            return m_decoder;
    }();
    try {
        // A second thread does not wait for the first: if the lock is taken, it keys a cipher of
        // its own on the stack.
        std::unique_lock<std::mutex> held(cache.lock, std::try_to_lock);
        if (held.owns_lock()) {
            // The cached cipher's chain stands wherever the last call left it, even one that threw
            // midway, so it is set back to the vector before use.
            if (cache.cipher)
                cache.cipher->resync(m_binIv.Data());
            else
                cache.cipher = std::make_unique<Keyed<Encrypt>>(m_bCbc, m_binKey, m_binIv);
            work(*cache.cipher);
        } else {
            Keyed<Encrypt> own(m_bCbc, m_binKey, m_binIv);
            work(own);
        }
        return F_ENC_OK;
    } catch (const std::exception&) {
        // This also catches standard exceptions that work itself throws, such as one from a
        // progress callback.
        return F_ENC_FAILED;
    }
}

// --- FEncCryptAes -----------------------------------------------------------

FEncCryptAes::FEncCryptAes(bool cbc, const unsigned char* key, long keyLength, const unsigned char* iv)
    : m_bCbc(cbc) {
    takeKey(m_binKey, key, keyLength);
    takeIv(m_binIv, cbc, iv);
}

// The cipher caches are not named here and so start empty.
FEncCryptAes::FEncCryptAes(const FEncCryptAes& other)
    : FEncProvider(other), m_bCbc(other.m_bCbc), m_binKey(other.m_binKey), m_binIv(other.m_binIv) {}

FEncCryptAes& FEncCryptAes::operator=(const FEncCryptAes& other) {
    if (this != &other) {
        m_bCbc = other.m_bCbc;
        m_binKey = other.m_binKey;
        m_binIv = other.m_binIv;
        // Assigning a cache only empties it. Without these two lines the next call would go on
        // using a cipher with the old key.
        m_encoder = other.m_encoder;
        m_decoder = other.m_decoder;
    }
    return *this;
}

FEncCryptAes::~FEncCryptAes() = default;

int FEncCryptAes::encode(const void* data, long count, TFBinary<unsigned char>& out) {
    // The limit leaves room for the 4 length bytes and the fill of the last block, so the size
    // computed below cannot overflow.
    if (count < 0 || (count > 0 && data == nullptr) || count > LONG_MAX - 4 - kBlock)
        return F_ENC_FAILED;
    // The block is built apart from out: the input may lie in out, and a
    // failed call must not leave plaintext where ciphertext is expected.
    const long size = EncodedSize(count);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
    if (!block || encodeTo(nullptr, 0, data, count, block.get()) != F_ENC_OK)
        return F_ENC_FAILED;
    TFBinary<unsigned char> made;
    made.setData(block.release(), size, true);
    // The swap comes last, so a failed call leaves out as it was.
    out.swap(made);
    return F_ENC_OK;
}

int FEncCryptAes::encodeTo(const unsigned char* head, long headCount, const void* data, long count,
                           unsigned char* out, unsigned char* copy) {
    return encodeTo(head, headCount, data, count, out, copy, nullptr);
}

// Encrypts head and data as one plaintext. With a head of 5 and 40 bytes of data the length field
// says 45; the first block takes the head and 11 data bytes, one whole block of 16 follows, and
// the last holds 13 bytes and 3 zeros, making 4 + 48 = 52 bytes in out. copy receives the data
// without the head. The caller must provide room for all of it.
int FEncCryptAes::encodeTo(const unsigned char* head, long headCount, const void* data, long count,
                           unsigned char* out, unsigned char* copy, const std::function<void(long)>& progress) {
    if (headCount < 0 || headCount > kBlock || (headCount > 0 && head == nullptr) || count < 0 ||
        (count > 0 && data == nullptr) || out == nullptr || count > LONG_MAX - 4 - 2 * kBlock)
        return F_ENC_FAILED;
    const auto* in = static_cast<const unsigned char*>(data);
    return withCipher<true>([&](Keyed<true>& cipher) {
        // The length stays unencrypted and leaves out the zero fill, which is how decode knows
        // where the plaintext ends.
        putLe32(out, headCount + count);
        unsigned char* p = out + 4;
        // Straight from the caller's bytes into out: only the block the head
        // shares with the data and the zero-filled last one pass through a copy.
        long taken = 0;
        if (headCount > 0) {
            unsigned char first[kBlock] = {};
            std::memcpy(first, head, static_cast<size_t>(headCount));
            // If the data does not fill the first block, all of it is taken here and the zeros of
            // first fill the rest; whole and rest are then 0.
            taken = count < kBlock - headCount ? count : kBlock - headCount;
            if (taken > 0) {
                std::memcpy(first + headCount, in, static_cast<size_t>(taken));
                if (copy != nullptr)
                    std::memcpy(copy, in, static_cast<size_t>(taken));
            }
            cipher.process(p, first, kBlock);
            p += kBlock;
        }
        const long whole = (count - taken) / kBlock * kBlock;
        if (progress) {
            // Each step must be whole blocks, so ProgressStep has to stay a multiple of 16. The
            // chain runs on across the steps.
            for (long done = 0; done < whole; done += ProgressStep) {
                const long n = whole - done < ProgressStep ? whole - done : ProgressStep;
                cipher.process(p + done, in + taken + done, n, copy != nullptr ? copy + taken + done : nullptr);
                // Reports the bytes of out finished so far, counting the length field and the
                // head's block.
                progress(p + done + n - out);
            }
        } else {
            cipher.process(p, in + taken, whole, copy != nullptr ? copy + taken : nullptr);
        }
        p += whole;
        const long rest = count - taken - whole;
        if (rest > 0) {
            unsigned char last[kBlock] = {};
            std::memcpy(last, in + taken + whole, static_cast<size_t>(rest));
            if (copy != nullptr)
                std::memcpy(copy + taken + whole, last, static_cast<size_t>(rest));
            cipher.process(p, last, kBlock);
            p += kBlock;
        }
        // The closing report is the full size written. It repeats the previous one when the data
        // ended on a block boundary, and is 4 when there was no input.
        if (progress)
            progress(p - out);
    });
}

int FEncCryptAes::decode(const void* data, long count, TFBinary<unsigned char>& out) {
    if (count < 4 || data == nullptr)
        return F_ENC_FAILED;
    const auto* in = static_cast<const unsigned char*>(data);
    const int32_t stored = getLe32(in);
    const long cipherBytes = count - 4;
    // The fill may make the ciphertext longer than the stored length but never shorter: 45 stored
    // with 48 ciphertext bytes passes, while 49 stored with 48 fails.
    if (stored < 0 || cipherBytes < stored || cipherBytes % kBlock != 0)
        return F_ENC_FAILED;
    std::unique_ptr<unsigned char[]> plain(
        cipherBytes > 0 ? new (std::nothrow) unsigned char[static_cast<size_t>(cipherBytes)] : nullptr);
    if (cipherBytes > 0 && !plain)
        return F_ENC_FAILED;
    // This runs even without ciphertext: process then returns at once, but an unusable key or a
    // missing vector still makes the call fail.
    if (withCipher<false>([&](Keyed<false>& cipher) { cipher.process(plain.get(), in + 4, cipherBytes); }) !=
        F_ENC_OK)
        return F_ENC_FAILED;
    // The zero fill stays behind the stored length.
    TFBinary<unsigned char> made;
    made.setData(plain.release(), stored, true);
    out.swap(made);
    return F_ENC_OK;
}

// --- FEncCryptAesEncStream --------------------------------------------------

FEncCryptAesEncStream::FEncCryptAesEncStream(bool cbc, bool randomKey) : m_bCbc(cbc) {
    if (randomKey) {
        // The pool is seeded from the operating system; 32 key bytes select AES-256.
        CryptoPP::AutoSeededRandomPool pool(false, 32);
        unsigned char key[32];
        unsigned char iv[16];
        pool.GenerateBlock(key, sizeof key);
        pool.GenerateBlock(iv, sizeof iv);
        m_binKey.assign(key, sizeof key);
        m_binIv.assign(iv, sizeof iv);
        std::memset(key, 0, sizeof key);
        return;
    }
    unsigned char phrase[32];
    // Without a phrase the key stays empty, and each write then fails when its cipher is
    // constructed.
    if (FEncSettings::aesKeyPhrase(phrase))
        m_binKey.assign(phrase, sizeof phrase);
    std::memset(phrase, 0, sizeof phrase);
    takeIv(m_binIv, cbc, nullptr);
}

FEncCryptAesEncStream::FEncCryptAesEncStream(bool cbc, const unsigned char* key, long keyLength,
                                             const unsigned char* iv)
    : m_bCbc(cbc) {
    takeKey(m_binKey, key, keyLength);
    takeIv(m_binIv, cbc, iv);
}

// Takes mode, key and vector but not the pending bytes, so a clone starts with nothing to read.
FEncCryptAesEncStream::FEncCryptAesEncStream(const FEncCryptAesEncStream& other)
    : FEncByteStream(), m_bCbc(other.m_bCbc), m_binKey(other.m_binKey), m_binIv(other.m_binIv) {}

FEncCryptAesEncStream::~FEncCryptAesEncStream() = default;

TFBinary<unsigned char> FEncCryptAesEncStream::Key() const {
    TFBinary<unsigned char> copy;
    copy.assign(m_binKey.Data(), m_binKey.Size());
    return copy;
}

int FEncCryptAesEncStream::read(unsigned char* buffer, long length, long& count) {
    readFront(m_binPending, buffer, length, count);
    return 0;
}

// Each write becomes one frame that can be decrypted on its own, because the new cipher starts its
// chain at the vector. A write of zero bytes still produces a frame of one block.
int FEncCryptAesEncStream::write(const unsigned char* data, long length, long& count) {
    // The frame's length field holds 32 bits; a longer write would desynchronise the peer.
    if (length > INT32_MAX || (length > 0 && data == nullptr))
        return F_ENC_FAILED;
    const long n = length > 0 ? length : 0;
    // Rounds the length field plus the data up to whole blocks: 20 bytes give 39 / 16 * 16 = 32.
    const long total = (4 + n + kBlock - 1) / kBlock * kBlock;
    try {
        Cipher<true> cipher(m_bCbc, m_binKey, m_binIv);
        TFBinary<unsigned char> frame;
        unsigned char* p = frame.resize(total);
        // The length is written as passed, so a negative one travels in a frame without data; the
        // decoding stream notes it in m_bNegativeCount.
        putLe32(p, length);
        if (n > 0)
            std::memcpy(p + 4, data, static_cast<size_t>(n));
        cipher.process(p, total);
        appendOwned(m_binPending, frame, total);
    } catch (const std::exception&) {
        return F_ENC_FAILED;
    }
    // Counts the caller's plaintext bytes, not the larger frame. It is not set when the call
    // fails.
    count = length;
    return 0;
}

FEncByteStream* FEncCryptAesEncStream::clone() { return new FEncCryptAesEncStream(*this); }
// Ciphertext waiting to be read, including length fields and fill.
long long FEncCryptAesEncStream::Size() { return m_binPending.Size(); }
bool FEncCryptAesEncStream::BOS() { return true; }
bool FEncCryptAesEncStream::EOS() { return m_binPending.Size() == 0; }
long long FEncCryptAesEncStream::Position() { return -1; }
// Reading removes bytes from the front, so there is no position to move to; the move calls all
// fail.
int FEncCryptAesEncStream::moveBegin() { return F_ENC_FAILED; }
int FEncCryptAesEncStream::moveEnd() { return F_ENC_FAILED; }
int FEncCryptAesEncStream::moveTo(long long) { return F_ENC_FAILED; }
int FEncCryptAesEncStream::move(long long) { return F_ENC_FAILED; }
int FEncCryptAesEncStream::State() const { return 0; }
int FEncCryptAesEncStream::close() { return F_ENC_FAILED; }

// --- FEncCryptAesDecStream --------------------------------------------------

FEncCryptAesDecStream::FEncCryptAesDecStream(bool cbc, const unsigned char* key, long keyLength,
                                             const unsigned char* iv)
    : m_bCbc(cbc) {
    // Key, vector and mode must equal those of the encoding stream, since nothing in a frame tells
    // them.
    takeKey(m_binKey, key, keyLength);
    takeIv(m_binIv, cbc, iv);
}

FEncCryptAesDecStream::FEncCryptAesDecStream(const FEncCryptAesDecStream& other)
    : FEncByteStream(), m_bCbc(other.m_bCbc), m_binKey(other.m_binKey), m_binIv(other.m_binIv) {}

FEncCryptAesDecStream::~FEncCryptAesDecStream() = default;

int FEncCryptAesDecStream::read(unsigned char* buffer, long length, long& count) {
    readFront(m_binDecoded, buffer, length, count);
    return 0;
}

// Accepts input cut at any point. The result of decode is not passed on, as it also reports
// failure when less than one block is waiting, which is normal for data arriving in pieces.
int FEncCryptAesDecStream::write(const unsigned char* data, long length, long& count) {
    count = length;
    if (length > 0 && data != nullptr)
        m_binPending.append(data, length);
    decode();
    return 0;
}

int FEncCryptAesDecStream::decode() {
    if (m_binPending.Size() < kBlock)
        return F_ENC_FAILED;
    // With 40 bytes pending, 32 are decrypted now and 8 wait for the next write.
    const long whole = m_binPending.Size() / kBlock * kBlock;
    TFBinary<unsigned char> work;
    m_binPending.extractTo(work, whole);
    unsigned char lastCipher[16];
    // Saved before decryption in place overwrites it; if a frame is cut here, the next run needs
    // this block to continue the chain.
    std::memcpy(lastCipher, work.Data() + whole - kBlock, kBlock);
    try {
        Cipher<false> cipher(m_bCbc, m_binKey, m_binIv);
        // Each frame's chain starts at the vector, as the encoding stream
        // writes it; a frame cut between runs continues from its last block.
        cipher.resync(m_iRemainder > 0 ? m_chain : m_binIv.Data());
        unsigned char* base = work.Data();
        long cursor = 0;
        long produced = 0;  // plaintext is packed to the front of the work area
        long remaining = whole;
        // Plaintext bytes the current frame still owes; 0 means that the next block starts a frame
        // and holds its length.
        int32_t r = m_iRemainder;
        while (remaining > 0) {
            unsigned char* at = base + cursor;
            if (r <= 0) {
                cipher.resync(m_binIv.Data());
                cipher.process(at, kBlock);
                r = getLe32(at);
                ++m_lFrames;
                m_bNegativeCount = m_bNegativeCount || r < 0;
                // The first block has room for 12 data bytes behind the length. A frame of 20
                // gives 12 here and leaves 8; a negative length gives none.
                const long take = r < 12 ? (r > 0 ? r : 0) : 12;
                // produced never passes cursor, so packing does not touch blocks still to be
                // decrypted, but source and target can overlap, hence memmove.
                std::memmove(base + produced, at + 4, static_cast<size_t>(take));
                produced += take;
                r = r < 12 ? 0 : r - 12;
                cursor += kBlock;
                remaining -= kBlock;
            } else if (r >= remaining) {
                // The frame reaches at least to the end of the data at hand, so all of it is
                // plaintext without fill. If r equals remaining it drops to 0 and the next run
                // begins a new frame.
                cipher.process(at, remaining);
                std::memmove(base + produced, at, static_cast<size_t>(remaining));
                produced += remaining;
                r -= static_cast<int32_t>(remaining);
                cursor += remaining;
                remaining = 0;
            } else {
                // Rounds up to take in the fill: 8 bytes left means decrypting 16 and keeping 8.
                // Since r is below remaining, itself a multiple of 16, the step cannot run past
                // the end.
                const long step = (static_cast<long>(r) + kBlock - 1) / kBlock * kBlock;
                cipher.process(at, step);
                std::memmove(base + produced, at, static_cast<size_t>(r));
                produced += r;
                cursor += step;
                remaining -= step;
                r = 0;
            }
        }
        m_iRemainder = r;
        // The chain is needed only for a cut frame; a new one starts at the vector again.
        if (r > 0)
            std::memcpy(m_chain, lastCipher, kBlock);
        appendOwned(m_binDecoded, work, produced);
        return 0;
    } catch (const std::exception&) {
        return F_ENC_FAILED;
    }
}

FEncByteStream* FEncCryptAesDecStream::clone() { return new FEncCryptAesDecStream(*this); }
// Counts decoded plaintext only, not ciphertext still waiting for a full block.
long long FEncCryptAesDecStream::Size() { return m_binDecoded.Size(); }
bool FEncCryptAesDecStream::BOS() { return false; }
bool FEncCryptAesDecStream::EOS() { return true; }
long long FEncCryptAesDecStream::Position() { return -1; }
int FEncCryptAesDecStream::moveBegin() { return F_ENC_FAILED; }
int FEncCryptAesDecStream::moveEnd() { return F_ENC_FAILED; }
int FEncCryptAesDecStream::moveTo(long long) { return F_ENC_FAILED; }
int FEncCryptAesDecStream::move(long long) { return F_ENC_FAILED; }
int FEncCryptAesDecStream::State() const { return 0; }
int FEncCryptAesDecStream::close() { return F_ENC_FAILED; }

}  // namespace FSpace
