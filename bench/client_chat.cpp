// 10,000 chat messages (half under a header, a tenth with a link) into the
// chat tab's content item through its controller, against QTextEdit with
// QTextCursor::insertText of the same header and message texts. Both views
// are shown and painted once per round.

#include <QApplication>
#include <QTextCursor>
#include <QTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatTextView.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "bench_ratio.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;

// Two benchmarks put the same prebuilt messages into two different views, and printRatios compares
// their times after the run. Each round builds a new view while the clock is paused, then times
// the appending, the event pass that paints, and the tearing down at the end of the loop body. The
// block count of the last round doubles as a check: too few blocks mark the benchmark as failed
// instead of reporting a fast time for lost text.
constexpr int Messages = 10000;

// Two messages a sender, so every other one comes under a header; every
// tenth carries a link.
std::vector<std::shared_ptr<ChatMessage>> makeMessages()
{
    std::vector<std::shared_ptr<ChatMessage>> out;
    const auto start = std::chrono::system_clock::now();
    for (int i = 0; i < Messages; ++i) {
        // Messages 0 and 1 come from sender 1, 2 and 3 from sender 2, up to 8 and 9 from sender 5,
        // and 10 starts again at 1. Neighbouring pairs therefore differ in sender.
        const int sender = (i / 2) % 5 + 1;
        std::string text = "message " + std::to_string(i) + " about the shared window and the next steps";
        if (i % 10 == 0)
            text += " see https://example.org/notes/" + std::to_string(i);
        auto message = std::make_shared<ChatMessage>(text, ChatMessage::ReceivedByAll, sender,
                                                     "Participant " + std::to_string(sender));
        message->setTimeStamp(start + std::chrono::seconds(i));
        out.push_back(std::move(message));
    }
    return out;
}

void BM_Chat_ContentItem(benchmark::State& state)
{
    const std::vector<std::shared_ptr<ChatMessage>> messages = makeMessages();
    int blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto item = std::make_unique<ChatContentItem>();
        // Declared after the item, so it is destroyed first, while the item it points to still
        // exists.
        ChatController controller;
        item->resize(253, 400);
        controller.fullChatArea = item.get();
        controller.awakeFromNib();
        item->show();
        QApplication::processEvents();
        state.ResumeTiming();
        for (const auto& message : messages)
            controller.appendChatItemMainThread(message);
        // Events are handled before the round ends, so the painting is paid for inside the clock.
        QApplication::processEvents();
        blocks = item->chatOutput->document()->blockCount();
    }
    // A header line for every other message, a line for each.
    if (blocks < Messages * 3 / 2)
        state.SkipWithError("the history lost lines");
    state.SetItemsProcessed(state.iterations() * Messages);
}

void BM_Chat_QTextEditInsertText(benchmark::State& state)
{
    const std::vector<std::shared_ptr<ChatMessage>> messages = makeMessages();
    int blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<QTextEdit>();
        view->setReadOnly(true);
        view->resize(253, 400);
        view->show();
        QApplication::processEvents();
        state.ResumeTiming();
        QTextCursor cursor(view->document());
        for (size_t i = 0; i < messages.size(); ++i) {
            const ChatMessage& m = *messages[i];
            cursor.movePosition(QTextCursor::End);
            // Mirrors the change of sender: pairs begin at even indexes, so 5,000 headers and
            // 10,000 messages end 15,000 lines, and the document counts 15,001 blocks with the
            // empty one after the last newline.
            if (i % 2 == 0)
                cursor.insertText(QString::fromStdString(m.clientName()) + QStringLiteral("\t12:00\n"));
            cursor.insertText(QString::fromStdString(m.textMsg()) + QStringLiteral("\n"));
        }
        // The view has a cursor of its own, apart from the one that inserted, and scrolling
        // follows the view's.
        view->moveCursor(QTextCursor::End);
        view->ensureCursorVisible();
        QApplication::processEvents();
        blocks = view->document()->blockCount();
    }
    if (blocks < Messages * 3 / 2)
        state.SkipWithError("the view lost lines");
    state.SetItemsProcessed(state.iterations() * Messages);
}

BENCHMARK(BM_Chat_ContentItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chat_QTextEditInsertText)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\n10,000 chat messages: content item relative to QTextEdit insertText "
                "(our time / its time; target <= 1.5)\n");
    if (const auto r = times.ratio("BM_Chat_ContentItem", "BM_Chat_QTextEditInsertText"))
        std::printf("  ratio  %6.3f\n", *r);
}

}  // namespace

int main(int argc, char** argv)
{
    // The last argument 0 keeps a platform the caller has already set. The variable must be in
    // place before QApplication reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    FFLocalizedText::useLanguageFile(KMO_TESTING_DIR "/../bridge/session/resources/language.xml");
    return FBench::runBenchmarks(argc, argv, printRatios);
}
