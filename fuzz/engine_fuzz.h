#pragma once

// The desktop-sharing engine as a running service of a test-driver session
// over the scripted packager (client 3 of session 1, listed itself), with participants
// 2, 4 and 5, for the engine's fuzz targets: no period of the session or of the
// engine runs during a fuzz run.

#include <string>

#include "TestSessionEngine.h"
#include "scripted_session.h"

namespace FSpace::Testing {

struct EngineHarness : OnlineScriptedSession {
    EngineHarness()
    {
        for (int id : {3, 2, 4, 5}) {
            deliver("<ClientUpdateNotification><client><iClientId>" + std::to_string(id) +
                        "</iClientId><sUsername>p</sUsername></client></ClientUpdateNotification>",
                    std::string());
        }
        FComSessionEngine::Timing timing;
        timing.readyWaitMs = 24u * 3600u * 1000u;
        engine = new TestSessionEngine(timing, TestSessionEngine::scriptedGrabbers(64, 48, 1));
        engine->start();
        session->attachService(engine);
    }
    // One record through the session's receive path, on this thread.
    void deliver(const std::string& header, const std::string& content)
    {
        packager->enqueue(frameOf(header, content));
        session->onPackageReceived(packager, 0);
    }
    FReference<TestSessionEngine> engine;
};

}  // namespace FSpace::Testing
