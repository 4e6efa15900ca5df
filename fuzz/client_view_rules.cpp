// The client views' rules over any dates, sizes, heights, byte counts and
// bitmap data: finite answers for finite sizes, no overflow (UBSan), and FFBitmap
// reading no byte past its data (ASan).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "ChatViewLayout.h"
#include "ClientText.h"
#include "FFBitmap.h"
#include "MonitorSelectionRules.h"
#include "NotificationPanelLayout.h"
#include "PlannerRules.h"
#include "VideoContentLayout.h"
#include "input_reader.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Testing::fuzzCheck;

namespace {

// A size from four bytes: any finite value up to a few million points.
double size(Testing::Reader& in) { return double(in.number()) / 256.0; }

bool finite(const SbRect& r)
{
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    Testing::Reader in(data, length);
    const double a = size(in), b = size(in), c = size(in), d = size(in), e = size(in);

    std::optional<SbSize> thumb;
    const SbSize preferred = monitorPreferredSize({a, b}, c, d, e, &thumb);
    fuzzCheck(std::isfinite(preferred.width) && std::isfinite(preferred.height));
    if (thumb)
        fuzzCheck(std::isfinite(thumb->width) && std::isfinite(thumb->height) && thumb->height <= 1.5 * (c - 2 * d));
    const MonitorSelectionFrames frames = monitorSelectionFrames(a, b, c, d);
    fuzzCheck(finite(frames.monitorPopup) && finite(frames.qualityPopup) && finite(frames.thumbnail));

    const ChatInputFrames input = chatInputFrames(a, b, c, {d, e}, a);
    fuzzCheck(finite(input.field) && finite(input.label) && finite(input.popup));
    fuzzCheck(std::isfinite(chatInputWantedHeight(a, b)) && std::isfinite(chatHeaderTabStop(a, b, c)));

    fuzzCheck(std::isfinite(notificationViewHeight(a, b, c)));
    fuzzCheck(finite(notificationFrame({a, b, c, d}, e)));
    const auto retry = videoPanelRetryMaximum({a, b}, c, {d, e}, true, {a, a});
    if (retry)
        fuzzCheck(std::isfinite(retry->width) && std::isfinite(retry->height));

    // Any dates, also far outside what a calendar holds.
    const std::time_t when = std::time_t(int64_t(in.number()) * int64_t(in.number()));
    if (const std::optional<std::time_t> start = plannerDefaultStart(when))
        fuzzCheck(*start > when && *start - when <= 4500);
    plannerListsReservation(false, std::time_t(in.number()), when);
    fuzzCheck(plannerDurationMinutes(int64_t(in.number()) * 4096) >= -(int64_t(1) << 50));
    fuzzCheck(finite(plannerScrollFrame(a, b, true)));

    const std::string fileSize = stringWithFileSize(in.number());
    fuzzCheck(!fileSize.empty() && fileSize.size() < 32);

    // Any declared size over the rest of the bytes.
    const uint64_t width = (uint64_t(uint32_t(in.number())) << 32) | uint32_t(in.number());
    const uint64_t height = (uint64_t(uint32_t(in.number())) << 32) | uint32_t(in.number());
    const std::string rest = in.rest();
    FRef<TFBinary<unsigned char>> bytes(
        new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(rest.data()), long(rest.size())));
    const FFBitmap bitmap(bytes, width, height);
    if (const quartz::bitmap* picture = bitmap.getImageRef()) {
        fuzzCheck(picture->width() * 4 * picture->height() <= rest.size());
        const auto last = bitmap.pixel(picture->width() - 1, picture->height() - 1);
        fuzzCheck(last.has_value());
    }
    fuzzCheck(!bitmap.pixel(width, 0));
    return 0;
}
