// 10,000 session log entries through the session logger and one tick of the
// log pane, against QPlainTextEdit::appendPlainText of each entry's text
// (looked up and filled in the same way) into a view bounded to the same
// 10,000 lines. Both views are shown and painted once per round.

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FFCSessionLogger.h"
#include "FFLocalizedText.h"
#include "FOCTypes.h"
#include "LogController.h"
#include "SessionLogText.h"
#include "bench_ratio.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;

// Used both as the entries written per round and as the line limit of the plain view, so one round
// fills that view exactly.
constexpr int Entries = 10000;

struct Entry {
    FGStr<wchar_t> key = coreText("LOG_SCRIPT");
    FGStr<wchar_t> source = coreText("Ann Lee");
    FGStr<wchar_t> target = coreText("Bob Stone");
    FList<FGStr<wchar_t>> parameters;
};

// Built before the timed loops, so making the strings is not measured. The first parameter differs
// in each entry, from "window 0" to "window 9999".
std::vector<Entry> makeEntries()
{
    std::vector<Entry> entries(Entries);
    for (int i = 0; i < Entries; ++i) {
        entries[size_t(i)].parameters.add(coreText("window " + std::to_string(i)));
        entries[size_t(i)].parameters.add(coreText("shared"));
    }
    return entries;
}

void BM_LogEntries_LoggerAndTick(benchmark::State& state)
{
    const std::vector<Entry> entries = makeEntries();
    QWidget window;
    auto* view = new QPlainTextEdit(&window);
    window.resize(253, 400);
    view->resize(253, 400);
    window.show();
    // Declared after the window and before the logger, so that logger, pane and view go away in
    // that order, each before what it points to.
    LogController pane(view);
    pane.startOutputTimer();
    FFCSessionLogger logger(&pane);
    for (auto _ : state) {
        for (const Entry& e : entries)
            logger.writeLogEntry(4, 2, 3, e.key, LogFlagNoPopUp | LogFlagFromLocalClient, e.source, e.target,
                                 e.parameters, true);
        // Called directly, once after all entries are written, so a round holds one tick whatever
        // the timer's interval. The events processed next let the view paint.
        pane.updateLog();
        QApplication::processEvents();
    }
    // Expects 10,001 blocks, one more than the entries of a round. As the rounds add up, it also
    // shows that older lines were dropped.
    if (view->document()->blockCount() != Entries + 1)
        state.SkipWithError("the pane did not keep 10,000 lines");
    state.SetItemsProcessed(state.iterations() * Entries);
}

void BM_LogEntries_AppendPlainText(benchmark::State& state)
{
    const std::vector<Entry> entries = makeEntries();
    QWidget window;
    auto* view = new QPlainTextEdit(&window);
    view->setReadOnly(true);
    view->setUndoRedoEnabled(false);
    // Once the view is full, each further append also removes the oldest line, so from the second
    // round on that removal is part of the measured cost.
    view->setMaximumBlockCount(Entries);
    window.resize(253, 400);
    view->resize(253, 400);
    window.show();
    const FFLocalizedText& texts = *FFLocalizedText::shared();
    for (auto _ : state) {
        for (const Entry& e : entries) {
            const std::string pattern = texts.stringForKeyOrDefault(logTextKey(focText(e.key.c_str())));
            std::vector<std::string> values;
            // At most five parameters are filled in; the entries made here have two.
            for (long i = 0; i < e.parameters.getCount() && i < 5; ++i)
                values.push_back(focText(e.parameters[i].c_str()));
            const std::string text = cutLogLine(
                formatLogText(pattern, values, focText(e.source.c_str()), focText(e.target.c_str())));
            view->appendPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
        }
        QApplication::processEvents();
    }
    if (view->document()->blockCount() != Entries)
        state.SkipWithError("the view did not keep 10,000 lines");
    state.SetItemsProcessed(state.iterations() * Entries);
}

BENCHMARK(BM_LogEntries_LoggerAndTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogEntries_AppendPlainText)->Unit(benchmark::kMillisecond);

// Below 1 the logger and pane are faster: 20 ms against 50 ms would give 0.4 and meet the target.
void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\n10,000 log entries: logger and one tick relative to appendPlainText per entry "
                "(our time / its time; target <= 0.5)\n");
    if (const auto r = times.ratio("BM_LogEntries_LoggerAndTick", "BM_LogEntries_AppendPlainText"))
        std::printf("  ratio  %6.3f\n", *r);
}

}  // namespace

int main(int argc, char** argv)
{
    // The last argument 0 keeps a platform already chosen in the environment. It must come before
    // QApplication, which reads the variable when it is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Set before the benchmarks run, since both need the language texts to turn a key into its
    // pattern.
    FFLocalizedText::useLanguageFile(KMO_TESTING_DIR "/../client/tests/fixtures/session_log_language.xml");
    return FBench::runBenchmarks(argc, argv, printRatios);
}
