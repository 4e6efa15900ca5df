#pragma once

// What the engine rooms share: the flush notices of the server and the
// checks of what viewers drew and what the server saw.
//
// The server's notice that a sharer's update group was flushed (notice 10),
// sent to the other members once the group's end arrived. What the server
// does with update groups is its own business and our loopback server leaves
// this notice to its tests; the engine draws its viewers' pictures on it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionSlots.h"
#include "TestSessionEngine.h"

namespace FSpace::Testing {

class FlushNotices {
public:
    FlushNotices(LoopbackSessionMeetings& meetings, LoopbackSessionSlots& slots) : m_meetings(meetings), m_slots(slots)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FlushNotices() { stop(); }
    FlushNotices(const FlushNotices&) = delete;
    FlushNotices& operator=(const FlushNotices&) = delete;

    // Ends the sending thread; called before the sessions go.
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // The member's link on the server: it hears the others' flushes.
    void noteLink(int clientId, size_t link)
    {
        std::lock_guard<std::mutex> guard(m_linksLock);
        m_links[clientId] = link;
    }

private:
    void run()
    {
        size_t seen = 0;
        while (!m_stop.load()) {
            std::vector<LoopbackSessionSlots::Group> groups;
            m_slots.waitFor(
                [&] {
                    groups = m_slots.groups();
                    return m_stop.load() || groups.size() > seen;
                },
                1000);
            for (; seen < groups.size() && !m_stop.load(); ++seen) {
                if (groups[seen].begin) {
                    continue;
                }
                std::lock_guard<std::mutex> guard(m_linksLock);
                for (const auto& [clientId, link] : m_links) {
                    if (clientId != groups[seen].clientId) {
                        m_meetings.notify(link, 10);
                    }
                }
            }
        }
    }

    LoopbackSessionMeetings& m_meetings;
    LoopbackSessionSlots& m_slots;
    std::atomic<bool> m_stop{false};
    std::mutex m_linksLock;
    std::map<int, size_t> m_links;
    std::thread m_thread;
};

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
