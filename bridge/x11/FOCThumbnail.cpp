#include "FOCThumbnail.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"

namespace FSpace {

FOCThumbnail::FOCThumbnail(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

FOCThumbnail::Data FOCThumbnail::decode(const FRef<TFBinary<unsigned char>>& message)
{
    Data data;
    FEngineMonitorHeader header;
    FRef<TFBinary<unsigned char>> surfaceBytes = header.GetData(message);
    if (surfaceBytes.isNull()) {
        if (message && message->Size() > 0) {
            CNSDbgLog("Received invalid monitor thumb message of %ld bytes", static_cast<long>(message->Size()));
        }
        return data;
    }
    data.header = header;
    FRef<FWinDIBSurface> picture(new FWinDIBSurface(32, 32, 24, true, nullptr));
    if (!picture->deserialize(*surfaceBytes)) {
        CNSDbgLog("Received invalid monitor thumb picture of %ld bytes", static_cast<long>(header.totalSize) - 408);
        return data;
    }
    // Thumbnails are 32-bit pictures; anything else would be read as one.
    if (picture->Depth() != 32 || picture->Width() < 2 || picture->Height() < 2) {
        CNSDbgLog("Received invalid monitor thumb of size: %d x %d", picture->Width(), picture->Height());
        return data;
    }
    data.picture = picture;
    return data;
}

void FOCThumbnail::loadRemoteThumb(const FRef<TFBinary<unsigned char>>& message, int64_t versionTag)
{
    Data data = decode(message);
    if (m_waitingForMonitor != -1 && data.header.sharedMonitor != m_waitingForMonitor &&
        m_now() - m_waitingSince < kSwitchWait) {
        // Still the old monitor: the tag stays, so the data is offered again.
        return;
    }
    m_data = std::move(data);
    m_versionTag = versionTag;
    m_scaled = FRef<FWinDIBSurface>();
    m_scaledMonitor = -1;
    m_waitingForMonitor = -1;
}

int FOCThumbnail::listed() const
{
    return std::clamp(m_data.header.count, 0, FEngineMonitorHeader::kMaxMonitors);
}

const FEngineMonitorHeader::Entry* FOCThumbnail::entry(int32_t id) const
{
    for (int i = 0; i < listed(); ++i) {
        if (m_data.header.monitors[i].externalId == id) {
            return &m_data.header.monitors[i];
        }
    }
    return nullptr;
}

void FOCThumbnail::waitForActiveMonitorId(uint32_t id)
{
    const int32_t target = entry(static_cast<int32_t>(id)) ? static_cast<int32_t>(id) : -1;
    if (target == m_data.header.sharedMonitor) {
        return;
    }
    m_waitingSince = m_now();
    m_waitingForMonitor = target;
}

int32_t FOCThumbnail::getActiveMonitorId() const
{
    const int32_t id = m_waitingForMonitor != -1 ? m_waitingForMonitor : m_data.header.sharedMonitor;
    return entry(id) ? id : -1;
}

FRef<FWinDIBSurface> FOCThumbnail::getImageWithSize(const FOCSize& size)
{
    if (!m_data.picture || m_waitingForMonitor != -1) {
        return {};
    }
    const int32_t id = getActiveMonitorId();
    const FEngineMonitorHeader::Entry* monitor = entry(id);
    if (!monitor || !(size.width >= 1 && size.height >= 1) || !FPictureLimits().admits(static_cast<int64_t>(size.width),
                                                                                     static_cast<int64_t>(size.height))) {
        return {};
    }
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    if (m_scaled && m_scaledMonitor == id && m_scaled->Width() == w && m_scaled->Height() == h) {
        return m_scaled;
    }
    // The monitor's place in the picture, clipped to it (the sender's
    // rectangles are not trusted).
    FWinDIBSurface& picture = *m_data.picture;
    const int64_t left = std::max<int64_t>(monitor->rect.left, 0);
    const int64_t top = std::max<int64_t>(monitor->rect.top, 0);
    const int64_t right = std::min<int64_t>(monitor->rect.right, picture.Width() - 1);
    const int64_t bottom = std::min<int64_t>(monitor->rect.bottom, picture.Height() - 1);
    if (right < left || bottom < top) {
        return {};
    }
    const int64_t sw = right - left + 1;
    const int64_t sh = bottom - top + 1;
    std::vector<TFEncColorRgba<unsigned char>> source(static_cast<size_t>(sw * sh));
    picture.getRange(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right), static_cast<int>(bottom),
                     source.data());
    // Nearest pixel; the surface keeps its rows bottom-up.
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    auto* pixels = new unsigned char[rowBytes * static_cast<size_t>(h)];
    for (int y = 0; y < h; ++y) {
        const int64_t sy = int64_t{y} * sh / h;
        unsigned char* out = pixels + static_cast<size_t>(h - 1 - y) * rowBytes;
        for (int x = 0; x < w; ++x, out += 4) {
            const TFEncColorRgba<unsigned char>& p = source[static_cast<size_t>(sy * sw + int64_t{x} * sw / w)];
            out[0] = p.b;
            out[1] = p.g;
            out[2] = p.r;
            out[3] = 0xFF;
        }
    }
    m_scaled = FRef<FWinDIBSurface>(new FWinDIBSurface(w, h, 32, pixels, true));
    m_scaledMonitor = id;
    return m_scaled;
}

std::vector<FOCMonitor> FOCThumbnail::createMonitorList() const
{
    std::vector<FOCMonitor> list;
    for (int i = 0; i < listed(); ++i) {
        const FEngineMonitorHeader::Entry& e = m_data.header.monitors[i];
        list.emplace_back(e.externalId, e.rect, e.wholeDesktop);
    }
    return list;
}

std::vector<FOCMonitor> FOCThumbnail::createActiveMonitorList() const
{
    std::vector<FOCMonitor> list;
    if (const FEngineMonitorHeader::Entry* e = entry(m_data.header.sharedMonitor)) {
        list.emplace_back(e->externalId, e->rect, e->wholeDesktop);
    }
    return list;
}

}  // namespace FSpace
