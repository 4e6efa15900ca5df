// Remote input: the text commands a controlling viewer sends (the remote
// stream's senders) and their parser on the sharing side (the local
// stream's ProcessCommand).

#include <cstdint>
#include <cstdio>
#include <string>

#include "FComSessionEngine.h"

namespace FSpace {

namespace {

// A pointer press this close to the previous left press is a double click.
constexpr int kDoubleClickDistance = 20;

// Optional "-", then digits up to the first other character; wraps in 32 bits.
int32_t readSigned(const FGStr<char>& field)
{
    const char* p = field.c_str();
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    // Accumulating in an unsigned type makes overflow wrap instead of being undefined:
    // "4294967297" reads as 1. An empty field, a lone "-" and text that starts with a letter read
    // as 0.
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    if (negative) {
        // Negated while still unsigned, so "-2147483648" gives the smallest 32-bit value without a
        // signed overflow on the way.
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

// Digits from the first character on (a sign reads as 0), cut to 16 bits.
uint16_t readUnsigned(const FGStr<char>& field)
{
    uint32_t value = 0;
    for (const char* p = field.c_str(); *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    // Only the low 16 bits are kept: "65601" becomes 65601 - 65536 = 65.
    return static_cast<uint16_t>(value & 0xFFFFu);
}

// Changes the ASCII letters a to z only, whatever the locale, so command words compare the same on
// every machine.
FGStr<char> upper(const FGStr<char>& text)
{
    std::string out(text.c_str());
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return FGStr<char>(out.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// The sharing side

void FComSessionEngineStream::ProcessCommand(int clientId, const char* text)
{
    // Counted before any parsing, so null, empty and unknown commands count too.
    m_commands.fetch_add(1);
    const FGStr<char> copy(text != nullptr ? text : "");
    const FGStr<char>::Parts fields = copy.split(FStrToken<char>(":"), 0);
    if (fields.getCount() == 0) {
        return;
    }
    // The first field is the command word and the rest are its arguments: "MI:10:20:1" gives the
    // word "MI" and the arguments "10", "20" and "1".
    FArray<FGStr<char>> args;
    for (long i = 1; i < fields.getCount(); ++i) {
        args.add(fields[i]);
    }
    ProcessCommand(clientId, fields[0], args);
}

// Asked again for each command instead of being remembered, so a change of the control right takes
// effect with the next command. Without an engine nobody has control.
bool FComSessionEngineStream::controlAllowed(int clientId)
{
    return m_engine && m_engine->getClientControlAllowed(clientId, 0);
}

// Dispatches on the command word, which may come in any letter case. A command with too few
// arguments or an unknown word is dropped silently, as the sender gets no reply from here. The
// control right is checked inside each branch or helper that needs it, so a new branch that acts
// on the sharer's machine must do its own check.
void FComSessionEngineStream::ProcessCommand(int clientId, FGStr<char> word, const FArray<FGStr<char>>& args)
{
    if (word.isEmpty()) {
        return;
    }
    const FGStr<char> command = upper(word);
    const long count = args.getCount();
    if (command == "SETCOLOR") {
        if (count >= 1) {
            m_compressor->ColorMode(static_cast<FEngineImageColorMode>(readSigned(args[0])));
        }
    } else if (command == "MONITOR") {
        // Switching the shared monitor shows what the sharer did not choose
        // to show: only a controller may.
        if (count >= 1 && controlAllowed(clientId)) {
            m_compressor->setMonitorByExternalId(readSigned(args[0]));
        }
    } else if (command == "NEWVIDEO") {
        // -1 stands for a request that names no id.
        m_compressor->BeginNewVideo(count >= 1 ? readSigned(args[0]) : -1);
    } else if (command == "MI") {
        pointerCommand(clientId, args);
    } else if (command == "KI") {
        // Exactly four arguments, in the order SendKeybInput writes them: virtual key, up flag,
        // scan code, extended flag. "KI:65:0:30:0" presses key 65.
        if (!controlAllowed(clientId) || count != 4) {
            return;
        }
        FEngineKeybData key;
        key.virtualKey = readUnsigned(args[0]);
        // The wire carries an "up" flag while the grabber wants "down", so the value is inverted:
        // 0 on the wire means pressed.
        key.down = readSigned(args[1]) == 0 ? 1 : 0;
        key.scanCode = readUnsigned(args[2]);
        key.extended = readSigned(args[3]) != 0 ? 1 : 0;
        key.unicodeChar = 0;
        m_grabber->KeyboardInput(key);
    } else if (command == "KIU") {
        if (!controlAllowed(clientId) || count < 1) {
            return;
        }
        // A character travels as one event with down set; no release message exists for it on the
        // wire.
        FEngineKeybData key;
        key.down = 1;
        key.unicodeChar = readUnsigned(args[0]);
        m_grabber->KeyboardInput(key);
    } else if (command == "SPECIAL") {
        specialCommand(clientId, args);
    }
}

// Handles "MI:x:y:buttons" and "MI:x:y:Wdelta". With control the event goes to the grabber;
// without it, a button or move message only shows the viewer's cursor to the sharer, and a wheel
// message does nothing.
void FComSessionEngineStream::pointerCommand(int clientId, const FArray<FGStr<char>>& args)
{
    if (args.getCount() < 2) {
        return;
    }
    const int32_t x = readSigned(args[0]);
    const int32_t y = readSigned(args[1]);
    if (args.getCount() != 3) {
        return;
    }
    const FGStr<char>& third = args[2];
    // Arguments are not upper-cased, so only a capital W marks the wheel. The number follows
    // directly: "W-120" gives a delta of -120.
    if (third.c_str()[0] == 'W') {
        if (!controlAllowed(clientId)) {
            return;
        }
        FEngineMouseData wheel;
        wheel.x = x;
        wheel.y = y;
        wheel.wheelDelta = readSigned(FGStr<char>(third.c_str() + 1));
        wheel.clickCount = 1;
        m_grabber->MouseInput(wheel);
        return;
    }
    // A bit set: 1 left, 2 other, 4 right, 8 double click. So 5 is left and right together, and 9
    // is a double click of the left button.
    const int32_t buttons = readSigned(third);
    const bool left = (buttons & 1) != 0;
    const bool other = (buttons & 2) != 0;
    const bool right = (buttons & 4) != 0;
    // Distances in 64 bits: coordinates are any 32-bit values a peer sends.
    int64_t dx = 0;
    int64_t dy = 0;
    // The distance must be taken before the stored point is overwritten, or it would always be 0.
    // The point is updated ahead of the control check, so presses of viewers without control move
    // it too.
    if (left) {
        dx = static_cast<int64_t>(x) - m_lastLeftPress.x;
        dy = static_cast<int64_t>(y) - m_lastLeftPress.y;
        dx = dx < 0 ? -dx : dx;
        dy = dy < 0 ? -dy : dy;
        m_lastLeftPress = FWinCoords{x, y};
    }
    // The position is put through the grabber's TransformCoords before it goes to the listeners,
    // while the injected events below carry the coordinates as they came.
    if (!controlAllowed(clientId)) {
        FComSessionEngineShowCursorArgs cursor;
        cursor.clientId = clientId;
        cursor.position = m_grabber->TransformCoords(FWinCoords{x, y});
        cursor.leftButton = left;
        cursor.rightButton = right;
        if (m_engine) {
            m_engine->ShowCursor.raise(m_engine.get(), cursor);
        }
        return;
    }
    FEngineMouseData mouse;
    mouse.x = x;
    mouse.y = y;
    // Each axis is tested on its own. With the last left press at (100,100), "MI:115:120:9" gives
    // dx 15 and dy 20 and passes; with y at 121 the message is dropped. It never goes on to the
    // ordinary path below.
    if ((buttons & 8) != 0) {
        if (left && dx <= kDoubleClickDistance && dy <= kDoubleClickDistance) {
            mouse.leftButton = true;
            mouse.clickCount = 2;
            m_grabber->MouseInput(mouse);
            m_doubleClickPending = true;
        }
        return;
    }
    // The first ordinary message after a double click, normally the release, carries the count 2
    // as well, so that press and release match. The flag is cleared at once, and later messages
    // count 1 again.
    mouse.clickCount = m_doubleClickPending ? 2 : 1;
    m_doubleClickPending = false;
    mouse.leftButton = left;
    mouse.otherButton = other;
    mouse.rightButton = right;
    m_grabber->MouseInput(mouse);
}

// FILTER comes before the common control check because switching it on needs no control. The other
// sub-commands all need it.
void FComSessionEngineStream::specialCommand(int clientId, const FArray<FGStr<char>>& args)
{
    const long count = args.getCount();
    if (count >= 1 && !args[0].isEmpty() && upper(args[0]) == "FILTER" && count == 2) {
        // Filtering only hides more; lifting it needs control.
        const bool on = args[1] == "ON";
        if (on || controlAllowed(clientId)) {
            m_grabber->FilterDesktop(on);
        }
        return;
    }
    if (!controlAllowed(clientId) || count < 1 || args[0].isEmpty()) {
        return;
    }
    const FGStr<char> sub = upper(args[0]);
    if (sub == "ALTTAB" || sub == "CTRLESC") {
        m_grabber->sendSpecialKeys(sub);
    } else if (sub == "CTRLALTDEL") {
        m_grabber->sendSAS();
    } else if (sub == "TASKMGR") {
        m_grabber->startTaskManager();
    } else if (sub == "LOCK" && count == 2) {
        // Only the exact text "ON" locks; any other second argument unlocks. The event is raised
        // before the grabber acts.
        FComSessionEngine::ScreenlockArg lock;
        lock.locked = args[1] == "ON";
        if (m_engine) {
            m_engine->Screenlock.raise(m_engine.get(), lock);
        }
        m_grabber->lockScreen(lock.locked);
    }
}

// ---------------------------------------------------------------------------
// The viewing side

namespace {

std::string decimal(long long value)
{
    return std::to_string(value);
}

}  // namespace

// Goes to destination 0 with the stream's key, whose client id tells the receiving engines which
// sharer is meant. Without an engine the text is dropped.
void FComSessionEngineRemoteStream::send(const std::string& text)
{
    if (m_engine) {
        m_engine->sendCommand(0, m_key, text.c_str());
    }
}

void FComSessionEngineRemoteStream::RequestNewVideo(int id)
{
    send("NEWVIDEO:" + decimal(id));
}

void FComSessionEngineRemoteStream::setMonitorId(int id)
{
    send("MONITOR:" + decimal(id));
}

// The request is stored before it is sent, so ColorMode() reports the wanted mode until pictures
// in that mode arrive.
void FComSessionEngineRemoteStream::ColorMode(FEngineImageColorMode mode)
{
    m_requestedColorMode.store(static_cast<int>(mode));
    send("SETCOLOR:" + decimal(static_cast<int>(mode)));
}

// A stored 0 means that no request is open. With a request for 3 and pictures still in mode 2 this
// returns 3; once pictures arrive in mode 3, the request is cleared and the received mode counts
// from then on.
FEngineImageColorMode FComSessionEngineRemoteStream::ColorMode()
{
    const FEngineImageColorMode received = m_decompressor->ColorMode();
    int requested = m_requestedColorMode.load();
    if (requested == 0) {
        return received;
    }
    if (requested != static_cast<int>(received)) {
        return static_cast<FEngineImageColorMode>(requested);
    }
    // The pictures carry the mode now; a newer request stays.
    m_requestedColorMode.compare_exchange_strong(requested, 0);
    return received;
}

// The result says whether this client has control, not whether the text went out. It is sent
// without control too, because the sharer then shows this viewer's cursor.
bool FComSessionEngineRemoteStream::pointerSent(const std::string& text)
{
    FReference<FComSession> session = m_engine ? m_engine->Session() : FReference<FComSession>();
    if (!session) {
        return false;
    }
    send(text);
    return m_engine->getClientControlAllowed(session->ClientId(), m_key.iClientId);
}

bool FComSessionEngineRemoteStream::SendMouseInput(int x, int y, MouseButton buttons)
{
    return pointerSent("MI:" + decimal(x) + ":" + decimal(y) + ":" + decimal(static_cast<int>(buttons)));
}

bool FComSessionEngineRemoteStream::SendMouseInput(int x, int y, int wheel)
{
    return pointerSent("MI:" + decimal(x) + ":" + decimal(y) + ":W" + decimal(wheel));
}

// The flag goes out as "1" for a release, which the parser turns back into its down field.
void FComSessionEngineRemoteStream::SendKeybInput(short virtualKey, bool up, short scanCode, bool extended)
{
    send("KI:" + decimal(virtualKey) + ":" + (up ? "1" : "0") + ":" + decimal(scanCode) + ":" +
         (extended ? "1" : "0"));
}

void FComSessionEngineRemoteStream::SendUnicodeInput(unsigned short character)
{
    send("KIU:" + decimal(character));
}

void FComSessionEngineRemoteStream::SendAltTab()
{
    send("SPECIAL:ALTTAB");
}

void FComSessionEngineRemoteStream::SendCtrlEsc()
{
    send("SPECIAL:CTRLESC");
}

void FComSessionEngineRemoteStream::SendCtrlAltDel()
{
    send("SPECIAL:CTRLALTDEL");
}

bool FComSessionEngineRemoteStream::IsMouseInputAllowed()
{
    FReference<FComSession> session = m_engine ? m_engine->Session() : FReference<FComSession>();
    // The session is set only when the engine is, so testing the session covers both pointers.
    return session && m_engine->getClientControlAllowed(session->ClientId(), m_key.iClientId);
}

bool FComSessionEngineRemoteStream::canSendMousemove()
{
    return m_engine && m_engine->canSendEngineData();
}

// Addressed to the sharer alone, unlike the commands, which go to destination 0.
void FComSessionEngineRemoteStream::sendClipboardData(FRef<TFBinary<unsigned char>> data)
{
    if (m_engine) {
        m_engine->sendClipboardData(m_key.iClientId, data);
    }
}

}  // namespace FSpace
