// The pasteboard exchange on the CLIPBOARD selection of a private X server,
// against xclip as the other client, and X clients of the test's own that
// answer badly.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "FClipboardContainer.h"
#include "FEncSettings.h"
#include "FX11Clipboard.h"
#include "PeerProcess.h"
#include "Tal_system_pasteboard.h"
#include "TransportTestKit.h"
#include "XClients.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;
using FTest::FCapturedSystemLog;

namespace {

constexpr uint64_t AllOnes = ~0ull;

class ClipboardExchangeXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Owners here deliver: a loaded machine may keep xclip off the processor for longer
        // than the default wait, which only the owners that never answer should meet.
        FX11Clipboard::Timing patient;
        patient.selectionTimeout = std::chrono::milliseconds(30000);
        FX11Clipboard::setTiming(patient);
        ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false));
        clipboard = FX11Clipboard::start(session.display());
        ASSERT_NE(clipboard, nullptr);
        pasteboard = std::make_unique<Tal::system_pasteboard>(clipboard);
    }
    void TearDown() override { FX11Clipboard::setTiming(FX11Clipboard::Timing()); }

    // xclip owns the clipboard with the file's bytes as target; waits until
    // our side has seen the owner change.
    void xclipOwns(const std::string& bytes, const std::string& target)
    {
        const uint64_t before = clipboard->version();
        ASSERT_TRUE(xclip.owns(bytes, target));
        ASSERT_TRUE(waitUntil([&] { return clipboard->version() != before; }, 60000));
    }
    // What xclip reads from the clipboard as target.
    std::string xclipReads(const std::string& target)
    {
        const std::optional<std::string> read = xclip.reads(target);
        EXPECT_TRUE(read.has_value()) << target;
        return read.value_or("");
    }

    std::vector<FClipboardPart> partsOf(const FRef<TFBinary<unsigned char>>& block)
    {
        EXPECT_TRUE(block);
        if (!block) {
            return {};
        }
        const auto parts = readClipboardContainer(block->Data(), static_cast<size_t>(block->Size()));
        EXPECT_TRUE(parts.has_value());
        return parts.value_or(std::vector<FClipboardPart>{});
    }

    FRef<TFBinary<unsigned char>> container(const std::vector<FClipboardPart>& parts)
    {
        FRef<TFBinary<unsigned char>> block(new TFBinary<unsigned char>());
        EXPECT_TRUE(writeClipboardContainer(parts, *block));
        return block;
    }

    TempDir dir{"kmo-pasteboard"};
    XvfbSession session;
    Xclip xclip{session, dir.path()};
    std::shared_ptr<FX11Clipboard> clipboard;
    std::unique_ptr<Tal::system_pasteboard> pasteboard;
};

FClipboardPart named(uint32_t format, const std::string& name, const std::string& body)
{
    return FClipboardPart{format, name, static_cast<uint32_t>(body.size()), body};
}

// The owner's notice for request: property None refuses it.
void answer(Display* display, const XSelectionRequestEvent& request, Atom property)
{
    XSelectionEvent notice{};
    notice.type = SelectionNotify;
    notice.requestor = request.requestor;
    notice.selection = request.selection;
    notice.target = request.target;
    notice.property = property;
    notice.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notice));
    XFlush(display);
}

// Serves requests on display's own thread until stop, handing each to serve.
template <class Serve>
void serveRequests(Display* display, const std::atomic<bool>& stop, Serve serve)
{
    while (!stop.load()) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionRequest) {
                serve(event.xselectionrequest);
            }
        }
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        ::poll(&wait, 1, 20);
    }
}

}  // namespace

TEST_F(ClipboardExchangeXvfb, NoOwnerGivesAnEmptyContainer)
{
    EXPECT_GE(pasteboard->getPasteboardVersion(), 1u);
    const auto block = pasteboard->getPasteboardData(AllOnes);
    ASSERT_TRUE(block);
    TFBinary<unsigned char> payload;
    EXPECT_TRUE(partsOf(block).empty());
    EXPECT_EQ(block->Data()[0], 4);  // stored length: the count alone
}

TEST_F(ClipboardExchangeXvfb, TextFromAnotherClient)
{
    xclipOwns("ab", "UTF8_STRING");
    const auto block = pasteboard->getPasteboardData(AllOnes);
    ASSERT_TRUE(block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->Data()), 4), std::string("\x13\0\0\0", 4));
    const auto parts = partsOf(block);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].format, 13u);
    EXPECT_EQ(parts[0].name, "");
    EXPECT_EQ(parts[0].body, std::string("a\0b\0\0\0", 6));
    // Cached while the version stands; a new owner is read anew.
    const uint64_t version = pasteboard->getPasteboardVersion();
    EXPECT_EQ(pasteboard->getPasteboardData(version).get(), block.get());
    xclipOwns("\xe2\x82\xac", "UTF8_STRING");
    EXPECT_NE(pasteboard->getPasteboardVersion(), version);
    const auto parts2 = partsOf(pasteboard->getPasteboardData(pasteboard->getPasteboardVersion()));
    ASSERT_EQ(parts2.size(), 1u);
    EXPECT_EQ(parts2[0].body, std::string("\xac\x20\0\0", 4));
}

// The version a poll reads without a round trip: it follows every owner
// change as the event thread takes it in, never ahead of the asked one.
TEST_F(ClipboardExchangeXvfb, TheVersionSoFarFollowsOwnerChangesWithoutAsking)
{
    const uint64_t before = pasteboard->getPasteboardVersion();
    EXPECT_EQ(pasteboard->getPasteboardVersionSoFar(), before);
    xclipOwns("ab", "UTF8_STRING");
    ASSERT_TRUE(waitUntil([&] { return pasteboard->getPasteboardVersionSoFar() != before; }, 10000));
    EXPECT_LE(pasteboard->getPasteboardVersionSoFar(), pasteboard->getPasteboardVersion());
    EXPECT_EQ(pasteboard->getPasteboardVersionSoFar(), pasteboard->getPasteboardVersion());
}

TEST_F(ClipboardExchangeXvfb, RichTextAndHtmlFromAnotherClientByType)
{
    for (const auto& [target, format] :
         {std::pair<std::string, uint32_t>{"text/rtf", FClipboardFormatRtf}, {"text/html", FClipboardFormatHtml}}) {
        SCOPED_TRACE(target);
        xclipOwns("<html>body</html>", target);
        const auto parts = partsOf(pasteboard->getPasteboardData(AllOnes));
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].format, format);
        EXPECT_EQ(parts[0].body, "<html>body</html>");
    }
}

TEST_F(ClipboardExchangeXvfb, WrittenContainerServesOtherClientsByType)
{
    FCapturedSystemLog log;
    for (const bool rtfFirst : {true, false}) {
        SCOPED_TRACE(rtfFirst);
        const FClipboardPart rtf = named(FClipboardFormatRtf, FClipboardNameRtf, "{\\rtf1 caf\\'e9}");
        const FClipboardPart text = clipboardTextPart("caf\xc3\xa9 \xe2\x82\xac");
        const auto parts = rtfFirst ? std::vector<FClipboardPart>{rtf, text} : std::vector<FClipboardPart>{text, rtf};
        const uint64_t version = pasteboard->writeDataToPasteboard(container(parts));
        EXPECT_EQ(version, pasteboard->getPasteboardVersion());
        EXPECT_FALSE(pasteboard->getPasteboardVersionChanged());
        EXPECT_EQ(xclipReads("text/rtf"), "{\\rtf1 caf\\'e9}");
        EXPECT_EQ(xclipReads("UTF8_STRING"), "caf\xc3\xa9 \xe2\x82\xac");
        EXPECT_EQ(xclipReads("text/plain;charset=utf-8"), "caf\xc3\xa9 \xe2\x82\xac");
        EXPECT_EQ(xclipReads("STRING"), "caf\xe9 ?");
        const std::string targets = xclipReads("TARGETS");
        EXPECT_NE(targets.find("text/rtf"), std::string::npos);
        EXPECT_EQ(targets.find("text/html"), std::string::npos);
        // Reading back serializes what we hold, in our order.
        const auto back = partsOf(pasteboard->getPasteboardData(AllOnes));
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[rtfFirst ? 0 : 1].body, rtf.body);
        EXPECT_EQ(back[rtfFirst ? 1 : 0].body, text.body);
        EXPECT_FALSE(pasteboard->getPasteboardVersionChanged());
    }
    xclipOwns("new", "UTF8_STRING");
    EXPECT_TRUE(pasteboard->getPasteboardVersionChanged());
    EXPECT_FALSE(pasteboard->getPasteboardVersionChanged());
    EXPECT_TRUE(log.book().contains("--- Received Pasteboard data processed, clipboard version:"));
}

TEST_F(ClipboardExchangeXvfb, HtmlIsPlacedFromItsStartTag)
{
    const std::string header = "Version:0.9\r\nStartHTML:0000000097\r\n<html><b>x</b></html>";
    pasteboard->writeDataToPasteboard(container({named(FClipboardFormatHtml, FClipboardNameHtml, header)}));
    EXPECT_EQ(xclipReads("text/html"), "<html><b>x</b></html>");

    // Nothing placeable: the clipboard keeps what it had.
    const uint64_t before = pasteboard->getPasteboardVersion();
    pasteboard->writeDataToPasteboard(container({named(FClipboardFormatHtml, FClipboardNameHtml, "<b>x</b>")}));
    EXPECT_EQ(pasteboard->getPasteboardVersion(), before);
    EXPECT_EQ(xclipReads("text/html"), "<html><b>x</b></html>");
}

TEST_F(ClipboardExchangeXvfb, ClearOwnsWithEmptyText)
{
    xclipOwns("ab", "UTF8_STRING");
    const uint64_t version = pasteboard->clearPasteboard();
    EXPECT_EQ(version, pasteboard->getPasteboardVersion());
    EXPECT_EQ(xclipReads("UTF8_STRING"), "");
    const auto parts = partsOf(pasteboard->getPasteboardData(AllOnes));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, std::string("\0\0", 2));
}

TEST_F(ClipboardExchangeXvfb, TenMegabytesCrossBothWaysInPieces)
{
    std::string big(10 * 1024 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 997) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    pasteboard->writeDataToPasteboard(container({named(FClipboardFormatRtf, FClipboardNameRtf, big)}));
    const std::string out = xclipReads("text/rtf");
    EXPECT_EQ(out.size(), big.size());
    EXPECT_TRUE(out == big);

    xclipOwns(big, "text/html");
    const auto parts = partsOf(pasteboard->getPasteboardData(AllOnes));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body.size(), big.size());
    EXPECT_TRUE(parts[0].body == big);
}

TEST_F(ClipboardExchangeXvfb, AnswerAboveTheClipboardLimitIsLeftOut)
{
    FCapturedSystemLog log;
    FEncSettings::set(FEncSettings::ClipboardMaxLength, "1048576");
    xclipOwns(std::string(2 * 1024 * 1024, 'h'), "text/html");
    EXPECT_TRUE(partsOf(pasteboard->getPasteboardData(AllOnes)).empty());
    FEncSettings::set(FEncSettings::ClipboardMaxLength, nullptr);
    EXPECT_TRUE(log.book().contains("format text/html not delivered, left out"));
}

// A clipboard owner on a connection of the test's own, serving requests on
// its own thread once serve() is called. The clipboard's answer wait is cut
// to 1.5 s: long enough that a loaded machine still answers a listing in
// time, so only what the owner withholds runs into it.
class OwnerClient {
public:
    explicit OwnerClient(const std::string& name)
    {
        FX11Clipboard::Timing quick;
        quick.selectionTimeout = std::chrono::milliseconds(1500);
        FX11Clipboard::setTiming(quick);
        XInitThreads();
        display = XOpenDisplay(name.c_str());
        if (display != nullptr) {
            window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
            clipboard = XInternAtom(display, "CLIPBOARD", False);
            targets = XInternAtom(display, "TARGETS", False);
            utf8 = XInternAtom(display, "UTF8_STRING", False);
            incr = XInternAtom(display, "INCR", False);
        }
    }
    ~OwnerClient()
    {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
    template <class Serve>
    void serve(Serve each)
    {
        thread = std::thread([this, each] { serveRequests(display, stop, each); });
    }
    void own()
    {
        XLockDisplay(display);
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        XSync(display, False);
        XUnlockDisplay(display);
    }
    // Answers a TARGETS request with TARGETS and UTF8_STRING.
    void listText(const XSelectionRequestEvent& request)
    {
        long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        answer(display, request, request.property);
    }
    // The owner is going: a serving loop of its own ends.
    bool stopping() const { return stop.load(); }

    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, utf8 = 0, incr = 0;

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Owners that do not deliver: one that never answers, one that starts a
// transfer in pieces and sends none.
TEST_F(ClipboardExchangeXvfb, OwnersThatDoNotDeliver)
{
    FCapturedSystemLog log;
    OwnerClient owner(session.display());
    ASSERT_NE(owner.display, nullptr);

    // Silent: owns and never reads its events.
    const uint64_t before = clipboard->version();
    owner.own();
    ASSERT_TRUE(waitUntil([&] { return clipboard->version() != before; }, 60000));
    EXPECT_TRUE(partsOf(pasteboard->getPasteboardData(AllOnes)).empty());
    EXPECT_TRUE(log.book().contains("Clipboard: the owner did not list its formats"));

    // Stray INCR: lists UTF8_STRING, answers it with INCR and sends no piece.
    owner.serve([&owner](const XSelectionRequestEvent& request) {
        if (request.target == owner.targets) {
            owner.listText(request);
            return;
        }
        long size = 1 << 20;
        XChangeProperty(owner.display, request.requestor, request.property, owner.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        answer(owner.display, request, request.property);
    });
    EXPECT_TRUE(partsOf(pasteboard->getPasteboardData(AllOnes)).empty());
    EXPECT_TRUE(log.book().contains("Clipboard: format UTF8_STRING not delivered, left out"));
}

struct EventMatch {
    Window window;
    Atom property;
};

Bool isDeletion(Display*, XEvent* event, XPointer arg)
{
    const auto* want = reinterpret_cast<const EventMatch*>(arg);
    return event->type == PropertyNotify && event->xproperty.window == want->window &&
           event->xproperty.atom == want->property && event->xproperty.state == PropertyDelete;
}

// An owner that answers in pieces but takes each piece back as soon as it
// wrote it: every notice of a new piece finds the property gone. The read
// gives up after a run of such notices instead of following the owner for
// as long as it goes on; the owner stops when the read returns, or after
// far more pieces than the read may follow.
TEST_F(ClipboardExchangeXvfb, AnOwnerThatTakesEveryPieceBackIsLeftOut)
{
    FCapturedSystemLog log;
    constexpr int Pieces = 20000;
    // Before the owner, whose thread reads them until the owner is gone.
    std::atomic<bool> readDone{false};
    std::atomic<int> written{0};
    OwnerClient owner(session.display());
    ASSERT_NE(owner.display, nullptr);
    owner.serve([&](const XSelectionRequestEvent& request) {
        if (request.target == owner.targets) {
            owner.listText(request);
            return;
        }
        long size = 1 << 20;
        XSelectInput(owner.display, request.requestor, PropertyChangeMask);
        XChangeProperty(owner.display, request.requestor, request.property, owner.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        answer(owner.display, request, request.property);
        // As the protocol has it, the pieces start once the reader has
        // deleted the announcement.
        EventMatch deleted{request.requestor, request.property};
        XEvent event;
        while (!readDone.load() && !owner.stopping() &&
               !XCheckIfEvent(owner.display, &event, isDeletion, reinterpret_cast<XPointer>(&deleted))) {
            pollfd wait{ConnectionNumber(owner.display), POLLIN, 0};
            ::poll(&wait, 1, 100);
        }
        const unsigned char piece = 'x';
        while (!readDone.load() && !owner.stopping() && written.load() < Pieces) {
            // Written and taken back in one go: the server has done both by
            // the time the reader asks for the piece.
            XChangeProperty(owner.display, request.requestor, request.property, owner.utf8, 8, PropModeReplace,
                            &piece, 1);
            XDeleteProperty(owner.display, request.requestor, request.property);
            XFlush(owner.display);
            ++written;
            pollfd pace{ConnectionNumber(owner.display), 0, 0};
            ::poll(&pace, 1, 1);
        }
    });
    const uint64_t before = clipboard->version();
    owner.own();
    ASSERT_TRUE(waitUntil([&] { return clipboard->version() != before; }, 60000));
    EXPECT_TRUE(partsOf(pasteboard->getPasteboardData(AllOnes)).empty());
    readDone = true;
    EXPECT_LT(written.load(), Pieces);
    EXPECT_TRUE(log.book().contains("Clipboard: the owner's pieces never came, answer dropped"));
    EXPECT_TRUE(log.book().contains("Clipboard: format UTF8_STRING not delivered, left out"));
}

// An owner that answers a request only after the requester gave up on it and
// asked again: the late refusal belongs to the first request and must not pass
// for the answer to the second.
TEST_F(ClipboardExchangeXvfb, ALateAnswerIsNotTheNextRequestsAnswer)
{
    FCapturedSystemLog log;
    OwnerClient owner(session.display());
    ASSERT_NE(owner.display, nullptr);
    std::optional<XSelectionRequestEvent> held;
    owner.serve([&owner, &held](const XSelectionRequestEvent& request) {
        if (!held && request.target == owner.targets) {
            held = request;  // the first request goes unanswered for now
            return;
        }
        if (held) {
            answer(owner.display, *held, None);
            held.reset();
        }
        if (request.target == owner.targets) {
            owner.listText(request);
            return;
        }
        XChangeProperty(owner.display, request.requestor, request.property, owner.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("fresh"), 5);
        answer(owner.display, request, request.property);
    });
    const uint64_t before = clipboard->version();
    owner.own();
    EXPECT_TRUE(waitUntil([&] { return clipboard->version() != before; }, 60000));
    EXPECT_TRUE(partsOf(pasteboard->getPasteboardData(AllOnes)).empty());
    EXPECT_TRUE(log.book().contains("Clipboard: the owner did not list its formats"));
    const auto parts = partsOf(pasteboard->getPasteboardData(AllOnes));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, std::string("f\0r\0e\0s\0h\0\0\0", 12));
}

// Another client takes the clipboard at about the moment we do. Whoever the
// server names as owner at the end holds it: when that is us, what we wrote
// must still be served, even if the other client's change was still on its
// way to us when ours was made.
TEST_F(ClipboardExchangeXvfb, AnOwnerChangeJustBeforeOursDoesNotEndOurs)
{
    OwnerClient other(session.display());
    ASSERT_NE(other.display, nullptr);
    int oursAtTheEnd = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        const std::string text = "ours " + std::to_string(round);
        std::atomic<bool> go{false};
        std::thread taker([&] {
            while (!go.load()) {
            }
            // Sweep the other change across the span of ours.
            std::this_thread::sleep_for(std::chrono::microseconds(25 * (round % 12)));
            other.own();
        });
        go = true;
        clipboard->own({{FClipboardPlacement::Kind::Text, text}});
        taker.join();
        XLockDisplay(other.display);
        const Window owner = XGetSelectionOwner(other.display, other.clipboard);
        XUnlockDisplay(other.display);
        if (owner == other.window) {
            continue;
        }
        ++oursAtTheEnd;
        const std::vector<FClipboardPart> parts = clipboard->read();
        ASSERT_FALSE(parts.empty()) << "round " << round << ": the server names us, but we serve nothing";
        EXPECT_EQ(parts.front().body, clipboardTextPart(text).body) << "round " << round;
    }
    EXPECT_GT(oursAtTheEnd, 0);
}
