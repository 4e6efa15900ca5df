// One participant update in a moderator's meeting of 50, 200, 500 and 1,000
// participants, online on the loopback session server: the server renames a
// participant, the session and its controller hand the notice to the user
// interface, and the participants pane's next tick shows it (the pane is
// shown and painted once per update). The goal is an update at 1,000 within
// 1.5 times its cost at 50. Beside it the pane's whole rebuild at the same
// sizes, as a reload of the lists runs it.

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "ActiveUsers.h"
#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "FOCClient.h"
#include "ModeratorUsers.h"
#include "ParticipantsPaneWidgets.h"
#include "PassiveUsers.h"
#include "UserController.h"
#include "bench_ratio.h"
#include "loopback_meeting.h"

using namespace FSpace;
using namespace FSpace::Client;
using namespace FSpace::Testing;

namespace {

constexpr int Sizes[] = {50, 200, 500, 1000};
constexpr int Width = 240;

// Keeps the name of every participant's last update notice, as they reach
// the session's user interface on the main loop's thread.
class HeardUpdates : public QuietSessionUI {
public:
    void client_updatedInSession(const Client& client, const Session&) override
    {
        if (!client)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_names[client->clientId()] = client->name();
    }
    bool heard(int id, const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_names.find(id);
        return found != m_names.end() && found->second == name;
    }

private:
    mutable std::mutex m_lock;
    std::unordered_map<int, std::string> m_names;
};

std::shared_ptr<HeardUpdates> g_heard;
std::unique_ptr<LoopbackMeeting> g_meeting;

LoopbackMeeting* meetingOf(benchmark::State& state, int n)
{
    if (!g_meeting) {
        g_heard = std::make_shared<HeardUpdates>();
        g_meeting = std::make_unique<LoopbackMeeting>(g_heard);
    }
    if (!g_meeting->growTo(n)) {
        state.SkipWithError("the session did not hold the participants");
        return nullptr;
    }
    return g_meeting.get();
}

// The pane on the meeting, shown, its lists built once.
struct ShownPane {
    explicit ShownPane(LoopbackMeeting& meeting)
    {
        area.resize(Width, 800);
        pane = buildParticipantsPane(&area, nullptr);
        // The timer stays on, as the tick rebuilds only while it runs; the
        // benchmark ticks at once rather than waiting for it.
        pane->set_settings(meeting.online.settings);
        pane->set_session(meeting.session);
        pane->set_desktop_sharing(meeting.sharing);
        area.show();
        // New rows take their group's defaults once: outside the clock.
        pane->updateUserLists_animated(false);
        QApplication::processEvents();
    }
    ~ShownPane()
    {
        pane->set_session(nullptr);
        pane->set_desktop_sharing(nullptr);
    }
    long rows() const
    {
        return pane->the_moderator_users->numberOfUsers() + pane->the_active_users->numberOfUsers() +
               pane->the_passive_users->numberOfUsers();
    }
    Users* listOf(int i) const
    {
        if (LoopbackMeeting::isModerator(i))
            return pane->the_moderator_users;
        return i % 2 == 0 ? static_cast<Users*>(pane->the_active_users) : pane->the_passive_users;
    }

    ExpandableContentItem area;
    UserController* pane = nullptr;
};

void BM_ParticipantUpdate(benchmark::State& state)
{
    const int n = int(state.range(0));
    LoopbackMeeting* meeting = meetingOf(state, n);
    if (!meeting)
        return;
    ShownPane shown(*meeting);
    int i = 0;
    long round = 0;
    std::string name;
    for (auto _ : state) {
        // Every participant but the moderator in turn.
        i = i % (n - 1) + 1;
        const int id = LoopbackMeeting::idOf(i);
        name = "Participant " + std::to_string(i) + " r" + std::to_string(++round);
        meeting->pushClient(i, name);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!g_heard->heard(id, name) && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        // As the document's user interface controller hands it on.
        shown.pane->sessionObject_clientUpdated(id);
        shown.pane->checkUpdateUserList();
        QApplication::processEvents();
    }
    const std::shared_ptr<User> row = shown.listOf(i)->findUser(LoopbackMeeting::idOf(i));
    if (!row || row->userName() != name || shown.rows() != n) {
        std::fprintf(stderr, "row %d: %s, '%s' for '%s', %ld rows\n", i, row ? "found" : "missing",
                     row ? row->userName().c_str() : "", name.c_str(), shown.rows());
        state.SkipWithError("the pane does not show the last update");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PaneRebuild(benchmark::State& state)
{
    const int n = int(state.range(0));
    LoopbackMeeting* meeting = meetingOf(state, n);
    if (!meeting)
        return;
    ShownPane shown(*meeting);
    for (auto _ : state) {
        shown.pane->updateUserLists_animated(false);
        QApplication::processEvents();
    }
    if (shown.rows() != n)
        state.SkipWithError("the lists do not hold the session's participants");
    state.SetItemsProcessed(state.iterations());
}

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nA participant update relative to one in a meeting of %d (time / its time; target <= 1.5)\n",
                Sizes[0]);
    for (int n : Sizes)
        if (const auto r = times.ratio(FBench::runName("BM_ParticipantUpdate", n),
                                       FBench::runName("BM_ParticipantUpdate", Sizes[0])))
            std::printf("  %4d participants  %6.2f\n", n, *r);
    std::printf("\nThe pane's whole rebuild relative to one in a meeting of %d\n", Sizes[0]);
    for (int n : Sizes)
        if (const auto r =
                times.ratio(FBench::runName("BM_PaneRebuild", n), FBench::runName("BM_PaneRebuild", Sizes[0])))
            std::printf("  %4d participants  %6.2f\n", n, *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Debug lines off, and none to the system log.
    CNSInitLog(0x1, -1, "bench", nullptr);
    QApplication app(argc, argv);
    const int rc = FBench::runBenchmarks(argc, argv, printRatios, [] {
        // Smaller meetings first: the one meeting only grows.
        for (int n : Sizes) {
            benchmark::RegisterBenchmark("BM_ParticipantUpdate", BM_ParticipantUpdate)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark("BM_PaneRebuild", BM_PaneRebuild)->Arg(n)->Unit(benchmark::kMicrosecond);
        }
    });
    g_meeting.reset();
    g_heard.reset();
    return rc;
}
