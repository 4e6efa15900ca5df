#pragma once

// The moderators' table of the participants pane.

#include "Users.h"

namespace FSpace::Client {

class ModeratorUsers : public Users {
    Q_OBJECT
public:
    explicit ModeratorUsers(QObject* parent = nullptr);

    // Whether the local participant is moderator; the pane's log filter
    // follows it.
    bool isLocalClientModerator() const;
};

}  // namespace FSpace::Client
