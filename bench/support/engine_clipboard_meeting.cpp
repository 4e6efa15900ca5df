/*
 * Sends clipboard data from a controller to a sharer in a two-party meeting and confirms delivery
 * by searching the call log of the sharer's scripted grabber. open() hands out a meeting only once
 * setUp() has found both stream and grabber, so sendAndWait() uses them unchecked.
 */
#include "../engine_clipboard_meeting.h"

#include <string>

#include "desktop_sharing_meeting.h"

namespace FSpace::Bench {

namespace {

using namespace FSpace::Testing;

class Meeting : public ClipboardMeeting {
public:
    bool setUp()
    {
        Participant& controller = m_meeting.add();
        Participant& sharer = m_meeting.add();
        m_stream = m_meeting.controlOf(controller, sharer);
        m_grabber = sharer.sharer->engine->lastScriptedGrabber();
        return m_stream && m_grabber;
    }

    bool sendAndWait(const FRef<TFBinary<unsigned char>>& data, long count) override
    {
        const std::string line = "setClipboardData " + std::to_string(data->Size());
        m_stream->sendClipboardData(data);
        return m_meeting.wait([&] {
            // Each poll recounts the whole log, so count is compared with every logged call of
            // this size, earlier sends included.
            long n = 0;
            for (const std::string& call : m_grabber->calls()) {
                n += call == line ? 1 : 0;
            }
            return n >= count;
        });
    }

private:
    SharingMeeting m_meeting;
    FRef<FComSessionEngineRemoteStream> m_stream;
    ScriptedGrabber* m_grabber = nullptr;
};

}  // namespace

std::unique_ptr<ClipboardMeeting> ClipboardMeeting::open()
{
    auto meeting = std::make_unique<Meeting>();
    if (!meeting->setUp()) {
        return nullptr;
    }
    return meeting;
}

}  // namespace FSpace::Bench
