#pragma once

// What the engine rooms share: the checks of what viewers drew and what the
// server saw. The server's slots send the notice that an update group was
// flushed (notice 10), on which the engine draws its viewers' pictures.

#include <gtest/gtest.h>

#include <vector>

#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionSlots.h"
#include "TestSessionEngine.h"

namespace FSpace::Testing {
using Server::LoopbackSessionSlots;

inline constexpr int kWaitMs = 120000;

// The viewer's picture of the stream equals the sharer's screen.
inline bool viewerConverged(const LoopbackSessionSlots& slots, TestSessionEngine& viewer, ScriptedGrabber& screen,
                            const FEngineKey& key, int timeoutMs = kWaitMs)
{
    return slots.waitFor(
        [&] {
            OffscreenRenderer* renderer = viewer.rendererFor(key);
            return renderer != nullptr && screen.differingPixels(*renderer) == 0;
        },
        timeoutMs);
}

// The sharer's update groups alternate begin and end on the server.
inline void expectGroupsPaired(const LoopbackSessionSlots& slots, int clientId)
{
    int open = 0;
    size_t seen = 0;
    for (const auto& group : slots.groups()) {
        if (group.clientId != clientId) {
            continue;
        }
        ++seen;
        EXPECT_EQ(group.prefix, std::wstring(FComSessionEngine::ImagePrefix));
        open += group.begin ? 1 : -1;
        ASSERT_GE(open, 0);
        ASSERT_LE(open, 1) << "two groups in flight";
    }
    EXPECT_GT(seen, 0u);
}

}  // namespace FSpace::Testing
