// Reservations arriving from session threads while the user sorts the
// planner's table: each is listed once, the passes the bursts post find the
// list consistent, and the table ends in the order of the last sort.

#include "FFLocalizedText.h"
#include "FOCReservation.h"
#include "PlannedConferences.h"
#include "PlannerList.h"
#include "PlannerRules.h"
#include "PlatMainLoop.h"
#include "qt_on_test_loop.h"

#include <gtest/gtest.h>

#include <QTableView>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// Reservation n of the run: its GUID, name and begin all follow from n.
std::shared_ptr<FOCReservation> planned(unsigned n, std::time_t now)
{
    FComSession::ReservationType r;
    wchar_t text[40];
    swprintf(text, 40, L"{%08X-0000-4000-8000-00000000CAFE}", n);
    r.guidReservation = FGUID(FStrToken<wchar_t>(text));
    r.strName = FGStr<wchar_t>(std::to_wstring(100000 + n).c_str());
    r.dtBegin = coreTime(std::chrono::system_clock::from_time_t(now + 3600 + std::time_t(n) * 60));
    r.dtEnd = coreTime(std::chrono::system_clock::from_time_t(now + 7200 + std::time_t(n) * 60));
    return std::make_shared<FOCReservation>(r, nullptr);
}

class PlannerThreads : public FSpace::Client::Testing::QtOnTestLoop {};

TEST_F(PlannerThreads, SessionThreadsPostReservationsWhileTheUserSorts)
{
    constexpr unsigned Threads = 4;
    constexpr unsigned Each = 300;
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    std::unique_ptr<QWidget> page;
    PlannedConferences* planner = nullptr;
    onLoop([&] {
        makeApp();
        page = std::make_unique<QWidget>();
        page->resize(600, 400);
        planner = new PlannedConferences(page.get());
    });
    const std::time_t now = std::time(nullptr);
    std::atomic<unsigned> running{Threads};
    std::vector<std::thread> sessions;
    for (unsigned t = 0; t < Threads; ++t)
        sessions.emplace_back([&, t] {
            // Every thread also sends its neighbour's first ones again, as a
            // repeated request's replies do.
            for (unsigned i = 0; i < Each; ++i) {
                auto r = planned(t * Each + i, now);
                auto again = i < 20 ? planned(((t + 1) % Threads) * Each + i, now) : nullptr;
                Platform::PlatMainLoop::post([planner, r, again] {
                    planner->addReservation(r);
                    if (again)
                        planner->addReservation(again);
                });
            }
            --running;
        });
    // The user clicks the headers meanwhile, each click after the last one's
    // sort has run (a queue of thousands of sorts would only measure them).
    bool descending = false;
    std::atomic<unsigned> sorts{0};
    for (unsigned clicks = 1; running.load() > 0; ++clicks) {
        descending = !descending;
        const bool down = descending;
        ASSERT_TRUE(loop->post([planner, down, &sorts] {
            planner->theConferencesTableView->sortByColumn(down ? 0 : 2, down ? Qt::DescendingOrder : Qt::AscendingOrder);
            ++sorts;
        }));
        while (sorts.load() < clicks && running.load() > 0)
            std::this_thread::yield();
    }
    for (std::thread& session : sessions)
        session.join();
    int rows = 0;
    bool ordered = true;
    onLoop([&] {
        planner->theConferencesTableView->sortByColumn(0, Qt::DescendingOrder);
        rows = planner->rowCount();
        for (int row = 1; row < rows; ++row)
            ordered = ordered && planner->reservationAt(row - 1)->beginDate() > planner->reservationAt(row)->beginDate();
    });
    EXPECT_EQ(rows, int(Threads * Each));
    EXPECT_TRUE(ordered);
    onLoop([&] {
        page.reset();
        app.reset();
    });
}

// The list itself: four threads add straight into it while the loop's
// thread takes passes; each pass sees sorted rows and nothing is lost.
TEST_F(PlannerThreads, FourThreadsAddToTheListWhileTheMainThreadTakesPasses)
{
    constexpr unsigned Threads = 4;
    constexpr unsigned Each = 500;
    PlannerList list(PlannerMaxReservations);
    const std::time_t now = std::time(nullptr);
    std::atomic<unsigned> running{Threads};
    std::atomic<unsigned> passesDue{0};
    std::vector<std::thread> sessions;
    for (unsigned t = 0; t < Threads; ++t)
        sessions.emplace_back([&, t] {
            for (unsigned i = 0; i < Each; ++i) {
                const PlannerList::Added added = list.add(planned(t * Each + i, now), now);
                EXPECT_EQ(added.outcome, PlannerList::Outcome::Added);
                if (added.passDue)
                    ++passesDue;
            }
            --running;
        });
    const std::vector<PlannerSortKey> keys{{"beginDate", false}};
    unsigned passes = 0;
    bool sorted = true;
    while (running.load() > 0) {
        onLoop([&] {
            const std::vector<PlannerList::Entry> rows = list.sortedRows(keys);
            for (size_t i = 1; i < rows.size(); ++i)
                sorted = sorted && rows[i - 1]->beginDate() > rows[i]->beginDate();
            ++passes;
        });
    }
    for (std::thread& session : sessions)
        session.join();
    EXPECT_TRUE(sorted);
    EXPECT_EQ(list.size(), Threads * Each);
    // A pass was asked for at most once per pass taken, plus the last burst.
    EXPECT_LE(passesDue.load(), passes + 1);
    EXPECT_GE(passesDue.load(), 1u);
}

}  // namespace
