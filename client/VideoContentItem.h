#pragma once

// The video tab's content: the list-view grid inside a margin, or the text
// of "PICTURE_NOIMAGE" while no participant sends video. It sizes itself
// from the grid's answers (side-bar height or panel content size) whenever a
// cell comes or goes, and hands the grid out as the video facade's delegate.
// GUI thread only, except clientLeft and updateVideoClientName, which post.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <memory>

#include "ExpandableContentItem.h"
#include "FOCClient.h"
#include "FOCVideo.h"
#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

class VideoListView;

class VideoContentItem : public ExpandableContentItem {
    Q_OBJECT
public:
    // Space around the grid on every side.
    static constexpr double kMargin = 5.0;

    explicit VideoContentItem(QWidget* parent = nullptr);

    VideoListView* videoListView() const { return _videoListView; }
    QLabel* noImageLabel() const { return m_noImageLabel; }

    // The side-bar group laid out again after a change; may stay unset.
    void setSideBarGroup(ResizeableScrollViewSubViewsController* group) { m_group = group; }

    // Streams came or went; resize: the floating panel may take another
    // size.
    virtual void videoContentChanged(bool resize);

    void clientLeft(const FOCClient& client);
    void updateVideoClientName(const FOCClient& client);
    void stopVideoProcessing();
    std::shared_ptr<FOCVideoDelegate> videoRenderingDelegate() const;

    QSizeF initializeHUDContentSize() override;
    double initializeContentHeightForMaxWidth(double width) override;
    QSizeF preferredHUDContentSizeForMaxSize(QSizeF size) override;

    // The label's height for the item's width less the margins.
    double labelHeight() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createNoVideoTextLabel();
    void resizeSubviews();
    bool hasStreams() const;

    VideoListView* _videoListView = nullptr;
    QLabel* m_noImageLabel = nullptr;
    QFrame* _seperatorLine = nullptr;
    QPointer<ResizeableScrollViewSubViewsController> m_group;
};

}  // namespace FSpace::Client
