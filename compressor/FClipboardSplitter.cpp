/*
 * Cuts a clipboard block into numbered parts and rebuilds such a block on the receiving side. The
 * text key that split gives a part carries the version, total, part size and index; addPart
 * decodes it and refuses a part whose version, total or part size differs from those its merger
 * was made with. The merger stores parts by index, so they may come in any order, and it builds
 * the buffer in one go when the last needed index arrives. The manager numbers its splitters from
 * a counter shared under a lock.
 */
#include "FClipboardSplitter.h"

#include <cstring>

#include "FEncSettings.h"

namespace FSpace {

namespace {

// Leading decimal digits; reading stops at the first other character.
uint64_t leadingDigits(const wchar_t* text)
{
    // A null pointer, or text that does not start with a digit, gives 0.
    uint64_t n = 0;
    for (; text != nullptr && *text >= L'0' && *text <= L'9'; ++text)
        n = n * 10 + static_cast<uint64_t>(*text - L'0');
    return n;
}

long signedField(const wchar_t* text)
{
    // One leading minus is accepted: "-12x" gives -12. The negation is done on the unsigned value
    // and then converted.
    if (text != nullptr && *text == L'-')
        return static_cast<long>(0 - leadingDigits(text + 1));
    return static_cast<long>(leadingDigits(text));
}

}  // namespace

FClipboardSplitter::FClipboardSplitter(long partSize, unsigned int version, const FGStr<wchar_t>& id)
    : m_partSize(partSize), m_version(version), m_id(id)
{
}

FGStr<wchar_t> FClipboardSplitter::createHeaderString(FGStr<wchar_t> id, unsigned int version, long total, long partSize,
                                                      long index)
{
    FGStr<wchar_t> header(id);
    header.append(FStrToken<wchar_t>(L","));
    header.appendValueOf(version);
    header.append(FStrToken<wchar_t>(L","));
    header.appendValueOf(total);
    header.append(FStrToken<wchar_t>(L","));
    header.appendValueOf(partSize);
    header.append(FStrToken<wchar_t>(L","));
    header.appendValueOf(index);
    return header;
}

FGStr<wchar_t> FClipboardSplitter::createHeaderString(long index, long total) const
{
    return createHeaderString(m_id, m_version, total, static_cast<long>(m_partSize), index);
}

FMap<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>> FClipboardSplitter::split(FRef<TFBinary<unsigned char>> data)
{
    FMap<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>> parts;
    // A part size of 0 would divide by zero (the manager keeps only 32 bits of its argument).
    if (data.get() == nullptr || m_partSize <= 0)
        return parts;
    const int64_t total = data->Size();
    // With 10 bytes and a part size of 4, last is 2 and the parts hold 4, 4 and 2 bytes. With 8
    // bytes last is also 2 and the third part is empty; with 0 bytes there is one empty part,
    // index 0.
    const int64_t last = total / m_partSize;
    int64_t offset = 0;
    for (int64_t i = 0; i <= last; ++i) {
        const int64_t length = total - offset < m_partSize ? total - offset : m_partSize;
        FRef<TFBinary<unsigned char>> part(new TFBinary<unsigned char>());
        if (length > 0) {
            part->assign(data->Data() + offset, static_cast<long>(length));
            offset += length;
        }
        parts.add(createHeaderString(static_cast<long>(i), static_cast<long>(total)), part);
    }
    return parts;
}

FClipboardSplitterManager::FClipboardSplitterManager(long partSize) : m_partSize(static_cast<uint32_t>(partSize)) {}

FRef<FClipboardSplitter> FClipboardSplitterManager::createClipboardSplitter(const FGStr<wchar_t>& id)
{
    // Reading and raising the counter under one lock keeps two threads from getting the same
    // version.
    m_lock.lock();
    FRef<FClipboardSplitter> splitter(new FClipboardSplitter(static_cast<long>(m_partSize), static_cast<unsigned int>(m_counter), id));
    ++m_counter;
    m_lock.unlock();
    return splitter;
}

FClipboardMerger::FClipboardMerger(unsigned int version, long total, long partSize)
    : m_version(version), m_total(total), m_partSize(partSize)
{
    m_usable = total >= 0 && static_cast<uint64_t>(total) <= FEncSettings::clipboardMaxLength() && partSize >= 1 &&
               partSize <= kMaxPartSize;
}

bool FClipboardMerger::decodeHeader(const FGStr<wchar_t>& header, FGStr<wchar_t>& id, unsigned int& version, long& total,
                                    long& partSize, long& index)
{
    const FGStr<wchar_t>::Parts fields = header.split(FStrToken<wchar_t>(L","), 0);
    if (fields.getCount() != 5)
        return false;
    // The outputs are written only after the field count was checked.
    id = fields[0];
    version = static_cast<unsigned int>(leadingDigits(fields[1].c_str()));
    total = signedField(fields[2].c_str());
    partSize = signedField(fields[3].c_str());
    index = signedField(fields[4].c_str());
    return true;
}

bool FClipboardMerger::addPart(const FGStr<wchar_t>& header, const TFBinary<unsigned char>& data)
{
    FGStr<wchar_t> id;
    unsigned int version = 0;
    long total = 0, partSize = 0, index = 0;
    if (!m_usable || !decodeHeader(header, id, version, total, partSize, index))
        return false;
    if (version != m_version || index < 0 || partSize != m_partSize || total != m_total || data.Size() > m_partSize)
        return false;
    // The part must end within the total; checked without overflow.
    if (index > m_total / m_partSize || index * m_partSize + data.Size() > m_total)
        return false;
    // A part repeated after completion ends here. m_parts has been emptied by then, so it would
    // otherwise count as a new index and raise m_accepted past the needed number.
    if (isComplete())
        return true;
    // Only indexes that carry bytes count, so an empty last part is not needed.
    const bool carries = m_total == 0 || index * m_partSize < m_total;
    if (!carries)
        return true;
    // For a new index the kept bytes are empty, so m_held grows by the full size; for a repeated
    // one it changes by the difference.
    auto [kept, fresh] = m_parts.try_emplace(index);
    m_held += data.Size() - static_cast<int64_t>(kept->second.size());
    kept->second.assign(data.Data(), data.Data() + data.Size());
    if (fresh)
        ++m_accepted;
    if (isComplete()) {
        m_buffer = TFBinary<unsigned char>();
        if (m_total > 0)
            m_buffer.resize(m_total);
        // An index is also a position: index 2 with part size 4 goes to byte 8.
        for (const auto& [at, bytes] : m_parts) {
            if (!bytes.empty())
                std::memcpy(m_buffer.Data() + at * m_partSize, bytes.data(), bytes.size());
        }
        // The parts are released once copied; m_accepted stays, so isComplete remains true.
        m_parts.clear();
        m_held = m_total;
    }
    return true;
}

bool FClipboardMerger::isComplete() const
{
    if (!m_usable)
        return false;
    // Rounded up: 10 bytes in parts of 4 need (10 + 3) / 4 = 3 parts, 8 bytes need 2.
    const int64_t needed = m_total == 0 ? 1 : (m_total + m_partSize - 1) / m_partSize;
    return m_accepted == needed;
}

}  // namespace FSpace
