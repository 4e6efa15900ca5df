/*
 * Reads and owns the X CLIPBOARD selection, with the X work of the public calls handed to one
 * event thread through runAndWait(). When reading, the owner is first asked for its list of
 * targets, then each wanted target is converted into a property of a hidden window and collected
 * from there, in pieces if the owner says so. When owning, the contents are held here and requests
 * from other clients are answered as their events arrive; large answers become transfers that
 * advance each time the requestor deletes the last piece. Owner changes raise a version number,
 * and the serial of our own claim decides whether a reported change can end our ownership. The
 * held contents, transfers and ownership flag have no lock, so they must be touched on the event
 * thread.
 */
#include "FX11Clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "CNSLog.h"
#include "FEncSettings.h"
#include "FTimingSetting.h"

namespace FSpace {

namespace {

FTimingSetting<FX11Clipboard::Timing>& clipboardTiming()
{
    // Built at the first call, so it is ready however early another static initializer asks for
    // it.
    static FTimingSetting<FX11Clipboard::Timing> setting;
    return setting;
}

// Answers in flight to requestors that read in pieces; the oldest goes
// when more start, so a requestor that never reads cannot hold memory.
constexpr size_t MaxTransfers = 8;

// Converts by way of UTF-16 units and turns whatever Latin-1 cannot hold into a question mark.
// U+00E9 arrives as bytes E9 00, unit 0x00E9, and leaves as the byte E9; U+20AC is above 0xFF and
// leaves as '?'.
std::string toLatin1(const std::string& utf8)
{
    const std::string units = utf8ToUtf16le(utf8);
    std::string out;
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(units[i]) | static_cast<unsigned char>(units[i + 1]) << 8;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Together with the loop's own step this passes over the low surrogate. U+1F600 is
            // D83D DE00 and so gives one '?', not two.
            i += 2;  // the pair is one character
        }
        out.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
    }
    return out;
}

// What waitFor() and the draining loop in convert() look for in the queue. The meaning of atom
// depends on type, and time is compared for SelectionNotify alone.
struct EventMatch {
    Window window;
    int type;
    Atom atom;  // PropertyNotify: the property; SelectionNotify: the target
    Time time = CurrentTime;  // SelectionNotify: the request's time
};

// Predicate for XCheckIfEvent, which runs it while holding the display, so it must not call Xlib
// itself. For SelectionNotify, xany.window overlays the requestor field, so the window test works
// for both event types.
Bool matches(Display*, XEvent* event, XPointer arg)
{
    const auto* want = reinterpret_cast<const EventMatch*>(arg);
    if (event->type != want->type || event->xany.window != want->window) {
        return False;
    }
    if (event->type == PropertyNotify) {
        // Our own reads delete the property and raise PropertyNotify too; the state test keeps
        // those deletions from passing for new data.
        return event->xproperty.atom == want->atom && event->xproperty.state == PropertyNewValue;
    }
    // A late answer to an earlier request for the same target carries that
    // request's time. Owners that answer with no time at all still count.
    return event->xselection.target == want->atom &&
           (event->xselection.time == want->time || event->xselection.time == CurrentTime);
}

}  // namespace

FX11Clipboard::Timing FX11Clipboard::timing()
{
    return clipboardTiming().get();
}

void FX11Clipboard::setTiming(const Timing& timing)
{
    // convert() takes the timing once at its start, so a change reaches the next conversion and
    // not one under way.
    clipboardTiming().set(timing);
}

std::shared_ptr<FX11Clipboard> FX11Clipboard::start(const std::string& displayName)
{
    // The constructor is private, which rules out make_shared. From here on an early return runs
    // the destructor, which copes with a missing thread and a missing window.
    std::shared_ptr<FX11Clipboard> clipboard(new FX11Clipboard());
    clipboard->m_thread = FX11EventThread::start(displayName);
    if (!clipboard->m_thread) {
        return nullptr;
    }
    bool ready = false;
    // ready and clipboard are captured by reference; that holds because runAndWait() returns after
    // setUp() has run.
    clipboard->m_thread->runAndWait([&] { ready = clipboard->setUp(); });
    return ready ? clipboard : nullptr;
}

std::shared_ptr<FX11Clipboard> FX11Clipboard::shared()
{
    static std::mutex lock;
    static std::shared_ptr<FX11Clipboard> instance;
    const char* display = std::getenv("DISPLAY");
    const std::string name = display ? display : "";
    // Held through start() as well, so two threads that arrive together cannot open two
    // connections.
    std::lock_guard<std::mutex> guard(lock);
    if (name.empty()) {
        return nullptr;
    }
    // A dead event thread also leads to a new clipboard, so a restarted server is picked up at the
    // next call. Callers that still hold the old pointer keep the old object. A failed start
    // leaves instance null, and the next call tries again.
    if (!instance || instance->displayName() != name || !instance->m_thread->alive()) {
        instance = start(name);
    }
    return instance;
}

FX11Clipboard::~FX11Clipboard()
{
    if (m_thread) {
        // The listener holds a plain this pointer, so it is taken off before anything it uses goes
        // away.
        m_thread->removeEventListener(m_listener);
        m_thread->runAndWait([this] {
            // The window is still 0 when setUp() gave up early, and a lost connection takes no
            // more requests.
            if (m_window != 0 && m_thread->alive()) {
                XDestroyWindow(m_display, m_window);
                XFlush(m_display);
            }
        });
    }
}

// Runs once, on the event thread. False leaves m_window at 0 and no listener registered.
bool FX11Clipboard::setUp()
{
    FX11Connection& connection = m_thread->connection();
    m_display = connection.display();
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!connection.alive() || !XFixesQueryExtension(m_display, &m_fixesEventBase, &errorBase) ||
        !XFixesQueryVersion(m_display, &major, &minor)) {
        return false;
    }
    // Never mapped: it serves as our identity as owner and as the place where other owners put
    // their answers.
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), -10, -10, 1, 1, 0, 0, 0);
    // convert() waits for PropertyNotify on this window, for the time stamp as well as for pieces;
    // without this mask each of those waits would time out.
    XSelectInput(m_display, m_window, PropertyChangeMask);
    m_clipboard = connection.atom("CLIPBOARD");
    m_targets = connection.atom("TARGETS");
    m_utf8 = connection.atom("UTF8_STRING");
    m_plainUtf8 = connection.atom("text/plain;charset=utf-8");
    m_string = XA_STRING;
    m_rtf = connection.atom("text/rtf");
    m_html = connection.atom("text/html");
    m_incr = connection.atom("INCR");
    m_property = connection.atom("KMO_SELECTION");
    m_timeProbe = connection.atom("KMO_SELECTION_TIME");
    m_atom = XA_ATOM;
    // An owner whose window is destroyed or whose client exits empties the clipboard without a new
    // owner, so those two cases are asked for too and count as changes.
    XFixesSelectSelectionInput(m_display, m_window, m_clipboard, XFixesSetSelectionOwnerNotifyMask |
                                                                     XFixesSelectionWindowDestroyNotifyMask |
                                                                     XFixesSelectionClientCloseNotifyMask);
    // Zero when the server has no extended requests; the plain limit applies then. Both are in
    // units of four bytes.
    const long extended = XExtendedMaxRequestSize(m_display);
    const long words = extended > 0 ? extended : XMaxRequestSize(m_display);
    // The 1024 bytes leave room for the request's own fields. A limit of 65535 units gives 262140
    // - 1024 = 261116 bytes; a larger limit is capped at 262144.
    m_maxChunk = std::min<size_t>(static_cast<size_t>(words) * 4 - 1024, 256 * 1024);
    // Registered after the atoms, the event base and the chunk size are set, since onEvent() and
    // what it calls depend on all of them.
    m_listener = m_thread->addEventListener([this](XEvent& event) { onEvent(event); });
    XSync(m_display, False);
    return true;
}

void FX11Clipboard::onEvent(XEvent& event)
{
    // The server assigns extension event numbers at run time, so the type is compared with a base
    // plus an offset and cannot be a switch case.
    if (event.type == m_fixesEventBase + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        if (notify.selection == m_clipboard) {
            m_version.fetch_add(1);
            // The serial names the last request the server had handled when it sent the event.
            // With a claim at serial 120, a change stamped 118 still raises the version but leaves
            // our contents alone; one stamped 121 with another owner drops them.
            if (notify.owner != m_window && event.xany.serial >= m_ownSerial) {
                m_owning = false;
                m_held.clear();
            }
        }
    } else if (event.type == SelectionRequest) {
        answerRequest(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.window == m_window &&
               event.xany.serial >= m_ownSerial) {
        // Transfers stay when ownership ends: each has its own copy of the data, so a requestor in
        // the middle of reading still gets the rest.
        m_owning = false;
        m_held.clear();
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        continueTransfer(event.xproperty);
    }
}

uint64_t FX11Clipboard::version()
{
    m_thread->runAndWait([this] {
        if (m_thread->alive()) {
            // The round trip brings in every event the server sent before its reply; handling them
            // then lets onEvent() raise the counter before it is read.
            XSync(m_display, False);
            m_thread->handlePendingEvents();
        }
    });
    return m_version.load();
}

// The first held item that can serve the target wins. An empty result leaves type untouched, and
// answerRequest() turns it into a refusal.
std::optional<std::string> FX11Clipboard::heldAs(Atom target, Atom* type) const
{
    for (const FClipboardPlacement& item : m_held) {
        const bool text = item.kind == FClipboardPlacement::Kind::Text;
        if (text && (target == m_utf8 || target == m_plainUtf8)) {
            *type = target;
            return item.bytes;
        }
        if (text && target == m_string) {
            *type = m_string;
            // The STRING target means Latin-1, so this is the one case where the held bytes are
            // not handed out as they are.
            return toLatin1(item.bytes);
        }
        if ((item.kind == FClipboardPlacement::Kind::Rtf && target == m_rtf) ||
            (item.kind == FClipboardPlacement::Kind::Html && target == m_html)) {
            *type = target;
            return item.bytes;
        }
    }
    return std::nullopt;
}

// Sends a SelectionNotify in every case, since the requestor would otherwise wait for its timeout.
void FX11Clipboard::answerRequest(const XSelectionRequestEvent& request)
{
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = request.display;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    // Clients older than the conventions name no property: the target serves.
    const Atom property = request.property != None ? request.property : request.target;
    // None means refused. It is replaced once something has been written to the requestor's
    // property.
    answer.property = None;
    if (request.selection == m_clipboard && m_owning) {
        if (request.target == m_targets) {
            // Xlib takes format 32 data as an array of C long, even where long has 64 bits; an
            // array of 32-bit integers would be misread there. Holding text and HTML yields five
            // entries: TARGETS, the three text targets and text/html.
            std::vector<long> targets = {static_cast<long>(m_targets)};
            for (const FClipboardPlacement& item : m_held) {
                if (item.kind == FClipboardPlacement::Kind::Text) {
                    for (Atom a : {m_utf8, m_plainUtf8, m_string}) {
                        targets.push_back(static_cast<long>(a));
                    }
                } else {
                    targets.push_back(static_cast<long>(item.kind == FClipboardPlacement::Kind::Rtf ? m_rtf : m_html));
                }
            }
            XChangeProperty(m_display, request.requestor, property, m_atom, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            answer.property = property;
        } else {
            Atom type = None;
            if (const std::optional<std::string> data = heldAs(request.target, &type)) {
                if (data->size() > m_maxChunk) {
                    if (m_transfers.size() >= MaxTransfers) {
                        m_transfers.erase(m_transfers.begin());
                    }
                    // Selected before the INCR property is written, so that the deletion which
                    // asks for the first piece cannot be missed. Event masks are kept per client,
                    // so the requestor's own mask is unaffected.
                    XSelectInput(m_display, request.requestor, PropertyChangeMask);
                    // INCR carries a size as a hint; the data itself waits for continueTransfer().
                    // It is a long for the same reason as the target list.
                    long size = static_cast<long>(data->size());
                    XChangeProperty(m_display, request.requestor, property, m_incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                    m_transfers[{request.requestor, property}] = Transfer{request.requestor, property, type, *data, 0};
                } else {
                    XChangeProperty(m_display, request.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
                }
                answer.property = property;
            }
        }
    }
    // Sent after the property is written, because the requestor reads it on this notice. If its
    // window is gone, the protocol error is counted by the connection's handler and does not end
    // the process.
    XSendEvent(m_display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(m_display);
}

void FX11Clipboard::continueTransfer(const XPropertyEvent& event)
{
    // Deletions that belong to no transfer also arrive here, among them those that readProperty()
    // causes on our own window.
    const auto found = m_transfers.find({event.window, event.atom});
    if (found == m_transfers.end()) {
        return;
    }
    Transfer& transfer = found->second;
    // With pieces of 262144 bytes, 600000 bytes go out as 262144, 262144, 75712 and then 0. The
    // last, empty write is required: it tells the requestor that the data is complete.
    const size_t chunk = std::min(m_maxChunk, transfer.data.size() - transfer.offset);
    XChangeProperty(m_display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset),
                    static_cast<int>(chunk));
    transfer.offset += chunk;
    if (chunk == 0) {
        XSelectInput(m_display, transfer.requestor, NoEventMask);
        m_transfers.erase(found);
    }
    XFlush(m_display);
}

// Waits on the event thread itself, so nothing else is dispatched meanwhile. Events that do not
// match stay queued in their order and are handled afterwards.
bool FX11Clipboard::waitFor(XEvent& event, int type, Atom atom, std::chrono::steady_clock::time_point deadline,
                            Time time)
{
    EventMatch want{m_window, type, atom, time};
    for (;;) {
        if (!m_thread->alive()) {
            return false;
        }
        // Looks at the queue before the clock, so an answer that has already arrived counts even
        // when the deadline has passed.
        if (XCheckIfEvent(m_display, &event, matches, reinterpret_cast<XPointer>(&want))) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Polling the bare socket is sound because the check above has already moved readable data
        // into Xlib's queue. The cap of 100 ms makes the loop look again at whether the connection
        // is alive.
        pollfd wait{ConnectionNumber(m_display), POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// A property that does not exist is no failure: the call succeeds with type None, which is how
// convert() tells a missing piece from an empty one.
std::optional<std::string> FX11Clipboard::readProperty(Atom property, Atom* type, int* format, size_t limit)
{
    // The server deletes the property with the read that reaches its end, in
    // one request: an owner sending pieces writes the next one on the
    // deletion, so a separate delete could remove a piece written after the
    // read found nothing, unread.
    FClipboardPropertyRead reading(limit);
    for (;;) {
        Atom actualType = None;
        int actualFormat = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(m_display, m_window, property, reading.offset(), reading.units(), True,
                               AnyPropertyType, &actualType, &actualFormat, &count, &after, &bytes) != Success) {
            return std::nullopt;
        }
        *type = actualType;
        *format = actualFormat;
        const FClipboardPropertyRead::Step step = reading.add(actualFormat, count, after, bytes);
        if (bytes != nullptr) {
            XFree(bytes);
        }
        if (step == FClipboardPropertyRead::Step::OverLimit) {
            // With bytes left over the server has not deleted the property, so it is done here;
            // with none left the read itself did it.
            if (after > 0) {
                XDeleteProperty(m_display, m_window, property);
            }
            XFlush(m_display);
            return std::nullopt;
        }
        if (step == FClipboardPropertyRead::Step::Done) {
            break;
        }
    }
    XFlush(m_display);
    return reading.take();
}

// Runs on the event thread. Type receives what the last read reported, so after an INCR answer it
// is the type of the pieces and not INCR.
std::optional<std::string> FX11Clipboard::convert(Atom target, Atom* type)
{
    // Half of SIZE_MAX keeps the setting within size_t on any platform and leaves headroom for
    // sums.
    const size_t limit = static_cast<size_t>(std::min<unsigned long long>(FEncSettings::clipboardMaxLength(), SIZE_MAX / 2));
    const auto wait = timing().selectionTimeout;
    XDeleteProperty(m_display, m_window, m_property);
    // Once this returns, the notices of all earlier writes are in the queue, where the loop below
    // can drop them.
    XSync(m_display, False);
    // Notices of earlier writes to our property would pass for a new piece.
    XEvent stale;
    EventMatch old{m_window, PropertyNotify, m_property};
    while (XCheckIfEvent(m_display, &stale, matches, reinterpret_cast<XPointer>(&old))) {
    }
    // A request of its own time, so that the answer to an earlier one that
    // timed out cannot pass for this one's: the server stamps an empty append
    // to our probe property.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    XChangeProperty(m_display, m_window, m_timeProbe, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(m_display);
    XEvent event;
    if (!waitFor(event, PropertyNotify, m_timeProbe, deadline)) {
        return std::nullopt;
    }
    const Time requestTime = event.xproperty.time;
    XConvertSelection(m_display, m_clipboard, target, m_property, m_window, requestTime);
    XFlush(m_display);
    if (!waitFor(event, SelectionNotify, target, deadline, requestTime)) {
        return std::nullopt;
    }
    // The owner answered but cannot supply this target.
    if (event.xselection.property == None) {
        return std::nullopt;
    }
    int format = 0;
    std::optional<std::string> data = readProperty(m_property, type, &format, limit);
    // For INCR, the read has just deleted the property, and that deletion is the owner's signal to
    // write the first piece.
    if (!data || *type != m_incr) {
        return data;
    }
    // In pieces: each deletion asks for the next, an empty one ends it.
    FClipboardPieces pieces(limit);
    for (;;) {
        // Each piece gets a fresh wait, so a long transfer may exceed the timeout in total. The
        // notice for the INCR property itself is still queued and usually ends the first wait,
        // which is one way to reach the None case below.
        if (!waitFor(event, PropertyNotify, m_property, std::chrono::steady_clock::now() + wait)) {
            return std::nullopt;
        }
        // Bounded by the room that is left, so the pieces together are held to the limit and not
        // each one alone.
        const std::optional<std::string> chunk = readProperty(m_property, type, &format, pieces.room());
        if (!chunk || !pieces.add(*chunk)) {
            CNSLog("Clipboard: answer above %zu bytes dropped", limit);
            return std::nullopt;
        }
        if (*type == None) {
            // The notice of a piece already read; an owner that only ever
            // takes its pieces back would keep this thread here for good.
            if (!pieces.emptyNotice()) {
                CNSLog("Clipboard: the owner's pieces never came, answer dropped");
                return std::nullopt;
            }
            continue;
        }
        // A property that exists but holds nothing is the owner's end mark.
        if (chunk->empty()) {
            return pieces.take();
        }
    }
}

std::vector<FClipboardPart> FX11Clipboard::heldParts() const
{
    std::vector<FClipboardPart> parts;
    for (const FClipboardPlacement& item : m_held) {
        if (item.kind == FClipboardPlacement::Kind::Text) {
            parts.push_back(clipboardTextPart(item.bytes));
        } else {
            const bool rtf = item.kind == FClipboardPlacement::Kind::Rtf;
            parts.push_back(FClipboardPart{rtf ? FClipboardFormatRtf : FClipboardFormatHtml,
                                           rtf ? FClipboardNameRtf : FClipboardNameHtml,
                                           static_cast<uint32_t>(item.bytes.size()), item.bytes});
        }
    }
    return parts;
}

std::vector<FClipboardPart> FX11Clipboard::read()
{
    std::vector<FClipboardPart> parts;
    // A failure inside leaves parts empty or shorter; callers get no separate error.
    m_thread->runAndWait([&] {
        if (!m_thread->alive()) {
            return;
        }
        const Window owner = XGetSelectionOwner(m_display, m_clipboard);
        if (owner == None) {
            return;
        }
        if (owner == m_window && m_owning) {
            // Asking ourselves would wait on this very thread.
            parts = heldParts();
            return;
        }
        Atom type = None;
        const std::optional<std::string> targets = convert(m_targets, &type);
        // A list of targets must have type ATOM; other data cannot be taken as one.
        if (!targets || type != m_atom) {
            // Logged once per version, so that repeated reads of the same silent owner do not fill
            // the log. The field starts at 0 and versions at 1, so the first failure is always
            // logged.
            if (m_loggedTimeoutAt != m_version.load()) {
                m_loggedTimeoutAt = m_version.load();
                CNSLog("Clipboard: the owner did not list its formats");
            }
            return;
        }
        for (const unsigned long value : clipboardWantedTargets(clipboardTargetList(*targets), m_utf8, m_rtf, m_html)) {
            const Atom target = static_cast<Atom>(value);
            // A target that fails is left out and the others are still tried, each with its own
            // wait.
            std::optional<std::string> data = convert(target, &type);
            if (!data) {
                char* name = XGetAtomName(m_display, target);
                CNSLog("Clipboard: format %s not delivered, left out", name ? name : "?");
                if (name) {
                    XFree(name);
                }
                continue;
            }
            if (target == m_utf8) {
                parts.push_back(clipboardTextPart(*data));
            } else {
                // Anything that is neither UTF8_STRING nor text/rtf is labelled HTML, which relies
                // on clipboardWantedTargets() choosing among the three atoms it is given.
                const bool rtf = target == m_rtf;
                // Braced initializers are evaluated left to right, so the size is taken before the
                // string is moved. As ordinary function arguments the order would not be
                // guaranteed.
                parts.push_back(FClipboardPart{rtf ? FClipboardFormatRtf : FClipboardFormatHtml,
                                               rtf ? FClipboardNameRtf : FClipboardNameHtml,
                                               static_cast<uint32_t>(data->size()), std::move(*data)});
            }
        }
    });
    return parts;
}

// Returns the version in every case, also when the connection is dead or another client took the
// selection at once.
uint64_t FX11Clipboard::own(std::vector<FClipboardPlacement> contents)
{
    m_thread->runAndWait([&] {
        if (!m_thread->alive()) {
            return;
        }
        // Owner changes still queued belong before ours.
        XSync(m_display, False);
        m_thread->handlePendingEvents();
        m_held = std::move(contents);
        m_transfers.clear();
        m_owning = true;
        // The serial that the very next request will get. No other request may come between this
        // line and the claim, or onEvent() would compare with the wrong one.
        m_ownSerial = NextRequest(m_display);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        // Our own owner change comes back through XFixes: the version
        // returned includes it.
        XSync(m_display, False);
        // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
        // This comes before the events are handled, so that requests already queued are answered
        // by the true state.
        m_owning = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        m_thread->handlePendingEvents();
        if (!m_owning) {
            m_held.clear();
        }
    });
    return m_version.load();
}

}  // namespace FSpace
