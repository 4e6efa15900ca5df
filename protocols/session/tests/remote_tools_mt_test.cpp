// Remote tools under threads: attaching again while commands arrive, and a
// deferred elevation answer sent from a worker while more requests arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "remote_tools_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::string commandFrame(int sender, int number, const std::string& text)
{
    return makeFrame("<SessionData><iSourceClientId>" + std::to_string(sender) +
                         "</iSourceClientId><iChannelId>159</iChannelId><iDataLen>" +
                         std::to_string(16 + text.size()) + "</iDataLen></SessionData>",
                     commandRecord(number, 0, 0, text));
}

}  // namespace

// Commands keep arriving on the packager's thread while another thread
// attaches the same object again and again: no deadlock, every request is
// answered by the one subscription there is at a time.
TEST(RemoteToolsThreads, AttachingAgainWhileCommandsArrive)
{
    ScriptedSession s = joinedSession(1 << 20);
    RemoteTools tools;
    FReference<FComSession> session(s.session.get());
    tools.Session(session);
    std::atomic<bool> done{false};
    std::thread attacher([&] {
        while (!done.load()) {
            tools.Session(session);
        }
    });
    constexpr int Requests = 200;
    for (int i = 1; i <= Requests; ++i) {
        s.packager->deliver(commandFrame(4, i, "<GetElevationInformation/>"));
    }
    s.packager->waitIdle();
    done.store(true);
    attacher.join();
    tools.Session(session);
    // Between detaching and attaching again a command may find no subscriber;
    // none is answered twice by this one object.
    const std::vector<SentCommand> sent = sentCommands(*s.packager);
    EXPECT_LE(sent.size(), static_cast<size_t>(Requests));
    std::vector<int> references;
    for (const SentCommand& c : sent) {
        references.push_back(c.reference);
    }
    std::sort(references.begin(), references.end());
    EXPECT_EQ(std::adjacent_find(references.begin(), references.end()), references.end());
    // Attached once more, it answers again.
    s.packager->clearSent();
    s.packager->deliver(commandFrame(4, Requests + 1, "<GetElevationInformation/>"));
    s.packager->waitIdle();
    EXPECT_EQ(sentCommands(*s.packager).size(), 1u);
    s.session->detachAllServices();
}

// A handler defers; a worker answers while further requests arrive.
TEST(RemoteToolsThreads, DeferredAnswersFromAWorker)
{
    ScriptedSession s = joinedSession(1 << 20);
    RemoteTools tools;
    tools.Session(FReference<FComSession>(s.session.get()));
    Heard<int> deferred;
    struct Deferring {
        Heard<int>* ids;
        void on(RemoteTools*, RemoteTools::ElevateRequestArg& arg)
        {
            arg.result = RemoteTools::ElevationDeferred;
            ids->add(arg.requestId);
        }
    } handler{&deferred};
    RemoteTools::ElevateRequestDelegate<Deferring> delegate(&handler, &Deferring::on);
    tools.ElevateRequest.add(delegate.clone());
    constexpr int Requests = 100;
    std::thread worker([&] {
        for (int answered = 0; answered < Requests; ++answered) {
            ASSERT_TRUE(deferred.waitCount(static_cast<size_t>(answered + 1)));
            tools.sendElevationResponse(4, answered % 2 == 0 ? 0 : -1, deferred.items()[static_cast<size_t>(answered)]);
        }
    });
    for (int i = 1; i <= Requests; ++i) {
        s.packager->deliver(commandFrame(4, i, "<Elevate><wstrUsername>u</wstrUsername></Elevate>"));
    }
    s.packager->waitIdle();
    worker.join();
    tools.ElevateRequest.remove(delegate.clone());
    const std::vector<SentCommand> sent = sentCommands(*s.packager);
    ASSERT_EQ(sent.size(), static_cast<size_t>(Requests));
    for (const SentCommand& c : sent) {
        const bool granted = c.reference % 2 == 1;
        EXPECT_EQ(c.text.rfind(granted ? "<ElevationInformation>" : "<ElevateFailed>", 0), 0u) << c.reference;
    }
    s.session->detachAllServices();
}
