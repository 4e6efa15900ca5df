// The document's session callbacks arriving from eight bridge threads while
// the GUI thread connects, cancels, removes and rejoins. Each join goes to a
// server that takes the connection and says nothing, so a session stays
// connecting for its whole round: whatever the round sees beyond that came
// from a callback. The callbacks of sessions already taken down (and those
// naming another session) change nothing; the current session's own ones
// reach the window. The tests' main loop stands for the GUI thread (Debian's
// Qt is not built for the thread checker): the QApplication and the
// document are made, used and destroyed on the loop's thread.

#include "AbstractSessionController.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCSessionUIController.h"
#include "MyDocument.h"
#include "bridge_test_kit.h"
#include "qt_on_test_loop.h"
#include "silent_listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace FSpace::Client {
namespace {

constexpr int kWorkers = 8;
constexpr int kRounds = 9;
// Callbacks of the current round's session, from all workers together,
// before the round's check.
constexpr unsigned kCallsPerRound = 160;

// A session the document made, with the controller its callbacks come through.
struct Published {
    std::shared_ptr<FOCSessionUIController> ui;
    std::shared_ptr<FOCSession> session;
};

FOCSessionUIController::Client participant(int32_t id, int32_t connectionType)
{
    auto client = std::make_shared<FOCClient>(id, false, "guest" + std::to_string(id));
    client->setConnectionType(connectionType);
    return client;
}

class DocumentCallbackThreads : public Testing::QtOnTestLoop {
protected:
    void SetUp() override
    {
        int port = 0;
        silent = silentLoopbackListener(64, port);
        ASSERT_GE(silent.get(), 0);
        onLoop([this, port] {
            FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
            makeApp();
            FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
            ASSERT_FALSE(settings.isNull());
            settings->getSettingsClass().strServerList =
                FGStr<wchar_t>((L"10000-99999:127.0.0.1:" + std::to_wstring(port) + L"\r\n").c_str());
            settings->getSettingsClass().strServerListURL = FGStr<wchar_t>();
            settings->getSettingsClass().strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
            document = std::make_unique<MyDocument>();
            document->useSettings(settings);
            document->setQuitHandler([this] { ++quits; });
            document->navigateToJoinConferenceView();
        });
    }
    void TearDown() override
    {
        onLoop([this] {
            document.reset();
            app.reset();
        });
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(120)));
        silent.reset();
    }

    // Worker w's callbacks until stop: the current session's own ones that
    // change no state the rounds check, then the disruptive ones through the
    // current controller naming taken-down sessions and through the
    // taken-down controllers.
    void work(int w)
    {
        for (unsigned i = 0; !stop.load(); ++i) {
            Published current;
            Published old;
            int round = -1;
            {
                std::lock_guard<std::mutex> guard(lock);
                current = published;
                round = publishedRound;
                if (!taken.empty())
                    old = taken[(unsigned(w) + i) % taken.size()];
            }
            const int32_t id = 100 + w * 10 + int32_t(i % 10);
            if (current.ui) {
                current.ui->session_changedServerRecordState(current.session, true);
                current.ui->client_updatedInSession(participant(id, 1), current.session);
                current.ui->session_stateChanged(current.session, 1);
                current.ui->permissionsChangedForSession(current.session);
                current.ui->session_control_enabled(current.session, 1, i % 2 == 0);
            }
            if (current.ui && old.session) {
                current.ui->session_errorReason_description(old.session, 1, "");
                current.ui->closeSession(old.session);
                current.ui->session_joinReservationError_date(old.session, 100, std::nullopt);
                current.ui->client_joinedSession(participant(id, FSpace::Client::MyDocument::SlowConnectionType),
                                                 old.session);
                current.ui->session_sessionClosure_reason_description(old.session, 0, 0, "");
            }
            if (old.ui) {
                old.ui->windowManager_stateChanged(nullptr,
                                                   {{"windowType", int64_t(3)}, {"windowVisibility", int64_t(1)}});
                old.ui->windowManager_error(nullptr, {{"Reason", int64_t(1)}, {"ErrorText", std::string()}});
                old.ui->session_errorReason_description(old.session, 1, "");
                old.ui->session_changedServerRecordState(old.session, false);
                old.ui->closeSession(old.session);
                old.ui->session_sessionClosure_reason_description(old.session, 0, 0, "");
                old.ui->client_joinedSession(participant(id, FSpace::Client::MyDocument::SlowConnectionType),
                                             old.session);
            }
            if (current.ui) {
                std::lock_guard<std::mutex> guard(lock);
                if (round == publishedRound)
                    ++callsThisRound;
            }
            // What this pass posted runs before the next pass: a session's
            // threads wait on their network, these would flood the loop.
            std::promise<void> ran;
            std::future<void> ranFuture = ran.get_future();
            if (!loop->post([&ran] { ran.set_value(); }))
                return;
            ranFuture.wait();
        }
    }

    // GUI thread: the round's join, published to the workers.
    void connect(int round)
    {
        const MyDocumentWidgets& widgets = document->widgets();
        widgets.joinSessionClientName->setText("Ann Lee");
        widgets.joinSessionId->setText("54321");
        document->clickedOnConnectSession();
        ASSERT_NE(document->sessionController(), nullptr) << "round " << round;
        Published made{document->sessionController()->getUIController(), document->sessionController()->getSession()};
        ASSERT_TRUE(made.ui && made.session) << "round " << round;
        std::lock_guard<std::mutex> guard(lock);
        // A rejoin took the last round's session down.
        if (published.ui)
            taken.push_back(published);
        published = made;
        publishedRound = round;
        callsThisRound = 0;
    }

    // GUI thread: the round's session untouched by what the others sent.
    void checkConnecting(int round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const MyDocumentWidgets& widgets = document->widgets();
        std::shared_ptr<FOCSession> expected;
        {
            std::lock_guard<std::mutex> guard(lock);
            expected = published.session;
        }
        ASSERT_NE(document->sessionController(), nullptr);
        EXPECT_EQ(document->sessionController()->getSession(), expected);
        EXPECT_EQ(document->selectedPageIndex(), int(MyDocumentWidgets::FormIndex));
        EXPECT_EQ(document->viewingMode(), 0);
        EXPECT_TRUE(widgets.joinErrorMessage->isHidden()) << widgets.joinErrorMessage->text().toStdString();
        EXPECT_TRUE(widgets.joinSessionCancelButton->isVisibleTo(widgets.formPage));
        EXPECT_EQ(document->webClientsJoined(), 0);
        EXPECT_TRUE(document->recordingShown());
    }

    // GUI thread: the round ends by a cancel, a removal, or the next
    // round's join taking this one's place.
    void end(int round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 3 == 2)
            return;
        if (round % 3 == 0)
            document->clickedOnCancelConnectingToSession();
        else
            document->removeSession();
        EXPECT_EQ(document->sessionController(), nullptr);
        EXPECT_FALSE(document->recordingShown());
        std::lock_guard<std::mutex> guard(lock);
        taken.push_back(published);
        published = {};
    }

    FUniqueFd silent;
    std::unique_ptr<MyDocument> document;
    int quits = 0;
    std::atomic<bool> stop{false};
    std::mutex lock;
    Published published;
    int publishedRound = -1;
    unsigned callsThisRound = 0;
    std::vector<Published> taken;
};

TEST_F(DocumentCallbackThreads, EightBridgeThreadsCallBackWhileTheGuiCancelsRemovesAndRejoins)
{
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([this, w] { work(w); });

    // The GUI's rounds, one posted step at a time so the workers' posts run
    // between them: join, wait for the round's callbacks, check (posted
    // after the wait saw them, so what they posted ran first), end.
    std::promise<void> finished;
    int round = 0;
    bool waiting = false;
    std::function<void()> step = [&] {
        if (round == kRounds) {
            document->removeSession();
            {
                std::lock_guard<std::mutex> guard(lock);
                taken.push_back(published);
                published = {};
            }
            finished.set_value();
            return;
        }
        if (!waiting) {
            connect(round);
            waiting = true;
            loop->post(step);
            return;
        }
        QCoreApplication::processEvents();
        unsigned calls = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            calls = callsThisRound;
        }
        if (calls < kCallsPerRound) {
            loop->post(step);
            return;
        }
        loop->post([&] {
            checkConnecting(round);
            end(round);
            ++round;
            waiting = false;
            loop->post(step);
        });
    };
    ASSERT_TRUE(loop->post(step));
    const bool done = finished.get_future().wait_for(std::chrono::seconds(240)) == std::future_status::ready;
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    ASSERT_TRUE(done) << "the rounds did not end";
    ASSERT_TRUE(loop->drain(std::chrono::seconds(60)));

    int endedQuits = -1;
    bool idle = false;
    onLoop([&] {
        QCoreApplication::processEvents();
        endedQuits = quits;
        idle = document->sessionController() == nullptr && document->viewingMode() == 0 &&
               !document->recordingShown();
    });
    // A client opened on its start page runs on after its cancels.
    EXPECT_EQ(endedQuits, 0);
    EXPECT_TRUE(idle);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(taken.size(), size_t(kRounds));
}

}  // namespace
}  // namespace FSpace::Client
