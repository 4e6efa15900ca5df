// 5,000 reservations arriving one at a time, each a job of the main loop as
// the session's replies are, into the planner's table, against a
// QStandardItemModel behind a dynamically sorting QSortFilterProxyModel fed
// the same rows in the same jobs. Both tables are shown, newest first, and
// painted once the last reservation is in.

#include <QApplication>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "FFLocalizedText.h"
#include "FOCReservation.h"
#include "PlannedConferences.h"
#include "PlannerRules.h"
#include "PlatMainLoop.h"
#include "PlatMainLoopQt.h"
#include "bench_ratio.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;

// Each benchmark posts one main loop job per reservation, then drain runs the jobs and the paint,
// so a round's time covers both the sorted insertions and the event handling. Widgets and models
// are made anew in each round with the clock paused, while the reservations are built once per
// benchmark run and shared by its rounds. Sorting is switched on before the first row arrives, so
// rows are placed in order as they come. Row counts from the last round reveal rows that never
// arrived.
constexpr int Reservations = 5000;

// Begins spread over a year in a shuffled order, so every arrival lands
// somewhere inside the sorted list.
std::vector<std::shared_ptr<FOCReservation>> makeReservations()
{
    std::vector<std::shared_ptr<FOCReservation>> out;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < Reservations; ++i) {
        FComSession::ReservationType r;
        FGUID id;
        id.generate();
        r.guidReservation = id;
        r.strName = FGStr<wchar_t>((L"Planned session " + std::to_wstring(i)).c_str());
        r.strComments = FGStr<wchar_t>(L"agenda and notes");
        r.strUsername = FGStr<wchar_t>(L"alice");
        // 7919 shares no factor with 5000, so the remainder gives each i its own slot from 0 to
        // 4999: 1 goes to 2919, 2 to 838. Slots lie 6300 seconds apart, 5000 of them making about
        // 365 days, and the added hour puts even slot 0 after now. The product stays below 40
        // million, well inside an int.
        const std::time_t begin = now + 3600 + std::time_t((i * 7919) % Reservations) * 6300;
        r.dtBegin = coreTime(std::chrono::system_clock::from_time_t(begin));
        // One hour is shorter than the 105-minute step between slots, so no two reservations
        // overlap.
        r.dtEnd = coreTime(std::chrono::system_clock::from_time_t(begin + 3600));
        out.push_back(std::make_shared<FOCReservation>(r, nullptr));
    }
    return out;
}

// Runs the loop until every posted job ran.
void drain()
{
    // A fixed number of passes, not a wait on a condition: later passes pick up events that
    // earlier ones queued, such as repaints.
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents(QEventLoop::AllEvents);
}

void BM_Planner_Table(benchmark::State& state)
{
    const auto reservations = makeReservations();
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto page = std::make_unique<QWidget>();
        page->resize(520, 420);
        // The jobs capture this bare pointer, so they have to run in drain, before the round's
        // page goes away.
        auto* planner = new PlannedConferences(page.get());
        planner->theConferencesTableView->sortByColumn(0, Qt::DescendingOrder);
        page->show();
        QApplication::processEvents();
        state.ResumeTiming();
        for (const auto& reservation : reservations)
            Platform::PlatMainLoop::post([planner, reservation] { planner->addReservation(reservation); });
        drain();
        rows = planner->rowCount();
    }
    if (rows != Reservations)
        state.SkipWithError("the planner lost rows");
    state.SetItemsProcessed(state.iterations() * Reservations);
}

void BM_Planner_QSortFilterProxyModel(benchmark::State& state)
{
    const auto reservations = makeReservations();
    const QLocale locale;
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<QTableView>();
        auto* source = new QStandardItemModel(0, 6, view.get());
        auto* proxy = new QSortFilterProxyModel(view.get());
        proxy->setSourceModel(source);
        proxy->setDynamicSortFilter(true);
        // The sort compares the dates stored under this role, as the localized text shown in the
        // column would not order by time.
        proxy->setSortRole(Qt::UserRole);
        view->setModel(proxy);
        view->setSortingEnabled(true);
        view->sortByColumn(0, Qt::DescendingOrder);
        view->resize(520, 420);
        view->show();
        QApplication::processEvents();
        state.ResumeTiming();
        for (const auto& reservation : reservations) {
            // The job shares ownership of the reservation while it waits; the locale can go by
            // reference since it outlives the loop.
            Platform::PlatMainLoop::post([source, reservation, &locale] {
                const FOCReservation& r = *reservation;
                const QDateTime begin = QDateTime::fromSecsSinceEpoch(
                    std::chrono::system_clock::to_time_t(r.beginDate()), Qt::LocalTime);
                auto* start = new QStandardItem(locale.toString(begin, QLocale::ShortFormat));
                // Set before appendRow, so the proxy finds the sort key when it places the new
                // row.
                start->setData(begin, Qt::UserRole);
                QList<QStandardItem*> row{start,
                                          new QStandardItem(QString::number(r.duration())),
                                          new QStandardItem(QString::fromStdString(r.name())),
                                          new QStandardItem(QString::fromStdString(r.comments())),
                                          new QStandardItem(QString::fromStdString(r.userName())),
                                          new QStandardItem()};
                source->appendRow(row);
            });
        }
        drain();
        rows = proxy->rowCount();
    }
    if (rows != Reservations)
        state.SkipWithError("the proxy lost rows");
    state.SetItemsProcessed(state.iterations() * Reservations);
}

BENCHMARK(BM_Planner_Table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Planner_QSortFilterProxyModel)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\n5,000 reservations one at a time: planner table relative to a sorting QSortFilterProxyModel "
                "(our time / its time; target <= 1.5)\n");
    if (const auto r = times.ratio("BM_Planner_Table", "BM_Planner_QSortFilterProxyModel"))
        std::printf("  ratio  %6.3f\n", *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Made after the application and alive until the benchmarks have returned, as they post their
    // jobs through the main loop.
    PlatMainLoopQt::Installed loop;
    FFLocalizedText::useLanguageFile(KMO_TESTING_DIR "/../bridge/session/resources/language.xml");
    return FBench::runBenchmarks(argc, argv, printRatios);
}
