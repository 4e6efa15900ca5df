// The grabber's own capture connection: pictures of root rectangles through
// a few MIT-SHM segments the size of the root (made again when the root size
// changes), or plain XGetImage when the server has no MIT-SHM or every
// segment is still held; also the monitor list and the pointer. A failed
// capture (an X error, a lost server) answers nothing.
//
// Threads: any; one lock serializes every use of the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FOCGeometry.h"
#include "FX11Connection.h"
#include "active_displays.h"

struct _XImage;

namespace FSpace {

class FX11ScreenCapture {
public:
    FX11ScreenCapture() = default;
    ~FX11ScreenCapture();
    FX11ScreenCapture(const FX11ScreenCapture&) = delete;
    FX11ScreenCapture& operator=(const FX11ScreenCapture&) = delete;

    // False when the display cannot be opened. useShm false keeps to
    // XGetImage (benchmarks compare the two).
    bool open(const std::string& displayName, bool useShm = true);
    bool alive() const;

    // The root's size; none when the server is gone.
    std::optional<FOCRect> rootRect();
    // The active monitors in the server's order.
    std::optional<std::vector<FX11Monitor>> monitors();
    // The pointer position in root coordinates and the Button1..3 mask
    // (bit 0 left, 1 middle, 2 right); none when the server is gone.
    struct Pointer {
        int x = 0;
        int y = 0;
        uint32_t buttons = 0;
    };
    std::optional<Pointer> pointer();

    // Captures r (whole pixels, inside the root) and hands the image to use
    // while the lock is held; false, without calling use, when r is empty,
    // not inside the root, or the server reports an error.
    bool capture(const FOCRect& r, const std::function<void(const _XImage*)>& use);
    // The same, and use may keep the image's bytes: while a copy of held
    // lives, no capture writes into them and they stay mapped (even after
    // this object is gone). A null held: the bytes are valid during the
    // call only.
    using HeldUse = std::function<void(const _XImage*, const std::shared_ptr<const void>& held)>;
    bool captureHeld(const FOCRect& r, const HeldUse& use);
    bool usesShm() const { return m_shmUsable; }
    // Segments at most: the grab being made, the one not yet framed, the
    // back buffer made of an earlier grab, and an older back buffer a
    // reader on another thread may still hold.
    static constexpr size_t kMaxSegments = 4;
    // The root may have changed size: the next capture asks the server again.
    void rootChanged();

private:
    struct Segment;
    struct Lease;
    // A free segment of the root's size, now leased (lock held); null when
    // none can be had.
    std::shared_ptr<Lease> leaseSegment(int width, int height);
    std::shared_ptr<Segment> makeSegment(int width, int height);
    void dropSegments();
    // The root's attributes, asked for once per change (lock held).
    bool rootAttributes();

    mutable std::mutex m_lock;  // leaf: guards everything below
    FX11Connection m_connection;
    bool m_shmUsable = false;
    std::vector<std::shared_ptr<Segment>> m_segments;
    bool m_rootKnown = false;
    int m_rootWidth = 0;
    int m_rootHeight = 0;
    int m_rootDepth = 0;
    Visual* m_rootVisual = nullptr;
};

}  // namespace FSpace
