#pragma once

// The side bar's part of the main window's widgets: the four groups with every
// tab's header, empty content and tear-out panel, connected and awoken.
//
// Object names, for lookups with findChild (stem = SideBarTabSpec::name,
// e.g. "chat", "myVideo", "whiteboard"):
//   group controllers    theSideBarCommunicationController, theSideBarInfoController,
//                        theParticipantsController (management), theSideBarSharingController
//   pane controllers     theSessionInfoController (session and info tabs),
//                        theUserController (users tab)
//   scroll areas         sideBarCommunicationScrollView, sideBarInfoScrollView,
//                        sideBarManagementScrollView, sideBarSharingScrollView
//   document widgets     the same with "Document" for "ScrollView"
//   tab elements         the group outlet, e.g. "chatTabData" (children of their controller)
//   header               <stem>TabHeader       (ExpandableTabItem)
//   header title field   SideBarTabSpec::titleOutlet, e.g. "chat_tab_title" (QLabel,
//                        empty until the interface texts are applied)
//   expand button        <stem>TabExpandButton (ExpandableButton)
//   tear-out button      <stem>TabTearOutButton
//   content              <stem>TabContent      (ExpandableContentItem, DefaultContentHeight)
//   tear-out panel       <stem>TabPanel        (TornOutTabPanel, a tool window of owner)
// Headers, contents and the scroll areas are widgets under owner; the
// controllers and elements are QObjects under owner.

#include <array>
#include <string_view>

class QWidget;

namespace FSpace::Client {

class ExpandableTabElement;
class ResizeableScrollViewSubViewsController;
class SessionInfoController;
class SideBarCommunicationController;
class SideBarInfoController;
class SideBarManagementController;
class SideBarSharingController;
class UserController;

struct SideBarGroups {
    static constexpr int DefaultContentHeight = 80;
    // The chat's room: its input box and a history of a few message blocks
    // above it, well over the least each keeps.
    static constexpr int ChatContentHeight = 200;

    SideBarCommunicationController* communication = nullptr;
    SideBarInfoController* information = nullptr;
    SideBarManagementController* management = nullptr;
    SideBarSharingController* sharing = nullptr;
    SessionInfoController* sessionInfo = nullptr;
    // The participants pane in the management group's users tab.
    UserController* users = nullptr;

    // The four in the order communication, information, management, sharing.
    std::array<ResizeableScrollViewSubViewsController*, 4> all() const;
    // The element a main-window outlet names ("chat_tab_data"); null if none.
    ExpandableTabElement* elementForDocumentOutlet(std::string_view outlet) const;
};

// Builds the four groups under owner (the main window) and runs each
// group's awakeFromNib.
SideBarGroups buildSideBarGroups(QWidget* owner);

}  // namespace FSpace::Client
