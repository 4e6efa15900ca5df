/*
 * Lays out a column of expandable tabs in a scroll area and moves their contents to floating
 * panels and back. Actions change flags on the elements and their items; updateViewWithAnimation()
 * then collects these flags, has sideBarLayoutPass() work out the frames and applies them, at once
 * or animated. Tearing out goes from clickedOnTearOutTab() through updateHUDPanel() to such a
 * pass, and a closing panel comes back through windowWillClose(). The order of m_theSubViews is
 * the order handed to the layout. Without a scroll area that has a content widget, a pass places
 * nothing.
 */
#include "ResizeableScrollViewSubViewsController.h"

#include <QAbstractButton>
#include <QEvent>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <atomic>

#include "ExpandableButton.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "PlatMainLoop.h"
#include "TabTearOutButton.h"
#include "TornOutTabPanel.h"

namespace FSpace::Client {

namespace {

// Shared by all controllers; 0 makes a pass set its frames directly.
std::atomic<int> g_animationMs{250};

// Position and size are rounded separately: y 10.6 with height 20.4 becomes 11 and 20.
QRect toRect(const SbRect& r) { return QRect(qRound(r.x), qRound(r.y), qRound(r.width), qRound(r.height)); }

ExpandableContentItem* asItem(QWidget* w) { return qobject_cast<ExpandableContentItem*>(w); }

// An item reports its own content height, whatever its geometry is. A plain widget is measured as
// it stands, so a running animation has to be finished first, or a height from halfway would
// become the new target.
double contentHeightOf(QWidget* w)
{
    if (auto* item = asItem(w))
        return item->contentHeight();
    return w ? w->height() : 0;
}

// A plain or missing content has no such flag and counts as open.
bool contentCollapsed(QWidget* w)
{
    auto* item = asItem(w);
    return item && item->hideContent();
}

SbSize toSb(QSizeF s) { return {s.width(), s.height()}; }
QSizeF toQt(SbSize s) { return QSizeF(s.width, s.height); }

}  // namespace

ResizeableScrollViewSubViewsController::ResizeableScrollViewSubViewsController(QObject* parent) : QObject(parent) {}

ResizeableScrollViewSubViewsController::~ResizeableScrollViewSubViewsController()
{
    // Brings the views to their end frames while the controller is still whole.
    finishAnimation();
    QWidget* doc = scrollContent();
    for (ExpandableTabElement* e : m_theSubViews) {
        if (!e)
            continue;
        // The document may outlive the controller, and nothing would lay out these views any more.
        // Views with another parent, such as those a panel holds, are left alone.
        if (doc) {
            if (e->TabView() && e->TabView()->parentWidget() == doc)
                e->TabView()->hide();
            if (e->ContentView() && e->ContentView()->parentWidget() == doc)
                e->ContentView()->hide();
        }
        if (TornOutTabPanel* panel = e->contentHUDPanel()) {
            // Cleared before close(), so that the closing panel does not call windowWillClose() on
            // a controller being destroyed.
            panel->setDelegate(nullptr);
            panel->close();
        }
    }
}

void ResizeableScrollViewSubViewsController::setAnimationDurationMs(int ms) { g_animationMs = ms < 0 ? 0 : ms; }
int ResizeableScrollViewSubViewsController::animationDurationMs() { return g_animationMs; }

void ResizeableScrollViewSubViewsController::setScrollView(QScrollArea* scrollView)
{
    if (m_theScrollView)
        m_theScrollView->viewport()->removeEventFilter(this);
    m_theScrollView = scrollView;
    if (m_theScrollView) {
        // The layout pass sizes the document itself; a resizable scroll area would fit it to the
        // viewport instead.
        m_theScrollView->setWidgetResizable(false);
        m_theScrollView->viewport()->installEventFilter(this);
    }
}

QWidget* ResizeableScrollViewSubViewsController::scrollContent() const
{
    return m_theScrollView ? m_theScrollView->widget() : nullptr;
}

void ResizeableScrollViewSubViewsController::awakeFromNib() {}

void ResizeableScrollViewSubViewsController::appendExpandableTabElement(ExpandableTabElement* element)
{
    if (!element)
        return;
    // As the delegate, the controller hears when the panel closes or a live resize ends. Appending
    // runs no layout pass.
    if (TornOutTabPanel* panel = element->contentHUDPanel())
        panel->setDelegate(this);
    m_theSubViews.append(element);
}

ExpandableTabElement* ResizeableScrollViewSubViewsController::appendTabItem(ExpandableTabItem* header,
                                                                           QWidget* content,
                                                                           QAbstractButton* button,
                                                                           TornOutTabPanel* panel)
{
    auto* element = new ExpandableTabElement(header, content, button, panel, this);
    appendExpandableTabElement(element);
    return element;
}

// Fills in neither tornOut nor previouslyHidden, so the sum cannot tell a torn-out tab from one in
// the bar.
uint64_t ResizeableScrollViewSubViewsController::get_full_size() const
{
    std::vector<SideBarTabState> states;
    for (ExpandableTabElement* e : m_theSubViews) {
        SideBarTabState s;
        s.headerHidden = e->TabView()->hideContent();
        s.contentCollapsed = contentCollapsed(e->ContentView());
        s.headerHeight = e->TabView()->contentHeight();
        s.contentHeight = contentHeightOf(e->ContentView());
        states.push_back(s);
    }
    return sideBarTotalHeight(states);
}

// Jumps a running animation to its end, so that the next pass starts from settled frames. Reaching
// the end emits finished, which also hides the tabs that were being folded away.
void ResizeableScrollViewSubViewsController::finishAnimation()
{
    if (!m_animation)
        return;
    QParallelAnimationGroup* group = m_animation;
    // Cleared before the jump: the finished handler then sees another pointer and leaves the
    // deletion to this method.
    m_animation = nullptr;
    group->setCurrentTime(group->totalDuration());
    group->stop();
    delete group;
}

// Moves a view into the document if it is not there yet. A reparented widget lands on top of its
// siblings, so it is put under the previous view and slides out from beneath it. last must be a
// child of the document, as stackUnder() works among siblings.
void ResizeableScrollViewSubViewsController::placeInDocument(QWidget* view, QWidget*& last)
{
    QWidget* doc = scrollContent();
    if (view->parentWidget() != doc) {
        view->setParent(doc);
        if (last)
            view->stackUnder(last);
    }
}

void ResizeableScrollViewSubViewsController::updateViewWithAnimation(bool animate)
{
    // Must come before the measuring below, which would otherwise read geometry that is still
    // moving.
    finishAnimation();
    QWidget* doc = scrollContent();
    if (!doc)
        return;
    const int ms = animationDurationMs();
    const bool animated = animate && ms > 0;

    std::vector<SideBarTabState> states;
    for (ExpandableTabElement* e : m_theSubViews) {
        SideBarTabState s;
        // hideContent() means two things: on the header it hides the whole tab, on the content
        // item it folds only the content. Each element needs a header here, while its content may
        // be null.
        s.headerHidden = e->TabView()->hideContent();
        s.contentCollapsed = contentCollapsed(e->ContentView());
        s.tornOut = e->showInHUDPanel;
        s.previouslyHidden = e->previouslyHiddenInSidebar;
        s.headerHeight = e->TabView()->contentHeight();
        s.contentHeight = contentHeightOf(e->ContentView());
        states.push_back(s);
    }
    const double width = m_theScrollView->viewport()->width();
    const SideBarPass pass = sideBarLayoutPass(states, width, animate);
    doc->resize(qRound(pass.documentSize.width), qRound(pass.documentSize.height));

    auto* group = animated ? new QParallelAnimationGroup(this) : nullptr;
    // Animated frames start from the geometry the widget has at this call, so a start frame must
    // be set before it.
    auto setFrame = [&](QWidget* w, const SbRect& frame) {
        const QRect to = toRect(frame);
        if (!group) {
            w->setGeometry(to);
            return;
        }
        auto* a = new QPropertyAnimation(w, "geometry");
        a->setDuration(ms);
        a->setStartValue(w->geometry());
        a->setEndValue(to);
        group->addAnimation(a);
    };

    QWidget* last = nullptr;
    for (int i = 0; i < m_theSubViews.size(); ++i) {
        ExpandableTabElement* e = m_theSubViews[i];
        // Placements are matched to elements by index, so the list must not change between
        // collecting the states and this loop.
        const SideBarTabPlacement& p = pass.tabs[size_t(i)];
        ExpandableTabItem* header = e->TabView();
        QWidget* content = e->ContentView();
        if (auto* item = asItem(content))
            item->setIsInHUDPanel(e->showInHUDPanel);
        // Carried over to the next pass, which gets it as previouslyHidden.
        e->previouslyHiddenInSidebar = p.previouslyHiddenAfter;
        switch (p.place) {
        case SideBarTabPlacement::Place::TornOut:
            header->hide();
            break;
        case SideBarTabPlacement::Place::Hidden:
            setFrame(header, p.headerFrame);
            if (content)
                setFrame(content, p.contentFrame);
            // Its frames are 0 high: it is hidden too, so that nothing shows
            // a tab of no height (the accessibility bus, the focus chain).
            if (!group) {
                header->hide();
                if (content)
                    content->hide();
            } else {
                // While animated, the tab stays visible until it has shrunk. The header is the
                // connection's context, so its destruction drops the handler; the content can go
                // on its own and is held weakly. A tab brought back halfway is first hidden by
                // finishAnimation() and then shown by the new pass.
                connect(group, &QAbstractAnimation::finished, header, [header, content = QPointer<QWidget>(content)] {
                    header->hide();
                    if (content)
                        content->hide();
                });
            }
            break;
        case SideBarTabPlacement::Place::Shown: {
            header->show();
            if (auto* b = qobject_cast<ExpandableButton*>(e->ExpandButton()))
                b->setState(p.buttonOn ? 1 : 0);
            else if (e->ExpandButton())
                e->ExpandButton()->setChecked(p.buttonOn);
            placeInDocument(header, last);
            // Jumps to the start frame first, as setFrame() takes the current geometry as the
            // animation's start.
            if (p.hasHeaderStart)
                header->setGeometry(toRect(p.headerStart));
            setFrame(header, p.headerFrame);
            last = header;
            if (!content)
                break;
            if (!p.buttonOn) {
                // A folded content is neither shown nor moved into the document here; it just gets
                // its frame.
                setFrame(content, p.contentFrame);
            } else {
                placeInDocument(content, last);
                // Comes after placeInDocument(), because changing the parent hides a widget.
                content->show();
                if (p.hasContentStart)
                    content->setGeometry(toRect(p.contentStart));
                setFrame(content, p.contentFrame);
            }
            // A folded content may never have been placed in the document, and then the next view
            // cannot be stacked under it.
            if (content->parentWidget() == doc)
                last = content;
            break;
        }
        }
    }
    if (group) {
        // Stored and connected before start(): a group without animations, as when all tabs are
        // torn out, finishes inside that call.
        m_animation = group;
        connect(group, &QAbstractAnimation::finished, this, [this, group] {
            if (m_animation == group) {
                m_animation = nullptr;
                // The group is still emitting its signal here, so it is deleted later, not at
                // once.
                group->deleteLater();
            }
        });
        group->start();
    }
}

// Ignores senders that are not ExpandableButtons. For a content that is no item there is no flag
// to flip, and just the pass runs.
void ResizeableScrollViewSubViewsController::toggleTabContentVisible(QObject* sender)
{
    auto* button = qobject_cast<ExpandableButton*>(sender);
    if (!button)
        return;
    if (auto* item = asItem(button->contentView()))
        item->setHideContent(!item->hideContent());
    updateView();
}

// Starts from the content's current width, so the result depends on where the content was last
// laid out. Without a content it is 0 by 0.
QSizeF ResizeableScrollViewSubViewsController::getDefaultHUDContentFrameFor(ExpandableTabElement* element) const
{
    QWidget* content = element->ContentView();
    if (!content)
        return QSizeF(0, 0);
    return toQt(defaultHudContentSize(content->width(), contentHeightOf(content)));
}

QSizeF ResizeableScrollViewSubViewsController::getHUDContentFrameFor(ExpandableTabElement* element) const
{
    auto* item = asItem(element->ContentView());
    const SbSize wish = item ? toSb(item->hudContentSize()) : SbSize{};
    return toQt(currentHudContentSize(item != nullptr, wish, toSb(getDefaultHUDContentFrameFor(element))));
}

// Besides giving the size, it hands a fixed aspect ratio to the panel, as width divided by height;
// windowDidEndLiveResize() reads it back from there.
QSizeF ResizeableScrollViewSubViewsController::initialHUDContentFrameFor(ExpandableTabElement* element) const
{
    auto* item = asItem(element->ContentView());
    const SbSize initialized = item ? toSb(item->initializeHUDContentSize()) : SbSize{};
    const double ratio = item ? item->fixHUDAspectRatio() : 0;
    const InitialHudContent r =
        initialHudContent(item != nullptr, initialized, ratio, toSb(getDefaultHUDContentFrameFor(element)));
    if (r.fixesAspectRatio && element->contentHUDPanel())
        element->contentHUDPanel()->setAspectRatio(r.size.width / r.size.height);
    return toQt(r.size);
}

QSizeF ResizeableScrollViewSubViewsController::preferredHUDContentFrameFor(ExpandableTabElement* element,
                                                                           QSizeF maxSize) const
{
    auto* item = asItem(element->ContentView());
    const SbSize preferred = item ? toSb(item->preferredHUDContentSizeForMaxSize(maxSize)) : SbSize{};
    return toQt(preferredHudContentSize(item != nullptr, preferred, toSb(getDefaultHUDContentFrameFor(element))));
}

// Opens the panel at the tab's header. Does nothing unless the element has both a panel and a
// content.
void ResizeableScrollViewSubViewsController::clickedOnTearOutTab(QMouseEvent*, TabTearOutButton* sender)
{
    ExpandableTabElement* element = sender ? sender->tabData() : nullptr;
    if (!element || !element->contentHUDPanel() || !element->ContentView())
        return;
    ExpandableTabItem* header = element->TabView();
    TornOutTabPanel* panel = element->contentHUDPanel();
    const double h = header->contentHeight();
    const QSizeF c = initialHUDContentFrameFor(element);
    const QSizeF f = panel->frameRectForContentRect(c);
    const SbPoint local = tearOutHeaderPoint(header->width(), h, c.width());
    const QPoint topLeft = header->mapToGlobal(QPoint(qRound(local.x), qRound(local.y)));
    // Qt counts y downwards from the top, the panel's placement upwards from the bottom. With a
    // flip height of 1000, a header point at y 200 and a frame 300 high, the lower edge is 1000 -
    // 200 - 300 = 500, which leaves the top at 800, or 200 in Qt's terms.
    const SbPoint position{double(topLeft.x()), TornOutTabPanel::screenFlipHeight() - topLeft.y() - f.height()};
    const SbSize minimum = tearOutMinimumSize(toSb(c));
    panel->setMinimumSize(qRound(minimum.width), qRound(minimum.height));
    updateHUDPanel(element, c, position);
}

// Serves both a fresh tear-out and the refit of an open panel. position is the frame's lower left
// corner, counted bottom-up.
void ResizeableScrollViewSubViewsController::updateHUDPanel(ExpandableTabElement* element, QSizeF content,
                                                            SbPoint position)
{
    TornOutTabPanel* panel = element->contentHUDPanel();
    QWidget* view = element->ContentView();
    if (!panel || !view)
        return;
    // Set before the pass at the end, which reads it as tornOut and closes the gap in the bar.
    element->showInHUDPanel = true;
    if (auto* item = asItem(view))
        item->setIsInHUDPanel(true);
    const HudPlacement placed = placeHudPanel(panel->frameBottomUp(), position, toSb(content),
                                              toSb(panel->frameRectForContentRect(content)),
                                              panel->visibleFrameBottomUp());
    panel->holdContent(view);
    panel->setFrameBottomUp(placed.frame);
    panel->show();
    panel->raise();
    updateView();
}

void ResizeableScrollViewSubViewsController::updateHUDPanels()
{
    for (ExpandableTabElement* e : m_theSubViews) {
        TornOutTabPanel* panel = e->contentHUDPanel();
        if (!e->showInHUDPanel || !panel)
            continue;
        // Panels that already fit are skipped, since updateHUDPanel() would raise them and run
        // another pass. The others keep their lower left corner.
        const QSizeF c = getHUDContentFrameFor(e);
        const SbRect current = panel->frameBottomUp();
        if (hudPanelNeedsRefit(toSb(panel->frameRectForContentRect(c)), current.size()))
            updateHUDPanel(e, c, {current.x, current.y});
    }
}

void ResizeableScrollViewSubViewsController::closeHUDPanels()
{
    // A copy, so that the loop does not depend on what closing a panel does to the list.
    const QList<ExpandableTabElement*> elements = m_theSubViews;
    for (ExpandableTabElement* e : elements)
        if (e->showInHUDPanel && e->contentHUDPanel())
            e->contentHUDPanel()->close();
}

void ResizeableScrollViewSubViewsController::scrollToTop()
{
    if (m_theScrollView)
        m_theScrollView->verticalScrollBar()->setValue(0);
}

void ResizeableScrollViewSubViewsController::scrollToDocumentBottom()
{
    QWidget* doc = scrollContent();
    if (!doc)
        return;
    // The rectangle (0, document height - scroll height, width, scroll height).
    const int scrollHeight = m_theScrollView->height();
    const int top = doc->height() - scrollHeight;
    QScrollBar* bar = m_theScrollView->verticalScrollBar();
    const int viewport = m_theScrollView->viewport()->height();
    // A scroll area not yet shown has not seen the document's new size.
    bar->setRange(0, std::max(0, doc->height() - viewport));
    // Moves the bar as little as needed to show the rectangle, and its top edge wins if both edges
    // cannot fit. With a document of 1000 and both heights 400, a value of 0 becomes 600. With a
    // document of 300, top is -100 and setValue() clamps the result to 0.
    int value = bar->value();
    if (top + scrollHeight > value + viewport)
        value = top + scrollHeight - viewport;
    if (top < value)
        value = top;
    bar->setValue(value);
}

void ResizeableScrollViewSubViewsController::setHidden(bool hidden)
{
    if (m_theScrollView)
        m_theScrollView->setHidden(hidden);
}

// Takes the content back from a closing panel. An element that is not in this controller's list is
// ignored.
void ResizeableScrollViewSubViewsController::windowWillClose(TornOutTabPanel* panel)
{
    ExpandableTabElement* element = panel ? panel->tabData() : nullptr;
    if (!element || !m_theSubViews.contains(element))
        return;
    panel->releaseContent(element->ContentView());
    element->showInHUDPanel = false;
    if (auto* item = asItem(element->ContentView())) {
        item->setIsInHUDPanel(false);
        // The content may have had another width in the panel, so its height is worked out anew
        // for the bar.
        item->initializeContentHeightForMaxWidth(m_theScrollView ? m_theScrollView->viewport()->width() : 0);
    }
    // The pass runs after the panel has gone.
    QPointer<ResizeableScrollViewSubViewsController> self(this);
    // The controller may be deleted before the posted call runs, hence the weak pointer.
    Platform::PlatMainLoop::post([self] {
        if (self)
            self->updateView();
    });
}

void ResizeableScrollViewSubViewsController::windowDidEndLiveResize(TornOutTabPanel* panel)
{
    // updateHUDPanel() sets the panel's frame, so a resize reported from within is ignored here.
    // Once entered, each path must reach leave(), or later resizes would be ignored too.
    if (!m_inDidLiveResize.enter())
        return;
    ExpandableTabElement* element = panel ? panel->tabData() : nullptr;
    if (element && element->ContentView()) {
        // The size the user dragged the content to is the upper bound offered to the item.
        QSizeF c = preferredHUDContentFrameFor(element, element->ContentView()->size());
        if (panel->aspectRatio() > 0)
            c.setHeight(hudHeightForAspectRatio(c.width(), panel->aspectRatio()));
        // An empty size leaves the panel as the user dragged it.
        if (c.width() > 0 && c.height() > 0) {
            const SbRect current = panel->frameBottomUp();
            updateHUDPanel(element, c, {current.x, current.y});
        }
    }
    m_inDidLiveResize.leave();
}

bool ResizeableScrollViewSubViewsController::eventFilter(QObject* watched, QEvent* event)
{
    if (m_theScrollView && watched == m_theScrollView->viewport() && event->type() == QEvent::Resize) {
        const int width = m_theScrollView->viewport()->width();
        // The layout takes just the viewport's width, so a change of height needs no work. The new
        // width is stored before reshape(), so that a nested resize event of the same width stops
        // here. The event itself is passed on.
        if (width != m_viewportWidth) {
            m_viewportWidth = width;
            reshape();
        }
    }
    return QObject::eventFilter(watched, event);
}

// Adds the tabs in the order of the spec and skips those without an outlet. An empty label keeps
// the text already set. The caller still has to run a layout pass.
void ResizeableScrollViewSubViewsController::appendGroupTabs(const SideBarGroupSpec& spec)
{
    for (const SideBarTabSpec& tab : spec.tabs) {
        ExpandableTabElement* e = outlet(tab.outlet);
        if (!e)
            continue;
        appendExpandableTabElement(e);
        if (!tab.headerLabel.empty() && e->TabView())
            e->TabView()->setLabel(QString::fromUtf8(tab.headerLabel.data(), qsizetype(tab.headerLabel.size())));
        if (!tab.contentLabel.empty())
            if (auto* item = asItem(e->ContentView()))
                item->setLabel(QString::fromUtf8(tab.contentLabel.data(), qsizetype(tab.contentLabel.size())));
    }
}

// Hides or brings back the whole tab through its header's flag; whether the content is folded
// stays as it was, so a tab returns in its former state.
void ResizeableScrollViewSubViewsController::setTabHidden(ExpandableTabElement* element, bool hidden)
{
    if (!element || !element->TabView())
        return;
    element->TabView()->setHideContent(hidden);
    updateViewWithAnimation(true);
}

}  // namespace FSpace::Client
