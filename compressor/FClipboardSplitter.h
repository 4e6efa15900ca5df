#pragma once

// Clipboard transfers in parts: the splitter cuts one block into numbered
// parts named by a header text "<id>,<version>,<total>,<part size>,<index>";
// the merger puts them back together.

#include <pthread.h>

#include <cstdint>
#include <map>
#include <vector>

#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

// One thread at a time.
class FClipboardSplitter {
public:
    FClipboardSplitter(long partSize, unsigned int version, const FGStr<wchar_t>& id);
    virtual ~FClipboardSplitter() = default;

    unsigned int ID() const { return m_version; }
    // Header to part, from index 0 upward: size / part size + 1 parts, the
    // last one holding the remainder (empty when the size is a multiple).
    // An empty reference, or a part size that is not positive, gives no parts.
    FMap<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>> split(FRef<TFBinary<unsigned char>> data);
    FGStr<wchar_t> createHeaderString(long index, long total) const;
    static FGStr<wchar_t> createHeaderString(FGStr<wchar_t> id, unsigned int version, long total, long partSize, long index);

private:
    int64_t m_partSize;
    uint32_t m_version;
    FGStr<wchar_t> m_id;
};

// Shared by the engine's threads: splitters get distinct, increasing versions.
class FClipboardSplitterManager {
public:
    explicit FClipboardSplitterManager(long partSize);
    virtual ~FClipboardSplitterManager() = default;

    FRef<FClipboardSplitter> createClipboardSplitter(const FGStr<wchar_t>& id);

private:
    int32_t m_counter = 0;
    uint32_t m_partSize;
    FThreadLock_T<pthread_mutex_t> m_lock;  // guards m_counter
};

// One incoming transfer. A total that is negative or above the clipboard
// bound, or a part size outside 1 byte to 1 MiB, makes a merger that takes
// no part. The merger holds the bytes of the parts taken, never what a
// header declares: the whole block is put together only once every part is
// in. One thread at a time.
class FClipboardMerger {
public:
    static constexpr long kMaxPartSize = 1L << 20;

    FClipboardMerger(unsigned int version, long total, long partSize);
    virtual ~FClipboardMerger() = default;

    // Exactly five comma-separated fields; false leaves the outputs untouched.
    static bool decodeHeader(const FGStr<wchar_t>& header, FGStr<wchar_t>& id, unsigned int& version, long& total,
                             long& partSize, long& index);
    // Keeps an accepted part. A part taken again is accepted, replaces the
    // bytes kept and is not counted twice.
    bool addPart(const FGStr<wchar_t>& header, const TFBinary<unsigned char>& data);
    // True once every index that carries bytes is in (index 0 for an empty block).
    bool isComplete() const;
    // The whole block once complete; empty before.
    const TFBinary<unsigned char>& getBinary() const { return m_buffer; }
    unsigned int ID() const { return m_version; }
    // The bytes held for the parts taken so far (the whole block once complete).
    int64_t heldBytes() const { return m_held; }

private:
    uint32_t m_version;
    int64_t m_total;
    int64_t m_partSize;
    TFBinary<unsigned char> m_buffer;
    std::map<int64_t, std::vector<unsigned char>> m_parts;  // by index, until complete
    int64_t m_held = 0;
    int64_t m_accepted = 0;  // distinct indexes that carry bytes
    bool m_usable = false;
};

}  // namespace FSpace
