/*
 * Moves clipboard content between the X selection and the serialized container. Public calls first
 * resolve the clipboard through clipboard() and answer 0, false or no data when there is none. The
 * container and the version it belongs to are cached on the FX11Clipboard itself, so objects that
 * share a clipboard share the cache, while the last seen version belongs to each object. Writing
 * and clearing take ownership, read the result back into the cache and record its version, so an
 * object's own change is not reported to it as a new one.
 */
#include "Tal_system_pasteboard.h"

#include <cstdlib>
#include <mutex>

#include "CNSLog.h"
#include "FClipboardContainer.h"
#include "FX11Clipboard.h"

namespace FSpace::Tal {

system_pasteboard::system_pasteboard(const std::string& displayName) : m_displayName(displayName) {}

system_pasteboard::system_pasteboard(std::shared_ptr<FX11Clipboard> clipboard)
    : m_clipboard(std::move(clipboard))
{
    // Spends the once flag, so the lookup in clipboard() never runs and the clipboard given here
    // stays in place, even when it is null.
    std::call_once(m_lookUp, [] {});
}

system_pasteboard::~system_pasteboard() = default;

std::shared_ptr<FX11Clipboard> system_pasteboard::clipboard()
{
    // Threads racing on the first call wait for a single lookup. Its result is kept for the life
    // of the object, so a null one is not tried again.
    std::call_once(m_lookUp, [this] {
        // The process's clipboard serves $DISPLAY; another display (a
        // grabber's own) gets a clipboard that ends with this object, so
        // its connection never outlives the user of that display.
        const char* display = std::getenv("DISPLAY");
        if (m_displayName.empty() || (display && m_displayName == display)) {
            m_clipboard = FX11Clipboard::shared();
        } else {
            m_clipboard = FX11Clipboard::start(m_displayName);
        }
    });
    return m_clipboard;
}

uint64_t system_pasteboard::getPasteboardVersion()
{
    const auto board = clipboard();
    if (!board) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(board->theLock());
    return board->version();
}

uint64_t system_pasteboard::getPasteboardVersionSoFar()
{
    const auto board = clipboard();
    return board ? board->knownVersion() : 0;
}

bool system_pasteboard::getPasteboardVersionChanged()
{
    const auto board = clipboard();
    if (!board) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(board->theLock());
    const uint64_t version = board->version();
    // The last seen version starts at 0, so the first call reports a change for any other version.
    // Reporting it also consumes it: the next call answers false until the version moves again.
    if (version == m_lastSeenVersion) {
        return false;
    }
    m_lastSeenVersion = version;
    return true;
}

uint64_t system_pasteboard::readDataFromPasteboard(FX11Clipboard& board)
{
    // The version before reading: a change while reading makes the next
    // request read again instead of keeping older content under its number.
    const uint64_t version = board.version();
    const std::vector<FClipboardPart> parts = board.read();
    CNSLog("--- Serializing Pasteboard formats: %d ---", static_cast<int>(parts.size()));
    for (const FClipboardPart& part : parts) {
        if (part.size != 0) {
            CNSLog("Serializing Pasteboard format: %d type: %s, size: %d", static_cast<int>(part.format),
                   part.format == FClipboardFormatText ? "UTF8_STRING"
                   : part.format == FClipboardFormatRtf ? "text/rtf"
                                                        : "text/html",
                   static_cast<int>(part.size));
        }
    }
    CNSLog("--- Pasteboard formats serialized ---");
    FRef<TFBinary<unsigned char>> data(new TFBinary<unsigned char>());
    // On failure the null reference is cached under this version too, so a request for the same
    // version gets no data without another read.
    if (!writeClipboardContainer(parts, *data)) {
        data = FRef<TFBinary<unsigned char>>();
    }
    board.theClipboardData = data;
    board.theClipboardVersion = version;
    return version;
}

FRef<TFBinary<unsigned char>> system_pasteboard::getPasteboardData(uint64_t version)
{
    const auto board = clipboard();
    if (!board) {
        return FRef<TFBinary<unsigned char>>();
    }
    std::lock_guard<std::recursive_mutex> guard(board->theLock());
    // Compares with the cached version, not the clipboard's present one. With 7 cached, a request
    // for 7 returns the cache untouched, while 6 or 8 reads the clipboard and returns what it
    // holds now.
    if (version != board->theClipboardVersion) {
        readDataFromPasteboard(*board);
    }
    return board->theClipboardData;
}

uint64_t system_pasteboard::writeDataToPasteboard(FRef<TFBinary<unsigned char>> data)
{
    const auto board = clipboard();
    if (!board) {
        return 0;
    }
    std::vector<FClipboardPart> parts;
    // The container is parsed before the lock is taken. Empty or unreadable data leaves parts
    // empty.
    if (data && data->Size() > 0) {
        if (auto read = readClipboardContainer(data->Data(), static_cast<size_t>(data->Size()))) {
            parts = std::move(*read);
            CNSLog("--- Pasteboard data received ---");
        } else {
            CNSLog("Pasteboard data received that is no clipboard container");
        }
    }
    std::lock_guard<std::recursive_mutex> guard(board->theLock());
    // A null reference places nothing and reads nothing: the cached version is the answer and
    // counts as seen.
    if (!data) {
        m_lastSeenVersion = board->theClipboardVersion;
        return m_lastSeenVersion;
    }
    std::vector<FClipboardPlacement> placed = placeClipboardParts(parts);
    // With nothing to place, the present owner keeps the clipboard, but the content is still read
    // below and its version returned.
    if (!placed.empty()) {
        for (const FClipboardPlacement& item : placed) {
            if (item.kind == FClipboardPlacement::Kind::Text) {
                CNSLog("Pasteboard set string data with size: %d", static_cast<int>(item.bytes.size()));
            } else {
                CNSLog("Pasteboard set binary data of type: %s",
                       item.kind == FClipboardPlacement::Kind::Rtf ? "text/rtf" : "text/html");
            }
        }
        board->own(std::move(placed));
    }
    const uint64_t version = readDataFromPasteboard(*board);
    CNSLog("--- Received Pasteboard data processed, clipboard version: %ld ---", static_cast<long>(version));
    m_lastSeenVersion = version;
    return version;
}

uint64_t system_pasteboard::clearPasteboard()
{
    const auto board = clipboard();
    if (!board) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(board->theLock());
    board->own({FClipboardPlacement{FClipboardPlacement::Kind::Text, std::string()}});
    m_lastSeenVersion = readDataFromPasteboard(*board);
    return m_lastSeenVersion;
}

}  // namespace FSpace::Tal
