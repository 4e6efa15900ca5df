// The pasteboard exchange: the clipboard's version, its content serialized
// into the clipboard container (cached per version), and writing a received
// container onto the clipboard. Backed by the X CLIPBOARD selection; without
// a display the version stays 0, there is no data and what is given is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace {
class FX11Clipboard;
}

namespace FSpace::Tal {

// Any thread: every access runs under the clipboard's one lock.
class system_pasteboard {
public:
    // The clipboard of displayName, looked up at the first call: the
    // process's one when that is $DISPLAY (or empty), else one of this
    // object's own.
    explicit system_pasteboard(const std::string& displayName = "");
    explicit system_pasteboard(std::shared_ptr<FX11Clipboard> clipboard);
    virtual ~system_pasteboard();

    virtual uint64_t getPasteboardVersion();
    // The version as far as it is known without asking the display (see
    // FX11Clipboard::knownVersion): for a poll that comes again.
    uint64_t getPasteboardVersionSoFar();
    // Whether the version differs from the one this object last saw or made.
    bool getPasteboardVersionChanged();
    // The container of the clipboard, read anew when version is not the
    // cached one (all ones forces a read).
    virtual FRef<TFBinary<unsigned char>> getPasteboardData(uint64_t version);
    // Places a received container; the version that describes it.
    virtual uint64_t writeDataToPasteboard(FRef<TFBinary<unsigned char>> data);
    // Owns the clipboard with empty text; the version.
    uint64_t clearPasteboard();

private:
    std::shared_ptr<FX11Clipboard> clipboard();
    // Under the lock: serializes the clipboard into the cache.
    uint64_t readDataFromPasteboard(FX11Clipboard& clipboard);

    const std::string m_displayName;
    std::once_flag m_lookUp;
    std::shared_ptr<FX11Clipboard> m_clipboard;
    uint64_t m_lastSeenVersion = 0;  // under the clipboard's lock
};

}  // namespace FSpace::Tal
