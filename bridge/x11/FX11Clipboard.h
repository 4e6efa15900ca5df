// The X CLIPBOARD selection on the library's own connection and event
// thread: a version that counts every owner change (XFixes), reading the
// owner's targets as container parts (INCR included, bounded by the
// clipboard length setting), and owning the selection with received data,
// answered to any requestor (INCR above the largest request).
#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FClipboardContainer.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FX11EventThread.h"

namespace FSpace {

class FX11Clipboard {
public:
    struct Timing {
        // Longest wait for one answer of the owner (a target, one INCR chunk).
        std::chrono::milliseconds selectionTimeout{2000};
    };
    static Timing timing();
    static void setTiming(const Timing& timing);

    // On a new connection to displayName (empty: $DISPLAY); null when the
    // display cannot be opened.
    static std::shared_ptr<FX11Clipboard> start(const std::string& displayName = "");
    // The process's clipboard on $DISPLAY, made on first use (again when
    // $DISPLAY names another display); null without a display.
    static std::shared_ptr<FX11Clipboard> shared();
    ~FX11Clipboard();
    FX11Clipboard(const FX11Clipboard&) = delete;
    FX11Clipboard& operator=(const FX11Clipboard&) = delete;

    // Any thread; each call blocks until the event thread has done it.
    // The version after every owner change the server reported so far;
    // starts at 1, never 0.
    uint64_t version();
    // Any thread, without waiting: the version after the owner changes the
    // event thread has taken in (it takes them in as they arrive); one still
    // on its way shows at a later call. For polls that come again anyway,
    // which version()'s round trip would cost on every turn.
    uint64_t knownVersion() const { return m_version.load(); }
    // The current content as container parts, in the owner's order of
    // targets; none without an owner. Ours is serialized from what we hold.
    std::vector<FClipboardPart> read();
    // Owns the selection with these contents; the version that includes our
    // own owner change.
    uint64_t own(std::vector<FClipboardPlacement> contents);

    // The cache of the pasteboard exchange and the lock that serializes it
    // (one per display, so one per process).
    std::recursive_mutex& theLock() { return m_theLock; }
    FRef<TFBinary<unsigned char>> theClipboardData;
    uint64_t theClipboardVersion = 0;

    const std::string& displayName() const { return m_thread->displayName(); }

private:
    struct Transfer {  // one INCR answer in progress
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        size_t offset = 0;
    };

    FX11Clipboard() = default;
    bool setUp();
    // On the event thread:
    void onEvent(XEvent& event);
    void answerRequest(const XSelectionRequestEvent& request);
    void continueTransfer(const XPropertyEvent& event);
    std::optional<std::string> convert(Atom target, Atom* type);
    // type SelectionNotify: the answer for target atom; PropertyNotify: a new value of property atom.
    bool waitFor(XEvent& event, int type, Atom atom, std::chrono::steady_clock::time_point deadline,
                 Time time = CurrentTime);
    std::optional<std::string> readProperty(Atom property, Atom* type, int* format, size_t limit);
    std::vector<FClipboardPart> heldParts() const;
    std::optional<std::string> heldAs(Atom target, Atom* type) const;

    std::shared_ptr<FX11EventThread> m_thread;
    Display* m_display = nullptr;
    Window m_window = 0;
    int m_fixesEventBase = -1;
    uint64_t m_listener = 0;
    size_t m_maxChunk = 0;
    Atom m_clipboard = 0, m_targets = 0, m_utf8 = 0, m_plainUtf8 = 0, m_string = 0, m_rtf = 0, m_html = 0,
         m_incr = 0, m_property = 0, m_timeProbe = 0, m_atom = 0;
    std::atomic<uint64_t> m_version{1};
    // Event thread only:
    std::vector<FClipboardPlacement> m_held;
    bool m_owning = false;
    // The request that made us owner: owner changes the server made before
    // it may still be queued, and must not end the ownership it began.
    unsigned long m_ownSerial = 0;
    std::map<std::pair<Window, Atom>, Transfer> m_transfers;
    uint64_t m_loggedTimeoutAt = 0;

    std::recursive_mutex m_theLock;
};

}  // namespace FSpace
