#pragma once

// One side-bar group: a scroll area whose fixed-size document widget holds
// the headers and contents of its tabs one under the other, and the panels
// its tabs are torn out into. Runs on the GUI thread only.
//
// Every layout pass computes its frames with sideBarLayoutPass; an animated
// pass runs them as one parallel group of geometry animations, and a new
// pass first finishes the running group at its end values.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QSizeF>

#include <cstdint>

#include "SideBarGroupTabs.h"
#include "SideBarLayout.h"

class QAbstractButton;
class QMouseEvent;
class QParallelAnimationGroup;
class QWidget;

namespace FSpace::Client {

class ExpandableTabElement;
class ExpandableTabItem;
class TabTearOutButton;
class TornOutTabPanel;

class ResizeableScrollViewSubViewsController : public QObject {
    Q_OBJECT
public:
    explicit ResizeableScrollViewSubViewsController(QObject* parent = nullptr);
    ~ResizeableScrollViewSubViewsController() override;

    // The group's scroll area; its widget() is the document view.
    void setScrollView(QScrollArea* scrollView);
    QScrollArea* scrollView() const { return m_theScrollView; }
    QWidget* scrollContent() const;
    const QList<ExpandableTabElement*>& subViews() const { return m_theSubViews; }

    // Length of every animated pass; 0 places the frames at once.
    static void setAnimationDurationMs(int ms);
    static int animationDurationMs();

    virtual void awakeFromNib();

    void appendExpandableTabElement(ExpandableTabElement* element);
    ExpandableTabElement* appendTabItem(ExpandableTabItem* header, QWidget* content, QAbstractButton* button,
                                        TornOutTabPanel* panel);

    void updateViewWithAnimation(bool animate);
    void updateView() { updateViewWithAnimation(true); }
    void reshape() { updateViewWithAnimation(true); }
    uint64_t get_full_size() const;
    // Runs the running animation group to its end values.
    void finishAnimation();
    QParallelAnimationGroup* runningAnimation() const { return m_animation; }

    void toggleTabContentVisible(QObject* sender);
    void clickedOnTearOutTab(QMouseEvent* event, TabTearOutButton* sender);
    // content: the content size; position: the panel's bottom-up origin.
    void updateHUDPanel(ExpandableTabElement* element, QSizeF content, SbPoint position);
    void updateHUDPanels();
    void closeHUDPanels();
    void scrollToTop();
    void setHidden(bool hidden);

    QSizeF getDefaultHUDContentFrameFor(ExpandableTabElement* element) const;
    QSizeF getHUDContentFrameFor(ExpandableTabElement* element) const;
    QSizeF initialHUDContentFrameFor(ExpandableTabElement* element) const;
    QSizeF preferredHUDContentFrameFor(ExpandableTabElement* element, QSizeF maxSize) const;

    // Reported by the group's panels.
    void windowWillClose(TornOutTabPanel* panel);
    void windowDidEndLiveResize(TornOutTabPanel* panel);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Appends the elements of spec's tabs in their order, looked up by outlet.
    void appendGroupTabs(const SideBarGroupSpec& spec);
    virtual ExpandableTabElement* outlet(std::string_view) const { return nullptr; }
    // Sets hideContent of the element's header and runs an animated pass.
    void setTabHidden(ExpandableTabElement* element, bool hidden);
    // The group's closing scroll: the document's bottom rectangle of the
    // scroll area's height.
    void scrollToDocumentBottom();

private:
    void placeInDocument(QWidget* view, QWidget*& last);

    QPointer<QScrollArea> m_theScrollView;
    QList<ExpandableTabElement*> m_theSubViews;
    LiveResizeTracker m_inDidLiveResize;
    QParallelAnimationGroup* m_animation = nullptr;
    int m_viewportWidth = -1;
};

}  // namespace FSpace::Client
