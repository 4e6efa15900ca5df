/*
 * Turns the thumbnail header into its fixed 408-byte form and back, and joins it to or parts it
 * from the surface bytes behind it. Sending goes through MergeWithData, which sets the total and
 * then calls write. Receiving goes through GetData, which checks the length, calls read and cuts
 * out the surface. write and read must keep the same offsets, or the two ends no longer understand
 * each other.
 */
#include "FEngineMonitorHeader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "FEngineTypes.h"

namespace FSpace {

FEngineMonitorHeader::FEngineMonitorHeader() = default;

void FEngineMonitorHeader::write(unsigned char* out) const
{
    // Clears the three bytes after each whole-desktop flag, which no store below touches.
    std::memset(out, 0, kSize);
    fWriteLE32(out, totalSize);
    fWriteLE32(out + 4, width);
    fWriteLE32(out + 8, height);
    for (int i = 0; i < kMaxMonitors; ++i) {
        // Entry i starts at 12 + 24 * i, so the last one, entry 15, starts at 372 and ends at 396,
        // where the count follows.
        unsigned char* e = out + 12 + 24 * i;
        fWriteLE32(e, monitors[i].externalId);
        e[4] = monitors[i].wholeDesktop ? 1 : 0;
        fWriteLE32(e + 8, monitors[i].rect.left);
        fWriteLE32(e + 12, monitors[i].rect.top);
        fWriteLE32(e + 16, monitors[i].rect.right);
        fWriteLE32(e + 20, monitors[i].rect.bottom);
    }
    fWriteLE32(out + 396, count);
    fWriteLE32(out + 400, sharedMonitor);
    fWriteLE32(out + 404, headerSize);
}

void FEngineMonitorHeader::read(const unsigned char* in)
{
    totalSize = fReadLE32(in);
    width = fReadLE32(in + 4);
    height = fReadLE32(in + 8);
    for (int i = 0; i < kMaxMonitors; ++i) {
        const unsigned char* e = in + 12 + 24 * i;
        monitors[i].externalId = fReadLE32(e);
        monitors[i].wholeDesktop = e[4] != 0;
        monitors[i].rect = FWinRect(fReadLE32(e + 8), fReadLE32(e + 12), fReadLE32(e + 16), fReadLE32(e + 20));
    }
    count = fReadLE32(in + 396);
    sharedMonitor = fReadLE32(in + 400);
    headerSize = fReadLE32(in + 404);
}

FRef<TFBinary<unsigned char>> FEngineMonitorHeader::MergeWithData(FRef<TFBinary<unsigned char>> data)
{
    const long extra = data ? data->Size() : 0;
    totalSize = static_cast<int32_t>(kSize + extra);
    std::vector<unsigned char> bytes(static_cast<size_t>(kSize + extra));
    write(bytes.data());
    if (extra > 0) {
        std::memcpy(bytes.data() + kSize, data->Data(), static_cast<size_t>(extra));
    }
    return fMakeBytes(bytes.data(), static_cast<long>(bytes.size()));
}

FRef<TFBinary<unsigned char>> FEngineMonitorHeader::GetData(FRef<TFBinary<unsigned char>> data)
{
    if (!data || data->Data() == nullptr || data->Size() < kSize) {
        return {};
    }
    read(data->Data());
    const int64_t length = data->Size();
    if (length < totalSize) {
        return {};
    }
    // The picture follows the header size the sender wrote, whatever the
    // fields say: the range is cut to the buffer, never read past it.
    const int64_t start = std::clamp<int64_t>(headerSize, 0, length);
    // With a total of 508, a header size of 408 and a 508-byte buffer, start is 408 and count 100.
    // A total of 407 gives -1, which becomes -1 + 100 + 1 = 100, everything from start on.
    int64_t count = static_cast<int64_t>(totalSize) - headerSize;
    if (count < 0) {
        count += length - start + 1;
    }
    count = std::min(count, length - start);
    if (count <= 0) {
        return {};
    }
    return fMakeBytes(data->Data() + start, static_cast<long>(count));
}

}  // namespace FSpace
