#pragma once

// The floating window of one torn-out tab: a tool window transient for the
// main window, closable and resizable, whose content fills it without
// margins. Closing it and ending a user resize are reported to the group
// that owns the tab.

#include <QElapsedTimer>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include "SideBarLayout.h"

class QVBoxLayout;

namespace FSpace::Client {

class ExpandableTabElement;
class ResizeableScrollViewSubViewsController;

class TornOutTabPanel : public QWidget {
    Q_OBJECT
public:
    // mainWindow: the window the panel stays above; may be null in tests.
    explicit TornOutTabPanel(QWidget* mainWindow = nullptr);

    ExpandableTabElement* tabData() const;
    void setTabData(ExpandableTabElement* element);

    ResizeableScrollViewSubViewsController* delegate() const;
    void setDelegate(ResizeableScrollViewSubViewsController* delegate);

    // The window-manager frame around the client area; none before the first
    // show and on the offscreen platform.
    QMargins frameMargins() const;
    QSizeF frameRectForContentRect(QSizeF content) const;

    // The frame in bottom-up coordinates of the primary screen.
    SbRect frameBottomUp() const;
    // Moves and sizes the panel to a bottom-up frame; not a user resize.
    void setFrameBottomUp(const SbRect& frame);
    // The visible frame of the panel's screen, bottom-up.
    SbRect visibleFrameBottomUp() const;
    // The primary screen's height: the axis the bottom-up frames flip about.
    static double screenFlipHeight();

    // Width / height kept when a user resize ends; 0 keeps none.
    double aspectRatio() const { return m_aspectRatio; }
    void setAspectRatio(double ratio) { m_aspectRatio = ratio; }

    // Puts content into the panel's layout, or takes it out again.
    void holdContent(QWidget* content);
    void releaseContent(QWidget* content);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void liveResizeQuiet();

    QPointer<ExpandableTabElement> m_theTabData;
    QPointer<ResizeableScrollViewSubViewsController> m_delegate;
    QVBoxLayout* m_layout = nullptr;
    double m_aspectRatio = 0;
    QSize m_requestedSize;
    LiveResizeTracker m_liveResize;
    QElapsedTimer m_clock;
    QTimer m_quietTimer;
};

}  // namespace FSpace::Client
