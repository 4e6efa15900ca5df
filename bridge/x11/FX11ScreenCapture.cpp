/*
 * Takes pictures of rectangles of the X root window over a connection of its own, and answers the
 * root's size, the monitor list and the pointer over the same connection. A capture checks the
 * rectangle against the cached root size, leases a root-sized shared memory segment from a small
 * pool, lets the server write into it and passes the image to the caller's function. When all
 * segments are leased it goes through XGetImage instead. The lease lets a caller keep the bytes
 * after the call, as its segment is not handed out again before the last copy goes. The private
 * helpers expect m_lock to be held.
 */
#include "FX11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cmath>

#include "CNSLog.h"

namespace FSpace {

// A segment's memory stays mapped while anything holds it; the pool
// detaches it from the server when it drops it.
struct FX11ScreenCapture::Segment {
    XShmSegmentInfo info{};
    int width = 0;
    int height = 0;
    bool attached = false;
    // Set by the pool (lock held) when handed out, cleared when the lease
    // goes, on whichever thread drops it last.
    std::atomic<bool> leased{false};

    // Only unmaps: makeSegment has already marked the id for removal, so the system reclaims the
    // memory once the server has detached as well. shmat reports failure as -1 rather than null,
    // hence the two tests.
    ~Segment()
    {
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(info.shmaddr);
        }
    }
};

// One hand-out of a segment, shared by all copies of held that a caller keeps. It owns the segment
// too, so the bytes outlive the pool's own reference. The release store pairs with the acquire
// load in leaseSegment: a reader's last reads are finished before a later capture can write there.
struct FX11ScreenCapture::Lease {
    std::shared_ptr<Segment> segment;
    ~Lease() { segment->leased.store(false, std::memory_order_release); }
};

// Waits for a capture running on another thread, then detaches the segments while the connection
// is still open, since the detach is itself a request to the server.
FX11ScreenCapture::~FX11ScreenCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    dropSegments();
    m_connection.close();
}

bool FX11ScreenCapture::open(const std::string& displayName, bool useShm)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Must come first: the segments were attached through the connection that the next call
    // replaces.
    dropSegments();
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

// Asks the server once and then answers from the cache until rootChanged or a failed capture
// clears m_rootKnown. The fields are written only after a good reply.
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
    // True asks for active monitors only. With a live connection a null result becomes an empty
    // list, which differs from none, the sign of a lost server.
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
    // Left and right held together give 1 | 4 = 5.
    p.buttons = ((mask & Button1Mask) ? 1u : 0u) | ((mask & Button2Mask) ? 2u : 0u) | ((mask & Button3Mask) ? 4u : 0u);
    return p;
}

// Empties the pool. A leased segment stays mapped through its lease but can no longer be reused,
// because the pool has forgotten it. After the sync the server has handled the detaches.
void FX11ScreenCapture::dropSegments()
{
    bool detached = false;
    for (const auto& segment : m_segments) {
        if (segment->attached && m_connection.alive()) {
            XShmDetach(m_connection.display(), &segment->info);
            detached = true;
        }
        segment->attached = false;
    }
    if (detached) {
        XSync(m_connection.display(), False);
    }
    m_segments.clear();
}

std::shared_ptr<FX11ScreenCapture::Segment> FX11ScreenCapture::makeSegment(int width, int height)
{
    auto segment = std::make_shared<Segment>();
    segment->width = width;
    segment->height = height;
    // Four bytes for each pixel: 1920 by 1080 takes 8294400 bytes. Both factors are widened first
    // so that the product is not computed in int.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info.shmid < 0) {
        return nullptr;
    }
    segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
    // Marked for removal at once: it goes when the last attachment does.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) {
        segment->info.shmaddr = nullptr;
        return nullptr;
    }
    segment->info.readOnly = False;
    // A refused attach shows only as a later X error. The sync brings it in, and a changed error
    // count then means failure; the segment's destructor unmaps the memory on the way out.
    const uint64_t errors = m_connection.errorCount();
    XShmAttach(m_connection.display(), &segment->info);
    XSync(m_connection.display(), False);
    segment->attached = m_connection.errorCount() == errors && m_connection.alive();
    if (!segment->attached) {
        return nullptr;
    }
    return segment;
}

std::shared_ptr<FX11ScreenCapture::Lease> FX11ScreenCapture::leaseSegment(int width, int height)
{
    // Looking at the first segment is enough: the pool is emptied whenever the size changes, so
    // all segments in it have the same size.
    if (!m_segments.empty() && (m_segments.front()->width != width || m_segments.front()->height != height)) {
        dropSegments();
    }
    std::shared_ptr<Segment> free;
    for (const auto& segment : m_segments) {
        // Only this pool sets the flag, under the lock: a clear flag stays
        // clear until the exchange below.
        if (!segment->leased.load(std::memory_order_acquire)) {
            free = segment;
            break;
        }
    }
    if (!free) {
        // With every segment leased the answer is null, and captureHeld takes the XGetImage path
        // rather than waiting for a reader.
        if (m_segments.size() >= kMaxSegments) {
            return nullptr;
        }
        free = makeSegment(width, height);
        if (!free) {
            return nullptr;
        }
        m_segments.push_back(free);
    }
    free->leased.store(true, std::memory_order_relaxed);
    auto lease = std::make_shared<Lease>();
    lease->segment = std::move(free);
    return lease;
}

bool FX11ScreenCapture::capture(const FOCRect& r, const std::function<void(const _XImage*)>& use)
{
    // Leaves the lease out of the caller's sight, so the bytes count as valid only during the
    // call.
    return captureHeld(r, [&](const _XImage* image, const std::shared_ptr<const void>&) { use(image); });
}

bool FX11ScreenCapture::captureHeld(const FOCRect& r, const HeldUse& use)
{
    // Held until use has returned: use must not call back into a method that locks, as the mutex
    // is not recursive.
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
    // The server would answer a rectangle reaching outside the root with an error, so it is
    // refused before any request.
    if (!rootRect.containsRect(r)) {
        return false;
    }
    const int x = static_cast<int>(r.x);
    const int y = static_cast<int>(r.y);
    const int width = static_cast<int>(r.width);
    const int height = static_cast<int>(r.height);
    const uint64_t errors = m_connection.errorCount();
    std::shared_ptr<Lease> lease = m_shmUsable ? leaseSegment(m_rootWidth, m_rootHeight) : nullptr;
    if (lease) {
        Segment& segment = *lease->segment;
        // An image header of the rectangle's size over the root-sized segment.
        XImage* image = XShmCreateImage(display, m_rootVisual, static_cast<unsigned>(m_rootDepth), ZPixmap,
                                        segment.info.shmaddr, &segment.info, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height));
        if (!image) {
            return false;
        }
        // The call waits for its reply, so an error it caused has been counted by the time the
        // counts are compared.
        const bool ok = XShmGetImage(display, root, image, x, y, AllPlanes) && m_connection.alive() &&
                        m_connection.errorCount() == errors;
        if (ok) {
            use(image, lease);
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
        use(image, nullptr);
    } else {
        m_rootKnown = false;
    }
    if (image) {
        XDestroyImage(image);
    }
    return ok;
}

}  // namespace FSpace
