// Typing text that is not on the keyboard: 2,000 CJK characters, each one
// typed through a free key remapped for it, by the grabber's keyboard
// input beside "xdotool type" of the same text, on a private Xvfb with
// openbox. Both are timed until xev, the focused window, has reported the
// key press of an F12 typed after the text; every press is checked there,
// and how many xev read as the character typed is shown beside.

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "PlatUserDefaults.h"
#include "XClients.h"
#include "XvfbSession.h"
#include "bench_ratio.h"
#include "osx_grabber.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int kCharacters = 2000;
// CJK ideographs from U+4E00: none on a US keyboard, all in the BMP, each
// different from all others, so every one needs a free key remapped.
constexpr uint16_t kFirst = 0x4E00;

std::string utf8(uint16_t c)
{
    std::string out;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

// The Xvfb, the xev window every key goes to and the grabber's settings.
struct Desktop {
    Desktop()
    {
        unsetProxyEnvironment();
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        if (!session.start()) {
            std::fprintf(stderr, "no Xvfb: %s\n", session.logs().c_str());
            return;
        }
        if (!xev.start(session, {"-geometry", "400x300+100+100", "-event", "keyboard", "-event", "focus"}) ||
            !xev.waitFor("FocusIn", std::nullopt, 30000)) {
            std::fprintf(stderr, "no xev window: %s\n", session.logs().c_str());
            return;
        }
        // Xlib reads a client's keyboard map at its first key: keys remapped
        // while that read is on the way stay stale for it, whoever remaps
        // them. xev reads it now, so no pass is misread for that.
        int code = -1;
        session.run({"xdotool", "key", "F12"}, &code, 30000);
        if (code != 0 || !xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F12"; },
                                      30000)) {
            std::fprintf(stderr, "xev read no key: %s\n", session.logs().c_str());
            return;
        }
        for (int i = 0; i < kCharacters; ++i) {
            const uint16_t c = static_cast<uint16_t>(kFirst + i);
            text += utf8(c);
            // Xlib names Unicode keysyms on the heap and keeps them.
            const char* name = XKeysymToString(0x1000000u | c);
            names.push_back(name ? name : "");
        }
        ready = true;
    }
    ~Desktop()
    {
        xev.stop();
        FOCMarkerView::resetSettings();
        Platform::PlatUserDefaults::setStandardFolder("");
    }

    // Waits for F12's press, then counts the key presses xev saw since
    // from and those of them it read as the text's character in that place.
    // False when the marker did not come.
    bool arrived(size_t from, int& presses, int& right)
    {
        if (!xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F12"; }, 120000)) {
            return false;
        }
        presses = 0;
        right = 0;
        for (size_t i = from; i < xev.events().size(); ++i) {
            const XevEvent& e = xev.events()[i];
            // The shifts reach a free key's higher symbols.
            if (e.type == "KeyPress" && e.keysym != "F12" && e.keysym != "Shift_L" &&
                e.keysym != "ISO_Level3_Shift") {
                if (static_cast<size_t>(presses) < names.size() && e.keysym == names[static_cast<size_t>(presses)]) {
                    ++right;
                }
                ++presses;
            }
        }
        return true;
    }

    TempDir defaults{"kmo-bench-keyboard"};
    XvfbSession session;
    XevWatcher xev;
    std::string text;
    std::vector<std::string> names;  // keysym names of the text's characters, as xev prints them
    bool ready = false;
};

Desktop& desktop()
{
    static Desktop instance;
    return instance;
}

// Every press must arrive; fewest is lowered to the presses of this pass
// xev read as the character typed, since a client reads a remapped
// keycode's symbol when it gets to the press, by which time the keycode may
// hold another. A pass that misreads must show, whichever pass it is.
bool checked(benchmark::State& state, Desktop& d, size_t from, int& fewest)
{
    int presses = 0, right = 0;
    if (!d.arrived(from, presses, right)) {
        state.SkipWithError("F12 never reached xev");
        return false;
    }
    if (presses != kCharacters) {
        state.SkipWithError("key presses lost");
        return false;
    }
    fewest = std::min(fewest, right);
    return true;
}

// Presses read right in each benchmark's worst pass, printed whole after
// the table (its counters are rounded).
std::map<std::string, int>& rightCounts()
{
    static std::map<std::string, int> counts;
    return counts;
}

void report(benchmark::State& state, const char* name, int right)
{
    state.counters["right"] = right;
    rightCounts()[name] = right;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCharacters);
}

void BM_Keyboard_Grabber_2000_Unmapped(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb");
        return;
    }
    // A grabber of its own: its destructor gives the spare keycode back
    // before xdotool types.
    auto filter = FOCApplicationFilter::defaultFilter();
    filter->initWithDefaultSettings(true, FOCSharingDefaults{}, d.session.display());
    auto grabber = std::make_unique<osx_grabber>(filter, d.session.display());
    if (!grabber->connected()) {
        state.SkipWithError("grabber not connected");
        return;
    }
    // Keys go to the front window once the grabber's list knows it.
    filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
    if (!waitUntil([&] { return filter->keyboardClickAllowedAtFrontWindow(); }, 30000, 20)) {
        state.SkipWithError("xev's window never allowed keys");
        return;
    }
    auto key = [&](uint16_t vk, bool down) {
        FEngineKeybData k;
        k.virtualKey = vk;
        k.down = down ? 1 : 0;
        grabber->KeyboardInput(k);
    };
    int right = kCharacters;
    for (auto _ : state) {
        const size_t from = d.xev.events().size();
        for (int i = 0; i < kCharacters; ++i) {
            FEngineKeybData k;
            k.unicodeChar = static_cast<uint16_t>(kFirst + i);
            k.down = 1;
            grabber->KeyboardInput(k);
        }
        key(0x7B, true);  // F12
        key(0x7B, false);
        if (!checked(state, d, from, right)) {
            return;
        }
    }
    report(state, "grabber", right);
    grabber.reset();
}

void BM_Keyboard_XdotoolType_2000_Unmapped(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb");
        return;
    }
    // No delay between keys, as the grabber types; a UTF-8 locale for the text.
    const std::vector<std::string> argv = {"env",  "LC_ALL=C.UTF-8", "xdotool", "type", "--delay", "0",
                                           "--terminator", "END", d.text, "END", "key", "F12"};
    int right = kCharacters;
    for (auto _ : state) {
        const size_t from = d.xev.events().size();
        int code = -1;
        d.session.run(argv, &code, 120000);
        if (code != 0) {
            state.SkipWithError("xdotool failed");
            return;
        }
        if (!checked(state, d, from, right)) {
            return;
        }
    }
    report(state, "xdotool type", right);
}

BENCHMARK(BM_Keyboard_Grabber_2000_Unmapped)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keyboard_XdotoolType_2000_Unmapped)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times (above 1 means ours is slower)\n");
    if (const auto r = times.ratio("BM_Keyboard_Grabber_2000_Unmapped", "BM_Keyboard_XdotoolType_2000_Unmapped")) {
        std::printf("  2,000 unmapped characters, grabber vs xdotool type %8.3f\n", *r);
    }
    std::printf("\nPresses read as the character typed in the worst pass, of %d\n", kCharacters);
    for (const auto& [name, right] : rightCounts()) {
        std::printf("  %-14s %5d\n", name.c_str(), right);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
