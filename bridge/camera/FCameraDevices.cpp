/*
 * Finds the V4L2 capture nodes below a root folder and reads pictures from one of them. Listing
 * and opening apply the same two tests: the path must be a character device, and its capability
 * answer must offer video capture. Opening then negotiates planar YUV 4:2:0 and fixes size, line
 * length and buffer from the driver's reply. Reading fills that one buffer and hands out pointers
 * into it, so a sample lasts until the next read or the end of the object.
 */
#include "FCameraDevices.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

// The number n of a name "video<n>"; -1 for other names.
long videoNumber(const std::string& name)
{
    constexpr size_t prefix = 5;
    // At least one and at most six digits may follow the prefix, so n stays below 1000000 and
    // cannot overflow: "video12" gives 12, "video" and "video1a" give -1.
    if (name.size() <= prefix || name.size() > prefix + 6 || name.compare(0, prefix, "video") != 0)
        return -1;
    long n = 0;
    for (size_t i = prefix; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// Only a character device is opened: a pipe or a link could block or lead
// anywhere.
bool isCharacterDevice(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

uint32_t captureCaps(const v4l2_capability& cap)
{
    // capabilities describes the whole physical device, device_caps just the opened node. One
    // camera can have several nodes, so the node's own bits decide when the driver supplies them.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
}

bool canCapture(const v4l2_capability& cap)
{
    const uint32_t caps = captureCaps(cap);
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING)) != 0;
}

std::string cardName(const v4l2_capability& cap)
{
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The length is capped at the array size, so a name that fills the field without a terminating
    // zero is still read within bounds.
    return std::string(card, strnlen(card, sizeof cap.card));
}

std::string busInfo(const v4l2_capability& cap)
{
    const char* bus = reinterpret_cast<const char*>(cap.bus_info);
    return std::string(bus, strnlen(bus, sizeof cap.bus_info));
}

}  // namespace

FCameraDevices::FCameraDevices(std::string root) : m_root(std::move(root)) {}

std::vector<FCameraDevice> FCameraDevices::list() const
{
    std::vector<std::pair<long, FCameraDevice>> found;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(m_root.empty() ? "/" : m_root) / "dev";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const long n = videoNumber(name);
        const std::string path = it->path().string();
        if (n < 0 || !isCharacterDevice(path))
            continue;
        // O_NOFOLLOW also covers a node replaced by a link after the lstat check. The descriptor
        // is needed for the query alone and closes at the end of each round.
        const FUniqueFd device(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        if (!device)
            continue;
        v4l2_capability cap {};
        const bool capture = ::ioctl(device.get(), VIDIOC_QUERYCAP, &cap) == 0 && canCapture(cap);
        if (capture)
            found.push_back({n, FCameraDevice{path, cardName(cap), busInfo(cap)}});
    }
    // Directory order is arbitrary and text order would put video10 before video2, so the number
    // decides.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FCameraDevice> devices;
    for (auto& entry : found)
        devices.push_back(std::move(entry.second));
    return devices;
}

std::unique_ptr<FCameraCapture> FCameraCapture::open(const std::string& path, int width, int height,
                                                     std::string& error)
{
    if (!isCharacterDevice(path)) {
        error = path + ": no device node";
        return nullptr;
    }
    const int fd = v4l2_open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Every failure after the open goes through here, because the descriptor must be given back
    // with v4l2_close. The reason is built by the caller before that close can change errno.
    auto fail = [&](const std::string& why) -> std::unique_ptr<FCameraCapture> {
        error = path + ": " + why;
        v4l2_close(fd);
        return nullptr;
    };
    v4l2_capability cap {};
    if (v4l2_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 || !canCapture(cap))
        return fail("no video capture device");
    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<uint32_t>(width);
    format.fmt.pix.height = static_cast<uint32_t>(height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &format) != 0)
        return fail(std::string("format refused: ") + std::strerror(errno));
    const v4l2_pix_format& pix = format.fmt.pix;
    // The driver's answer bounds everything read afterwards.
    const int w = static_cast<int>(pix.width);
    const int h = static_cast<int>(pix.height);
    // Even sides make each chroma plane exactly half as wide and high as the luma plane. The limit
    // of twice the width on the line length keeps the buffer size computed below in proportion to
    // the picture.
    if (pix.pixelformat != V4L2_PIX_FMT_YUV420 || w <= 0 || h <= 0 || (w % 2) != 0 || (h % 2) != 0
        || !FPictureLimits().admits(w, h) || pix.bytesperline < pix.width || pix.bytesperline > 2 * pix.width)
        return fail("no YU12 picture of a usable size");
    const int bytesPerLine = static_cast<int>(pix.bytesperline);
    const size_t needed = static_cast<size_t>(bytesPerLine) * h * 3 / 2;
    // At 640 x 480 with 640 bytes per line, needed is 460800. A larger sizeimage is accepted up to
    // 921600, and a smaller one, even 0, is raised to 460800.
    const size_t imageSize = std::max<size_t>(needed, std::min<size_t>(pix.sizeimage, 2 * needed));
    return std::unique_ptr<FCameraCapture>(new FCameraCapture(fd, w, h, bytesPerLine, imageSize));
}

FCameraCapture::FCameraCapture(int fd, int width, int height, int bytesPerLine, size_t imageSize)
    : m_fd(fd), m_width(width), m_height(height), m_bytesPerLine(bytesPerLine), m_buffer(imageSize)
{
}

FCameraCapture::~FCameraCapture()
{
    if (m_fd >= 0)
        v4l2_close(m_fd);
}

bool FCameraCapture::capture(FCameraSample& sample)
{
    ssize_t got = -1;
    do {
        got = v4l2_read(m_fd, m_buffer.data(), m_buffer.size());
    } while (got < 0 && errno == EINTR);
    // For 640 x 480 without padding, luma is 307200 and each chroma plane 76800, since half the
    // line length times half the height is a quarter. A read below 460800 bytes would leave old
    // data in the planes and is refused.
    const size_t luma = static_cast<size_t>(m_bytesPerLine) * m_height;
    const size_t chroma = luma / 4;
    if (got < 0 || static_cast<size_t>(got) < luma + 2 * chroma) {
        CNSLog("FCameraCapture: read of %d x %d picture failed (%zd bytes): %s", m_width, m_height, got,
               got < 0 ? std::strerror(errno) : "short picture");
        return false;
    }
    sample = FCameraSample();
    sample.format = FCameraSample::FormatYU12;
    sample.planeCount = 3;
    sample.width = m_width;
    sample.height = m_height;
    sample.planes[0] = m_buffer.data();
    sample.planes[1] = m_buffer.data() + luma;
    sample.planes[2] = m_buffer.data() + luma + chroma;
    sample.strides[0] = m_bytesPerLine;
    sample.strides[1] = m_bytesPerLine / 2;
    sample.strides[2] = m_bytesPerLine / 2;
    return true;
}

}  // namespace FSpace
