#pragma once

// The communication group: chat, file board, own camera, audio and the
// participants' video. Its whiteboard element is built but never laid out.

#include <QString>

#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

class SideBarCommunicationController : public ResizeableScrollViewSubViewsController {
    Q_OBJECT
public:
    explicit SideBarCommunicationController(QObject* parent = nullptr);

    // Appends the tabs in layout order, labels them, lays them out without
    // animation and scrolls to the document's bottom rectangle.
    void awakeFromNib() override;

    // Each switch takes the tab out of the side bar (true) or back (false).
    void setChatHidden(bool hidden) { setTabHidden(chatTabData, hidden); }
    void setFilesHidden(bool hidden) { setTabHidden(filesTabData, hidden); }
    void setMyVideoHidden(bool hidden) { setTabHidden(myVideoTabData, hidden); }
    void setAudioHidden(bool hidden) { setTabHidden(audioTabData, hidden); }
    void setVideoHidden(bool hidden) { setTabHidden(videoTabData, hidden); }

    // The own-camera tab is hidden and not torn out.
    bool isMyVideoHidden() const;

    // Outlets, set by the widgets.
    ExpandableTabElement* chatTabData = nullptr;
    ExpandableTabElement* filesTabData = nullptr;
    ExpandableTabElement* myVideoTabData = nullptr;
    ExpandableTabElement* audioTabData = nullptr;
    ExpandableTabElement* videoTabData = nullptr;
    // Not part of the layout.
    ExpandableTabElement* whiteboardTabData = nullptr;

protected:
    ExpandableTabElement* outlet(std::string_view name) const override;
};

}  // namespace FSpace::Client
