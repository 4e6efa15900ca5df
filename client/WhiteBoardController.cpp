/*
 * Builds the whiteboard tab's controller and fills the tab's existing content item with two
 * stacked areas, all in one factory call.
 */
#include "WhiteBoardController.h"

#include <QVBoxLayout>
#include <QWidget>

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"

namespace FSpace::Client {

WhiteBoardController::WhiteBoardController(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("theWhiteBoardController"));
}

WhiteBoardController* WhiteBoardController::inWhiteboardTab(ExpandableTabElement* whiteboardTab,
                                                             SideBarCommunicationController* group, QObject* owner)
{
    // A null tab and a content view of another type both end in the null return, before anything
    // is allocated.
    auto* content = whiteboardTab ? qobject_cast<ExpandableContentItem*>(whiteboardTab->ContentView()) : nullptr;
    if (!content)
        return nullptr;
    auto* controller = new WhiteBoardController(owner);
    controller->whiteboardTabArea = content;
    controller->communicationController = group;
    // Qt accepts one layout per widget, so content must not have one yet.
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    // The side bar sizes the tab; collapsed, it is 0 high.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    // Both areas are children of content and die with it, while the controller belongs to owner:
    // its plain pointers hold only while content lives.
    controller->whiteboardTopArea = new QWidget(content);
    controller->whiteboardTopArea->setObjectName(QStringLiteral("whiteboardTopArea"));
    controller->whiteboardBottomArea = new QWidget(content);
    controller->whiteboardBottomArea->setObjectName(QStringLiteral("whiteboardBottomArea"));
    // Stretch 1 against the default 0 gives the top area the spare height.
    layout->addWidget(controller->whiteboardTopArea, 1);
    layout->addWidget(controller->whiteboardBottomArea);
    return controller;
}

}  // namespace FSpace::Client
