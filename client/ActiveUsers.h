#pragma once

// The active participants' table of the participants pane, with the group
// menu's button in its caption (shown only to the moderator).

#include <QPointer>
#include <QToolButton>

#include "Users.h"


namespace FSpace::Client {

class ActiveUsers : public Users {
    Q_OBJECT
public:
    explicit ActiveUsers(QObject* parent = nullptr);

    void setTitleMenuButton(QToolButton* button) { m_titleMenuButton = button; }
    QToolButton* titleMenuButton() const { return m_titleMenuButton; }

    // The caption's button is hidden unless the local participant is
    // moderator, then the rows are rebuilt.
    using Users::updateUserArray;
    void updateUserArray(const std::vector<std::shared_ptr<FOCClient>>& clients) override;

private:
    QPointer<QToolButton> m_titleMenuButton;
};

}  // namespace FSpace::Client
