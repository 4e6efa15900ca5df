#pragma once

// The participants pane's part of the main window's layout: the choosers,
// the three lists with their captions and tables, the group menus' caption
// buttons, the mute-all and park-all buttons, the invitation button and
// the divider, stacked in the given content item and connected to a new
// UserController (awoken). Every outlet's objectName is its name.

namespace FSpace::Client {

class ExpandableContentItem;
class ResizeableScrollViewSubViewsController;
class UserController;

// The controller is a child of area; group may be null.
UserController* buildParticipantsPane(ExpandableContentItem* area, ResizeableScrollViewSubViewsController* group);

}  // namespace FSpace::Client
