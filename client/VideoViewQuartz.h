#pragma once

// The Qt video grid that draws each frame itself in software: one cell per
// participant, made with the start message (a repeated start keeps the cell
// and renames it), showing RGB frames only and the name over the picture's
// bottom. It posts a pass per message; the newest cells take the top row.
//
// While it exists the video facade decodes to RGB (canProcessYUVFrames NO).
//
// Threads: clientLeft and updateVideoClientName may come from any thread:
// they look the client up under the stream lock and post the work to the
// main loop. Everything else runs on the GUI thread.

#include <QImage>
#include <QString>

#include "VideoGridView.h"

namespace FSpace::Client {

class VideoViewQuartz : public VideoGridView {
    Q_OBJECT
public:
    explicit VideoViewQuartz(VideoContentItem* container, QWidget* parent = nullptr);
    ~VideoViewQuartz() override;

    void clientLeft(const FOCClient& client) override;
    void updateVideoClientName(const FOCClient& client) override;

    // The cell's name text and last picture; empty without a cell.
    QString clientNameOf(int32_t client) const;
    QImage pictureOf(int32_t client) const;

protected:
    void handleVideoMessage(VideoMessage& message) override;
    void placeCell(QWidget* cell, const VgRect& frame, VgSize picture, const QRect& qtFrame) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void addSingleVideoLayer(const VideoMessage& message);
    void updateSingleVideoLayer(const VideoMessage& message);
    void updateVideoClientNameMainThread(int32_t client, const std::string& name);

    bool m_previousYuvFrames;
};

}  // namespace FSpace::Client
