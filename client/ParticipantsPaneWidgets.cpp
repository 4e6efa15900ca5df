/*
 * Builds the participants pane in code and hands its widgets to a new UserController. The small
 * helpers make named boxes, captions and buttons; listBox lays a caption row over a table and
 * groupMenu fills a permission menu. buildParticipantsPane calls them in a fixed order: boxes and
 * lists first, then the menus, which need the buttons that listBox returns, and the controller's
 * awakening last. The boxes are children of the content item, while the three lists are children
 * of the controller.
 */
#include "ParticipantsPaneWidgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyleOptionToolButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "ActiveUsers.h"
#include "ExpandableContentItem.h"
#include "ModeratorUsers.h"
#include "PassiveUsers.h"
#include "UserController.h"

namespace FSpace::Client {

namespace {

QWidget* box(QWidget* parent, const char* name)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Plain text format keeps a translated caption from being read as markup, whatever characters it
// holds.
QLabel* caption(QWidget* parent, const char* key)
{
    auto* label = new QLabel(participantsText(key), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The group menu's button shows its arrow alone: a style marks a button
// with a menu by a second, smaller arrow in its corner, which the caption's
// row cut.
class GroupMenuButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    // Clears the menu mark only in the option handed to the style for drawing. The menu itself
    // stays attached and still opens on a click.
    void initStyleOption(QStyleOptionToolButton* option) const override
    {
        QToolButton::initStyleOption(option);
        option->features &= ~QStyleOptionToolButton::HasMenu;
    }
};

// Takes a button already created, so that a plain QToolButton and a GroupMenuButton get the same
// treatment, and returns it for use in the same expression.
QToolButton* toolButton(QToolButton* button, const char* name)
{
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(true);
    return button;
}

// A list box: caption row (title, optional menu button and the two group
// buttons) over the table.
QTableView* listBox(QWidget* boxWidget, const char* captionKey, const char* tableName, Users* list,
                    QToolButton** menuButton, QToolButton** muted, QToolButton** parked, const char* prefix)
{
    // Installing the layout on boxWidget makes it own the row and the table added below.
    auto* layout = new QVBoxLayout(boxWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->addWidget(caption(boxWidget, captionKey));
    row->addStretch();
    // The two group buttons come as a pair: a caller that passes muted must pass parked too, since
    // only muted is tested before both are written. With the prefix "active" the names become
    // active_clients_muted_all and active_clients_parked_all.
    if (muted) {
        *muted = toolButton(new QToolButton(boxWidget), (std::string(prefix) + "_clients_muted_all").c_str());
        *parked = toolButton(new QToolButton(boxWidget), (std::string(prefix) + "_clients_parked_all").c_str());
        row->addWidget(*muted);
        row->addWidget(*parked);
    }
    // Only the button is made here; it has no menu yet. The caller gets it back through the
    // pointer and attaches the menu later.
    if (menuButton) {
        *menuButton = toolButton(new GroupMenuButton(boxWidget), "titleMenuButton");
        (*menuButton)->setPopupMode(QToolButton::InstantPopup);
        (*menuButton)->setArrowType(Qt::DownArrow);
        row->addWidget(*menuButton);
    }
    layout->addLayout(row);
    auto* table = new QTableView(boxWidget);
    table->setObjectName(QString::fromLatin1(tableName));
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(19);
    table->setShowGrid(false);
    // Must come before the resize modes below: they address header sections by index, and a header
    // has sections only once its table has a model.
    list->setTableView(table);
    // Column by column, not for the whole header: a change that touches only
    // the stretching name column then sizes no column over every row.
    const int name = list->columnOf(QStringLiteral("userName"));
    for (int column = 0; column < list->columnCount(); ++column)
        table->horizontalHeader()->setSectionResizeMode(
            column, column == name ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    layout->addWidget(table);
    return table;
}

// Adds one checkable action per GroupMenuItem and stores it in items at the same index. The names
// table therefore has to follow the enum's order. Its null entry, index 6, stands for the item
// whose name depends on the group: for "active" it becomes
// active_clients_menu_new_clients_are_active, while index 0 becomes
// active_clients_menu_allow_chat.
void groupMenu(QMenu* menu, ParticipantGroup group, std::array<QAction*, kGroupMenuItems>& items, const char* prefix)
{
    static const char* const names[kGroupMenuItems] = {
        "allow_chat",       "allow_files", "allow_video", "allow_audio", "allow_whiteboard", "allow_desktop_sharing",
        nullptr,            "new_clients_are_muted", "new_clients_are_parked"};
    for (int i = 0; i < kGroupMenuItems; ++i) {
        const auto item = static_cast<GroupMenuItem>(i);
        QAction* action = menu->addAction(participantsText(groupMenuTitleKey(group, item)));
        // No check state is set here, so each action starts unchecked.
        action->setCheckable(true);
        const std::string name = std::string(prefix) + "_clients_menu_" +
                                 (names[i] ? names[i]
                                           : group == ParticipantGroup::Active ? "new_clients_are_active"
                                                                               : "new_clients_are_passive");
        action->setObjectName(QString::fromStdString(name));
        items[static_cast<size_t>(i)] = action;
    }
}

}  // namespace

UserController* buildParticipantsPane(ExpandableContentItem* area, ResizeableScrollViewSubViewsController* group)
{
    auto* c = new UserController(area);
    c->fullUserArea = area;
    c->participantController = group;

    c->sharingRemoteBox = box(area, "sharingRemoteBox");
    auto* grid = new QVBoxLayout(c->sharingRemoteBox);
    grid->setContentsMargins(4, 2, 4, 2);
    c->user_screen = new QComboBox(c->sharingRemoteBox);
    c->user_screen->setObjectName(QStringLiteral("user_screen"));
    c->user_remote = new QComboBox(c->sharingRemoteBox);
    c->user_remote->setObjectName(QStringLiteral("user_remote"));
    // Both rows are built alike: the caption keeps its own width and the combo box, with stretch
    // 1, takes the rest.
    for (auto [key, combo] : {std::pair{"BAR_SESSION_LBL_PRESENTATOR", c->user_screen},
                              std::pair{"BAR_SESSION_LBL_CONTROL", c->user_remote}}) {
        auto* row = new QHBoxLayout();
        row->addWidget(caption(c->sharingRemoteBox, key));
        row->addWidget(combo, 1);
        grid->addLayout(row);
    }

    // Children of the controller, so they end with it, and created before the listBox calls that
    // attach them to their tables.
    c->the_moderator_users = new ModeratorUsers(c);
    c->the_active_users = new ActiveUsers(c);
    c->the_passive_users = new PassiveUsers(c);
    c->moderatorUserBox = box(area, "moderatorUserBox");
    c->activeUserBox = box(area, "activeUserBox");
    c->passiveUserBox = box(area, "passiveUserBox");
    // The moderators' caption row has a title alone: with null for all three button pointers
    // neither branch in listBox runs and the prefix goes unread.
    listBox(c->moderatorUserBox, "BAR_SESSION_LBL_MODERATORS", "moderatorUserTable", c->the_moderator_users, nullptr,
            nullptr, nullptr, "");
    QToolButton* activeMenu = nullptr;
    QToolButton* passiveMenu = nullptr;
    // Fills activeMenu and the controller's two button fields through the pointers. The menu code
    // below uses activeMenu, so this call has to run first.
    listBox(c->activeUserBox, "BAR_SESSION_LBL_ACTIVEUSERS", "activeUserTable", c->the_active_users, &activeMenu,
            &c->active_clients_muted_all, &c->active_clients_parked_all, "active");
    listBox(c->passiveUserBox, "BAR_SESSION_LBL_PASSIVEUSERS", "passiveUserTable", c->the_passive_users,
            &passiveMenu, &c->passive_clients_muted_all, &c->passive_clients_parked_all, "passive");
    c->the_active_users->setTitleMenuButton(activeMenu);
    c->the_passive_users->setTitleMenuButton(passiveMenu);

    // Parented to its button because QToolButton::setMenu takes no ownership; the menu then ends
    // together with the button that opens it.
    c->active_clients_permissions = new QMenu(activeMenu);
    c->active_clients_permissions->setObjectName(QStringLiteral("active_clients_permissions"));
    c->passive_clients_permissions = new QMenu(passiveMenu);
    c->passive_clients_permissions->setObjectName(QStringLiteral("passive_clients_permissions"));
    groupMenu(c->active_clients_permissions, ParticipantGroup::Active, c->active_clients_menu, "active");
    groupMenu(c->passive_clients_permissions, ParticipantGroup::Passive, c->passive_clients_menu, "passive");
    activeMenu->setMenu(c->active_clients_permissions);
    passiveMenu->setMenu(c->passive_clients_permissions);

    c->invitationBox = box(area, "invitationBox");
    auto* invite = new QPushButton(participantsText("BAR_SESSION_BTN_INVITATION"), c->invitationBox);
    invite->setObjectName(QStringLiteral("invite_users"));
    auto* inviteLayout = new QHBoxLayout(c->invitationBox);
    inviteLayout->setContentsMargins(4, 2, 4, 2);
    inviteLayout->addWidget(invite);
    // With the controller as the receiver, the connection ends when either the button or the
    // controller is destroyed.
    QObject::connect(invite, &QPushButton::clicked, c, &UserController::invite_users);
    c->areaDividerBox = box(area, "areaDividerBox");
    // The width is area's width at this moment, and nothing here makes it follow later; the height
    // is 8 pixels.
    c->areaDividerBox->resize(area->width(), 8);

    // Runs last, when each box, list, button and menu above is already set on the controller, so
    // it can rely on them. A widget added to the pane belongs before this call.
    c->awakeFromNib();
    return c;
}

}  // namespace FSpace::Client
