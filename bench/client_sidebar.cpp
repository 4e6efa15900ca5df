// An unanimated side-bar layout pass against QVBoxLayout placing the same
// widgets: N tabs of a 22-pixel header over an 80-pixel content, where each
// iteration grows or shrinks the first content by one pixel so that every
// widget below it moves.

#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ExpandableButton.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabItem.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "TornOutTabPanel.h"
#include "bench_ratio.h"

namespace {

using namespace FSpace::Client;

// Two benchmarks build the same stack of headers and contents inside a shown scroll area, one
// arranged by the side bar's controller and one by QVBoxLayout. Building the widgets stays outside
// the timed loop; each iteration changes one height and asks for one immediate pass without
// running the event loop, so queued paint events are not measured. The document's final height is
// then checked against the sum of its parts.
constexpr int HeaderHeight = 22;
constexpr int ContentHeight = 80;
constexpr int Width = 253;

// A shown window of the side bar's width holding a scroll area around
// document; the scroll bars stay off so both sides get the same width.
QScrollArea* showInScrollArea(QWidget& window, QWidget* document)
{
    auto* scroll = new QScrollArea(&window);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(document);
    scroll->setGeometry(0, 0, Width, 600);
    window.resize(Width, 600);
    window.show();
    QApplication::processEvents();
    return scroll;
}

void BM_SideBarPass_Ours(benchmark::State& state)
{
    const int tabs = int(state.range(0));
    QWidget window;
    QScrollArea* scroll = showInScrollArea(window, new QWidget);
    // Declared after the window, so it is destroyed before the scroll area and the widgets it was
    // given.
    ResizeableScrollViewSubViewsController group;
    group.setScrollView(scroll);
    std::vector<ExpandableContentItem*> contents;
    for (int i = 0; i < tabs; ++i) {
        auto* header = new ExpandableTabItem(scroll->widget());
        auto* button = new ExpandableButton(header);
        auto* content = new ExpandableContentItem(scroll->widget());
        content->setContentHeight(ContentHeight);
        button->setContentView(content);
        group.appendTabItem(header, content, button, nullptr);
        contents.push_back(content);
    }
    group.updateViewWithAnimation(false);
    int flip = 0;
    for (auto _ : state) {
        // Alternates 1, 0, 1, so the height really changes every time and no pass finds the layout
        // already up to date.
        flip ^= 1;
        contents[0]->setContentHeight(ContentHeight + flip);
        group.updateViewWithAnimation(false);
    }
    // With 14 tabs the sum is 14 * 102 = 1428, or 1429 when the last iteration left flip at 1. No
    // header height is set above, so this also checks that the headers come out 22 pixels high.
    if (scroll->widget()->height() != tabs * (HeaderHeight + ContentHeight) + flip)
        state.SkipWithError("the pass did not place the widgets");
    state.SetItemsProcessed(state.iterations() * tabs);
}

void BM_SideBarPass_QVBoxLayout(benchmark::State& state)
{
    const int tabs = int(state.range(0));
    QWidget window;
    auto* document = new QWidget;
    auto* layout = new QVBoxLayout(document);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Makes the document take the layout's own size on each activation. The scroll area does not
    // resize it, and the height check below depends on it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    std::vector<QWidget*> contents;
    for (int i = 0; i < tabs; ++i) {
        // The same widget classes as on the other side, so the comparison is between the two ways
        // of placing them.
        auto* header = new ExpandableTabItem;
        new ExpandableButton(header);
        header->setFixedSize(Width, HeaderHeight);
        auto* content = new ExpandableContentItem;
        content->setFixedSize(Width, ContentHeight);
        layout->addWidget(header);
        layout->addWidget(content);
        contents.push_back(content);
    }
    showInScrollArea(window, document);
    int flip = 0;
    for (auto _ : state) {
        flip ^= 1;
        contents[0]->setFixedHeight(ContentHeight + flip);
        // Changing the fixed height only marks the layout as stale and posts a request; activate
        // does the pass at once, inside the timed iteration.
        layout->activate();
    }
    if (document->height() != tabs * (HeaderHeight + ContentHeight) + flip)
        state.SkipWithError("QVBoxLayout did not place the widgets");
    state.SetItemsProcessed(state.iterations() * tabs);
}

BENCHMARK(BM_SideBarPass_Ours)->Arg(14)->Arg(200);
BENCHMARK(BM_SideBarPass_QVBoxLayout)->Arg(14)->Arg(200);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nSide-bar pass relative to QVBoxLayout (our time / its time; target <= 1.5)\n");
    // These have to match the Arg values registered above, as the names looked up are built from
    // them.
    for (long n : {14L, 200L})
        if (const auto r = times.ratio(FBench::runName("BM_SideBarPass_Ours", n),
                                       FBench::runName("BM_SideBarPass_QVBoxLayout", n)))
            std::printf("  %3ld tabs  %6.2f\n", n, *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    return FBench::runBenchmarks(argc, argv, printRatios);
}
