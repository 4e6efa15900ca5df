// The pasteboard exchange from several threads while another X client keeps
// taking the clipboard over.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FClipboardContainer.h"
#include "FX11Clipboard.h"
#include "PeerProcess.h"
#include "Tal_system_pasteboard.h"
#include "XClients.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

// Each thread has its own pasteboard over one shared clipboard: role 0 polls for changes, role 1
// reads and role 2 writes, while the main thread makes xclip take the selection ten times.
TEST(ClipboardExchangeThreads, ThreeCallersWhileXclipChangesTheOwner)
{
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false));
    const auto clipboard = FX11Clipboard::start(session.display());
    ASSERT_NE(clipboard, nullptr);
    TempDir dir("kmo-pasteboard-mt");
    Xclip xclip(session, dir.path());

    std::atomic<bool> stop{false};
    std::atomic<int> badBlocks{0};
    auto caller = [&](int role) {
        Tal::system_pasteboard pasteboard(clipboard);
        for (int i = 0; !stop.load(); ++i) {
            if (role == 0) {
                pasteboard.getPasteboardVersionChanged();
            } else if (role == 1) {
                const auto block = pasteboard.getPasteboardData(~0ull);
                // A missing block and one that cannot be read back count alike; the total is
                // checked after the threads have ended.
                if (!block || !readClipboardContainer(block->Data(), static_cast<size_t>(block->Size()))) {
                    ++badBlocks;
                }
            } else {
                FRef<TFBinary<unsigned char>> block(new TFBinary<unsigned char>());
                // A failed ASSERT returns from this lambda only, so the other threads run on until
                // stop is set.
                ASSERT_TRUE(writeClipboardContainer({clipboardTextPart("ours " + std::to_string(i))}, *block));
                pasteboard.writeDataToPasteboard(block);
            }
        }
    };
    std::thread a(caller, 0), b(caller, 1), c(caller, 2);
    for (int round = 0; round < 10; ++round) {
        // Not an ASSERT: leaving the test here would destroy threads that are still joinable,
        // which ends the process.
        EXPECT_TRUE(xclip.owns("from xclip", "UTF8_STRING"));
    }
    stop = true;
    // The threads use the locals above by reference, so they must finish before the test returns.
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(badBlocks.load(), 0);

    // Still serving: a last write reaches another client. No xclip child
    // may take the selection after it.
    ASSERT_TRUE(xclip.stopServing());
    Tal::system_pasteboard pasteboard(clipboard);
    FRef<TFBinary<unsigned char>> block(new TFBinary<unsigned char>());
    ASSERT_TRUE(writeClipboardContainer({clipboardTextPart("last")}, *block));
    pasteboard.writeDataToPasteboard(block);
    EXPECT_EQ(xclip.reads("UTF8_STRING"), std::optional<std::string>("last"));
}
