#include "FX11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>

#include "CNSLog.h"

namespace FSpace {

struct FX11ScreenCapture::Segment {
    XShmSegmentInfo info{};
    int width = 0;
    int height = 0;
    bool attached = false;
};

FX11ScreenCapture::~FX11ScreenCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    dropSegment();
    m_connection.close();
}

bool FX11ScreenCapture::open(const std::string& displayName, bool useShm)
{
    std::lock_guard<std::mutex> guard(m_lock);
    dropSegment();
    if (!m_connection.open(displayName)) {
        return false;
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    m_shmUsable = useShm && XShmQueryVersion(m_connection.display(), &major, &minor, &pixmaps);
    return true;
}

bool FX11ScreenCapture::alive() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connection.alive();
}

void FX11ScreenCapture::rootChanged()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rootKnown = false;
}

bool FX11ScreenCapture::rootAttributes()
{
    if (m_rootKnown) {
        return true;
    }
    if (!m_connection.alive()) {
        return false;
    }
    Display* display = m_connection.display();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) || !m_connection.alive()) {
        return false;
    }
    m_rootWidth = attributes.width;
    m_rootHeight = attributes.height;
    m_rootDepth = attributes.depth;
    m_rootVisual = attributes.visual;
    m_rootKnown = true;
    return true;
}

std::optional<FOCRect> FX11ScreenCapture::rootRect()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_connection.alive() || !rootAttributes()) {
        return std::nullopt;
    }
    return FOCRect{0, 0, static_cast<double>(m_rootWidth), static_cast<double>(m_rootHeight)};
}

std::optional<std::vector<FX11Monitor>> FX11ScreenCapture::monitors()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_connection.alive()) {
        return std::nullopt;
    }
    Display* display = m_connection.display();
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (!m_connection.alive()) {
        if (info) {
            XRRFreeMonitors(info);
        }
        return std::nullopt;
    }
    std::vector<FX11Monitor> out;
    for (int i = 0; info && i < count; ++i) {
        // Atoms are 29-bit values: never 0 for a name, and they fit an int.
        out.push_back(FX11Monitor{static_cast<int32_t>(info[i].name),
                                  FOCRect{static_cast<double>(info[i].x), static_cast<double>(info[i].y),
                                          static_cast<double>(info[i].width), static_cast<double>(info[i].height)}});
    }
    if (info) {
        XRRFreeMonitors(info);
    }
    return out;
}

std::optional<FX11ScreenCapture::Pointer> FX11ScreenCapture::pointer()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_connection.alive()) {
        return std::nullopt;
    }
    Display* display = m_connection.display();
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                       &mask) ||
        !m_connection.alive()) {
        return std::nullopt;
    }
    Pointer p{rootX, rootY, 0};
    p.buttons = ((mask & Button1Mask) ? 1u : 0u) | ((mask & Button2Mask) ? 2u : 0u) | ((mask & Button3Mask) ? 4u : 0u);
    return p;
}

void FX11ScreenCapture::dropSegment()
{
    if (!m_segment) {
        return;
    }
    if (m_segment->attached && m_connection.alive()) {
        XShmDetach(m_connection.display(), &m_segment->info);
        XSync(m_connection.display(), False);
    }
    if (m_segment->info.shmaddr && m_segment->info.shmaddr != reinterpret_cast<char*>(-1)) {
        shmdt(m_segment->info.shmaddr);
    }
    delete m_segment;
    m_segment = nullptr;
}

bool FX11ScreenCapture::ensureSegment(int width, int height)
{
    if (m_segment && m_segment->width == width && m_segment->height == height) {
        return true;
    }
    dropSegment();
    auto* segment = new Segment();
    segment->width = width;
    segment->height = height;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info.shmid < 0) {
        delete segment;
        return false;
    }
    segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
    // Marked for removal at once: it goes when the last attachment does.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) {
        segment->info.shmaddr = nullptr;
        delete segment;
        return false;
    }
    segment->info.readOnly = False;
    const uint64_t errors = m_connection.errorCount();
    XShmAttach(m_connection.display(), &segment->info);
    XSync(m_connection.display(), False);
    segment->attached = m_connection.errorCount() == errors && m_connection.alive();
    m_segment = segment;
    if (!segment->attached) {
        dropSegment();
        return false;
    }
    return true;
}

bool FX11ScreenCapture::capture(const FOCRect& r, const std::function<void(const _XImage*)>& use)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_connection.alive() || r.isEmpty()) {
        return false;
    }
    Display* display = m_connection.display();
    const Window root = DefaultRootWindow(display);
    if (!rootAttributes()) {
        return false;
    }
    const FOCRect rootRect{0, 0, static_cast<double>(m_rootWidth), static_cast<double>(m_rootHeight)};
    if (!rootRect.containsRect(r)) {
        return false;
    }
    const int x = static_cast<int>(r.x);
    const int y = static_cast<int>(r.y);
    const int width = static_cast<int>(r.width);
    const int height = static_cast<int>(r.height);
    const uint64_t errors = m_connection.errorCount();
    if (m_shmUsable && ensureSegment(m_rootWidth, m_rootHeight)) {
        // An image header of the rectangle's size over the root-sized segment.
        XImage* image = XShmCreateImage(display, m_rootVisual, static_cast<unsigned>(m_rootDepth), ZPixmap,
                                        m_segment->info.shmaddr, &m_segment->info, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height));
        if (!image) {
            return false;
        }
        const bool ok = XShmGetImage(display, root, image, x, y, AllPlanes) && m_connection.alive() &&
                        m_connection.errorCount() == errors;
        if (ok) {
            use(image);
        } else {
            m_rootKnown = false;  // perhaps the root shrank before the event came
        }
        image->data = nullptr;  // the segment's, not the image's
        XDestroyImage(image);
        return ok;
    }
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    const bool ok = image && m_connection.alive() && m_connection.errorCount() == errors;
    if (ok) {
        use(image);
    } else {
        m_rootKnown = false;
    }
    if (image) {
        XDestroyImage(image);
    }
    return ok;
}

}  // namespace FSpace
