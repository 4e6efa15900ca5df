// The whiteboard tab, which offers nothing: its controller only holds the
// tab's views. GUI thread only.
#pragma once

#include <QObject>

class QWidget;

namespace FSpace::Client {

class ExpandableContentItem;
class ExpandableTabElement;
class SideBarCommunicationController;

class WhiteBoardController : public QObject {
    Q_OBJECT
public:
    explicit WhiteBoardController(QObject* parent = nullptr);

    // The controller "theWhiteBoardController" under owner, with the top and
    // bottom areas built into the whiteboard tab's content; null without one.
    static WhiteBoardController* inWhiteboardTab(ExpandableTabElement* whiteboardTab,
                                                 SideBarCommunicationController* group, QObject* owner);

    // Outlets.
    ExpandableContentItem* whiteboardTabArea = nullptr;
    SideBarCommunicationController* communicationController = nullptr;
    QWidget* whiteboardTopArea = nullptr;
    QWidget* whiteboardBottomArea = nullptr;
};

}  // namespace FSpace::Client
