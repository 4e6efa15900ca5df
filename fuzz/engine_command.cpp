// Remote-input commands on the sharing side: arbitrary texts from several
// senders through the local stream's parser, with the control answer of each
// command chosen by the input. Each record is sender (1 byte: a controller,
// a client without control or one not in the session), answer (1 byte: bit 0
// a handler refuses control, bit 1 the local user's consent mark), length
// (1) and the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FEngineConferenceCompressor.h"
#include "TestSessionEngine.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Judge {
    bool refuse = false;
    void judge(FComSessionEngine*, FComSessionEngine::BeforeShareControlArg& arg) { arg.bRefuseControl = refuse; }
};

struct Harness : ScriptedSession {
    Harness() : ScriptedSession(FSessionSettings(), FRef<FComSessionPermissionManager>(new FComSessionPermissionManager()))
    {
        session->setIdentity(1, 2, 3);
        session->updateState(FComSession::StateOffline);
        session->updateState(FComSession::StateJoining);
        deliver("<SessionNotification><code>4</code></SessionNotification>");
        for (int id : {3, 2, 4}) {
            deliver("<ClientUpdateNotification><client><iClientId>" + std::to_string(id) +
                    "</iClientId><sUsername>p</sUsername></client></ClientUpdateNotification>");
        }
        FComSessionEngine::Timing timing;
        timing.readyWaitMs = 24u * 3600u * 1000u;
        engine = new TestSessionEngine(timing, TestSessionEngine::scriptedGrabbers(16, 16, 1));
        engine->start();
        session->attachService(engine);
        engine->BeforeShareControl.add(
            new FEventDelegate<Judge, FComSessionEngine, FComSessionEngine::BeforeShareControlArg>(&judge,
                                                                                                  &Judge::judge));
        FRef<FComSessionPermissionManager> manager = session->PermissionManager();
        using M = FComSessionPermissionManager;
        manager->setAccepted(M::Key_ClientAccessToSession(FComSessionEngine::EngineGUID(), L"CONTROL", 2), true);
        manager->setActive(M::Key_EveryoneAccessToClient(FComSessionEngine::EngineGUID(), L"ACCESS", 3));
    }
    void deliver(const std::string& header)
    {
        packager->enqueue(frameOf(header, std::string()));
        session->onPackageReceived(packager, 0);
    }
    FReference<TestSessionEngine> engine;
    Judge judge;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    static const int senders[] = {2, 4, 9, 2};
    // A fresh stream per input: the scripted grabber keeps every call it took.
    FRef<FEngineImageGrabber> grabber(new ScriptedGrabber(16, 16, 1));
    FRef<FClipboardSplitterManager> splitters(new FClipboardSplitterManager(50000));
    FComSessionEngineStream stream(grabber,
                                   FRef<FEngineCompressor>(new FEngineConferenceCompressor(grabber, splitters, 256, 256, 0)),
                                   FEngineKey(3, 1, 1), FReference<FComSessionEngine>(h.engine.get()));
    while (size > 0) {
        const int sender = senders[takeBytes(data, size, 1) & 3];
        const uint32_t answer = takeBytes(data, size, 1);
        h.judge.refuse = (answer & 1) != 0;
        h.engine->ControlConsent((answer & 2) != 0);
        size_t length = takeBytes(data, size, 1);
        length = length < size ? length : size;
        const std::string text(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        stream.ProcessCommand(sender, text.c_str());
    }
    return 0;
}
