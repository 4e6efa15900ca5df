/*
 * Writes the localized interface texts into widgets, actions, menus and table columns that are
 * found by object name. A table built once pairs each outlet name with a text key, a kind and an
 * optional prefix; apply walks it, looks the outlet up under the given roots or through the
 * resolver, and lets the kind decide which property receives the text. Outlets that are not found
 * are collected and returned, so a partly built interface can still be given its texts.
 * awakeFromNib does the same with the shared text table.
 */
#include "UILanguagePreparation.h"

#include "ClientText.h"
#include "ExpandableTabElement.h"
#include "TornOutTabPanel.h"
#include "FFLocalizedText.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVariant>

namespace FSpace::Client {

namespace {

using Kind = UILanguagePreparation::Kind;
using Row = UILanguagePreparation::Row;

// Each row stands alone, so the order matters only for the list of missing outlets, which follows
// it. The names have to equal the objects' names exactly, including the mix of underscores and
// camel case; a renamed widget silently keeps its old text and turns up in that list.
std::vector<Row> makeRows()
{
    std::vector<Row> rows;
    // The prefix is left empty unless a row gives one, so apply can put it in front of every text
    // without a check.
    auto add = [&rows](const char* outlet, Kind kind, const char* key, const char* prefix = "") {
        rows.push_back({outlet, kind, key, prefix});
    };

    // Side-bar tabs: the header title and the tab's tear-out panel share a key.
    struct Tab {
        const char* title;
        // Outlet of the tab element whose panel gets the title; null for a tab without a panel
        // row.
        const char* element;
        const char* key;
    };
    const Tab tabs[] = {
        {"session_tab_title", "session_tab_data", "BAR_TAB_SESSION"},
        {"user_tab_title", "user_tab_data", "BAR_TAB_USERS"},
        {"app_tab_title", "app_tab_data", "BAR_TAB_DESKTOPSHARING"},
        {"monitor_tab_title", "monitor_tab_data", "BAR_TAB_MONITOR"},
        {"chat_tab_title", "chat_tab_data", "BAR_TAB_CHAT"},
        {"info_tab_title", "info_tab_data", "BAR_TAB_INFO"},
        {"telephone_tab_title", "telephone_tab_data", "BAR_TAB_CONFERENCE"},
        {"telco_tab_title", nullptr, "BAR_TAB_TELCO"},
        {"files_tab_title", "files_tab_data", "BAR_TAB_FILEBOARD"},
        {"video_tab_title", "video_tab_data", "BAR_TAB_VIDEO"},
        {"my_video_tab_title", "my_video_tab_data", "BAR_TAB_MYVIDEO"},
        {"audio_tab_title", "audio_tab_data", "BAR_TAB_AUDIO"},
        {"log_tab_title", "log_tab_data", "BAR_TAB_LOG"},
        {"whiteboard_tab_title", "whiteboard_tab_data", "BAR_QUICK_BTN_WHITEBOARD"},
    };
    for (const Tab& tab : tabs) {
        add(tab.title, Kind::Value, tab.key);
        // The 14 tabs give 27 rows: a header title each, and a panel title for all but
        // telco_tab_title, which names no element.
        if (tab.element)
            add(tab.element, Kind::Panel, tab.key);
    }

    // Participants tab.
    add("user_invite_button", Kind::Title, "BAR_SESSION_BTN_INVITATION");
    add("user_screen_options_title", Kind::Value, "BAR_SESSION_LBL_PRESENTATOR");
    add("user_remote_options_title", Kind::Value, "BAR_SESSION_LBL_CONTROL");
    add("user_moderator_list_title", Kind::Value, "BAR_SESSION_LBL_MODERATORS");
    add("user_active_list_title", Kind::Value, "BAR_SESSION_LBL_ACTIVEUSERS");
    // Shares its key with the row above but not its kind: the heading shown over the list takes a
    // value, while the menu takes a title.
    add("user_active_list_menu_title", Kind::Title, "BAR_SESSION_LBL_ACTIVEUSERS");
    add("user_passive_list_title", Kind::Value, "BAR_SESSION_LBL_PASSIVEUSERS");
    add("user_passive_list_menu_title", Kind::Title, "BAR_SESSION_LBL_PASSIVEUSERS");

    // Participant context menus.
    add("moderator_user_menu_rename", Kind::Title, "BAR_SESSION_CTXMNU_RENAME");
    add("active_user_menu_rename", Kind::Title, "BAR_SESSION_CTXMNU_RENAME");
    add("passive_user_menu_rename", Kind::Title, "BAR_SESSION_CTXMNU_RENAME");
    add("moderator_user_menu_disconnect", Kind::Title, "BAR_SESSION_CTXMNU_DISCONNECT");
    add("active_user_menu_disconnect", Kind::Title, "BAR_SESSION_CTXMNU_DISCONNECT");
    add("passive_user_menu_disconnect", Kind::Title, "BAR_SESSION_CTXMNU_DISCONNECT");
    // A menu offers only moves to the other two lists: moderators go to active or passive, active
    // users to passive or moderator, passive users to active or moderator.
    add("moderator_user_menu_move_to_active", Kind::Title, "BAR_SESSION_CTXMNU_CHANGEACTIVE");
    add("passive_user_menu_move_to_active", Kind::Title, "BAR_SESSION_CTXMNU_CHANGEACTIVE");
    add("moderator_user_menu_move_to_passive", Kind::Title, "BAR_SESSION_CTXMNU_CHANGEPASSIVE");
    add("active_user_menu_move_to_passive", Kind::Title, "BAR_SESSION_CTXMNU_CHANGEPASSIVE");
    add("active_user_menu_move_to_moderator", Kind::Title, "BAR_SESSION_CTXMNU_MASTER");
    add("passive_user_menu_move_to_moderator", Kind::Title, "BAR_SESSION_CTXMNU_MASTER");
    add("active_user_menu_native_client", Kind::Title, "BAR_SESSION_CTXMENU_NATIVECLIENT");

    // Menus of the active and passive lists.
    add("active_clients_menu_allow_chat", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWCHAT");
    add("passive_clients_menu_allow_chat", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWCHAT");
    add("active_clients_menu_allow_files", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWFILEBOARD");
    add("passive_clients_menu_allow_files", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWFILEBOARD");
    add("active_clients_menu_allow_video", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWVIDEO");
    add("passive_clients_menu_allow_video", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWVIDEO");
    add("active_clients_menu_allow_audio", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWAUDIO");
    add("passive_clients_menu_allow_audio", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWAUDIO");
    add("active_clients_menu_allow_whiteboard", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWWHITEBOARD");
    add("passive_clients_menu_allow_whiteboard", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWWHITEBOARD");
    add("active_clients_menu_allow_desktop_sharing", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWSHOWCURSOR");
    add("passive_clients_menu_allow_desktop_sharing", Kind::Title, "BAR_SESSION_CTXMNU_ALLOWSHOWCURSOR");
    // Here the two lists differ in key as well as in outlet, since each names its own list as the
    // place for new clients; the muted and parked rows below share their keys again.
    add("active_clients_menu_new_clients_are_active", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWACTIVE");
    add("passive_clients_menu_new_clients_are_passive", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWPASSIVE");
    add("active_clients_menu_new_clients_are_muted", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWMUTED");
    add("passive_clients_menu_new_clients_are_muted", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWMUTED");
    add("active_clients_menu_new_clients_are_parked", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWPARKED");
    add("passive_clients_menu_new_clients_are_parked", Kind::Title, "BAR_SESSION_CTXMNU_ADDNEWPARKED");

    // Session and info areas: labels never end in a colon there.
    add("session_area_session_id", Kind::ValueWithoutColons, "VIEWERCLIENT_LBL_SESSIONID");
    add("info_area_server_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_SERVER");
    add("session_area_client_count", Kind::ValueWithoutColons, "BAR_SESSION_LBL_CLIENTCOUNT");
    add("info_area_connection_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_TYPE");
    add("session_area_password", Kind::ValueWithoutColons, "VIEWERCLIENT_LBL_PASSWORD");
    add("info_area_received_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_RECV");
    add("session_area_locked", Kind::ValueWithoutColons, "BAR_SESSION_LBL_LOCK");
    add("info_area_sent_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_SEND");
    add("info_area_total_received_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_TOTALRECV");
    add("info_area_total_sent_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_TOTALSEND");
    add("info_area_duration_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_SESSIONTIME");
    add("info_area_profile_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_PROFILE");
    add("info_area_version_title", Kind::ValueWithoutColons, "BAR_CONNECTION_LBL_VERSION");

    // Other side-bar controls.
    add("files_area_upload_button", Kind::Title, "FILEBOARD_BTN_UPLOAD");
    add("audioTabMute", Kind::Title, "AUDIO_BTN_MUTEMIC");
    add("manualButton", Kind::Title, "BAR_CONNECTION_BTN_MANUAL");

    // Access-request dialog and the application-filter pane.
    add("PermissionDialogText", Kind::Value, "PERMDLG_LBL_TEXT");
    // A dialog that is a plain widget has no text of its own, so Title ends up as its window
    // title.
    add("PermissionDialogWindow", Kind::Title, "PERMDLG_TITLE");
    add("PermissionDialogConfirm", Kind::Title, "PERMDLG_BTN_CONFIRM");
    add("PermissionDialogCancel", Kind::Title, "PERMDLG_BTN_CANCEL");
    add("PermissionDialogAllApps", Kind::Title, "PERMDLG_BTN_ALLAPPS");
    add("PermissionDialogApps", Kind::Title, "PERMDLG_BTN_APPLICATIONS");
    // Check boxes come in pairs, one in the dialog and one in the pane, with a shared key. If the
    // text is empty, the title they already have stays.
    add("PermissionDialogAppsNewWindow", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWNEW");
    add("AppsNewWindow", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWNEW");
    add("PermissionDialogShowDesktop", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWDESKTOP");
    add("AppsShowDesktop", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWDESKTOP");
    add("PermissionDialogShowDock", Kind::TitleIfNotEmpty, "APPFILTER_MAC_CHK_ALLOWDOCK");
    add("AppsShowDock", Kind::TitleIfNotEmpty, "APPFILTER_MAC_CHK_ALLOWDOCK");
    add("PermissionDialogShowSideBar", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWTHIS");
    add("AppsShowSideBar", Kind::TitleIfNotEmpty, "APPFILTER_CHK_ALLOWTHIS");

    // Start and join screens.
    add("startJoinButton", Kind::Title, "WINDOW_MAC_START_BTN_JOINSESSION", "  ");
    add("startPlannedConferences", Kind::Title, "PLANNER_TAB_GEPLANT", "  ");
    add("startQuitButton", Kind::Title, "SESSIONPLANNER_BUTCLOSE");
    add("startSessionQuitButton", Kind::Title, "SESSIONPLANNER_BUTCLOSE");
    add("startSessionBackButton", Kind::Title, "WINDOW_MAC_START_BTN_BACK");
    add("conferencePlanerBackButton", Kind::Title, "WINDOW_MAC_START_BTN_BACK");
    add("startSessionClientNameLabel", Kind::Value, "VIEWERCLIENT_LBL_NAME");
    // Label and input field share the key; as a placeholder the text shows only while the field is
    // empty and never replaces what the user typed.
    add("startSessionClientName", Kind::Placeholder, "VIEWERCLIENT_LBL_NAME");
    add("startSessionIdLabel", Kind::Value, "VIEWERCLIENT_LBL_SESSIONID");
    add("startSessionPasswordLabel", Kind::Value, "JOINDLG_LBL_PASSWORD");
    add("startSessionCancelButton", Kind::Title, "UM_CANCEL");

    // Planner screen and conference editor.
    add("conferencePlanerShowAll", Kind::Title, "PLANNER_CHB_SHOWALLPLANNEDCONF");
    add("conferencePlanerShowAllUser", Kind::Title, "PLANNER_CHB_SHOWALLUSERCONF");
    add("conferencePlanerNewButton", Kind::Title, "PLANNER_BTN_NEW");
    add("conferencePlanerInviteButton", Kind::Title, "PLANNER_BTN_INVITE");
    add("conferencePlanerStartInviteButton", Kind::Title, "PLANNER_BTN_INVITE");
    add("conferenceEditMenuInvite", Kind::Title, "PLANNER_BTN_INVITE");
    add("conferencePlanerStartButton", Kind::Title, "PLANNER_BTN_START");
    add("conferenceEditMenuStart", Kind::Title, "PLANNER_BTN_START");
    add("conferencePlanerStartEndButton", Kind::Title, "PLANNER_BTN_STOP");
    // Header outlets are not widgets that show text but objects standing for a column; setHeader
    // finds the table through their parent.
    add("conferencePlanerColumnStart", Kind::Header, "PLANNER_COLUMN_START");
    add("conferencePlanerColumnDuration", Kind::Header, "PLANNER_COLUMN_DURATION");
    add("conferencePlanerColumnName", Kind::Header, "PLANNER_COLUMN_NAME");
    add("conferencePlanerColumnComment", Kind::Header, "PLANNER_COLUMN_COMMENT");
    add("conferencePlanerColumnUser", Kind::Header, "PLANNER_COLUMN_USER");
    add("conferenceEditTitle", Kind::Value, "PLANNER_BTN_EDIT");
    add("conferenceEditMenuEdit", Kind::Title, "PLANNER_BTN_EDIT");
    add("conferenceEditNameLabel", Kind::Value, "PLANNER_LBL_NAME");
    add("conferenceEditNameField", Kind::Placeholder, "PLANNER_TEMPLATENAME");
    add("conferenceEditStartLabel", Kind::Value, "PLANNER_LBL_START");
    add("conferenceEditDurationLabel", Kind::Value, "PLANNER_LBL_DURATION");
    add("conferenceEditPasswordLabel", Kind::Value, "PLANNER_LBL_PASSWORD");
    add("conferenceEditCommentLabel", Kind::Value, "PLANNER_LBL_COMMENT");
    add("conferenceEditSaveButton", Kind::Title, "PLANNER_BTN_SAVE");
    add("conferenceEditCancelButton", Kind::Title, "PLANNER_BTN_CANCEL");
    add("conferenceEditMenuDelete", Kind::Title, "FILEBOARD_BTN_DELETE");

    // Proxy login.
    add("proxyUserNameLabel", Kind::Value, "TRAY_CONFIG_LBL_USER");
    add("proxyPasswordLabel", Kind::Value, "TRAY_CONFIG_LBL_PASSWORD");
    add("proxyLoginButton", Kind::Title, "TRAY_CONFIG_BTN_OK");
    add("proxyCancelButton", Kind::Title, "TRAY_CONFIG_BTN_CANCEL");
    add("ProxyLabel", Kind::Value, "VIEWER_AUTHDLG_TITLE");
    add("ProxyHint", Kind::Value, "VIEWER_AUTHDLG_TEXT");

    // Finish screen.
    add("FinishDialogHeadline", Kind::Value, "ENDDIALOG_LBL_SESSIONENDED");
    add("FinishDialogInfo", Kind::Value, "ENDDIALOG_LBL_VISIT");
    add("FinishDialogQuitButton", Kind::Title, "ENDDIALOG_BTN_CLOSE");
    add("FinishDialogRestartButton", Kind::Title, "ENDDIALOG_BTN_RESTART");
    add("FinishDialogLogButton", Kind::Title, "ENDDIALOG_BTN_SHOWLOG");
    // The text serves both as the visible words and as the link's target, so a translation of this
    // key has to remain a web address without its scheme.
    add("finishDialogWeblinkTextView", Kind::Link, "ENDDIALOG_LBL_URL");
    return rows;
}

// Roots are searched in the order given, and a root's own name is tried before its descendants, so
// the first root wins when a name occurs under several. Null roots are skipped, which lets a
// caller pass windows that do not exist yet.
QObject* findOutlet(const std::vector<QObject*>& roots, const QString& name)
{
    for (QObject* root : roots) {
        if (!root)
            continue;
        if (root->objectName() == name)
            return root;
        if (QObject* found = root->findChild<QObject*>(name))
            return found;
    }
    return nullptr;
}

void setTitle(QObject* outlet, const QString& text)
{
    // Buttons and menus are widgets too, so they have to be tested before the general QWidget
    // case, which would otherwise set only their window title. An action is not a widget and needs
    // its own case; an object of another type is left alone.
    if (auto* button = qobject_cast<QAbstractButton*>(outlet))
        button->setText(text);
    else if (auto* action = qobject_cast<QAction*>(outlet))
        action->setText(text);
    else if (auto* menu = qobject_cast<QMenu*>(outlet))
        menu->setTitle(text);
    else if (auto* widget = qobject_cast<QWidget*>(outlet))
        widget->setWindowTitle(text);
}

void setValue(QObject* outlet, const QString& text)
{
    // Only these three types show a value; any other outlet is left unchanged, though apply still
    // counts it as found. A text view receives the text as plain text, so markup in it is shown
    // literally.
    if (auto* label = qobject_cast<QLabel*>(outlet))
        label->setText(text);
    else if (auto* field = qobject_cast<QLineEdit*>(outlet))
        field->setText(text);
    else if (auto* view = qobject_cast<QTextEdit*>(outlet))
        view->setPlainText(text);
}

void setHeader(QObject* column, const QString& text)
{
    // The column object has to carry its zero-based index in the dynamic property "column" and be
    // a direct child of the table: an index of 2 names the third column. Without the property
    // nothing is written.
    const QVariant index = column->property("column");
    if (!index.isValid())
        return;
    const int at = index.toInt();
    QObject* table = column->parent();
    // QTreeWidget and QTableWidget are item views as well, so they are tested before the general
    // case that writes through the model.
    if (auto* tree = qobject_cast<QTreeWidget*>(table)) {
        tree->headerItem()->setText(at, text);
    } else if (auto* grid = qobject_cast<QTableWidget*>(table)) {
        // The table takes ownership of the new item and deletes the one it replaces, so applying
        // the texts again does not pile up items.
        grid->setHorizontalHeaderItem(at, new QTableWidgetItem(text));
    } else if (auto* view = qobject_cast<QAbstractItemView*>(table)) {
        // A view may not have been given a model yet; its header then stays as it is.
        if (view->model())
            view->model()->setHeaderData(at, Qt::Horizontal, text);
    }
}

void setLink(QObject* outlet, const std::string& text)
{
    auto* view = qobject_cast<QTextEdit*>(outlet);
    if (!view)
        return;
    // Replaces the whole document, so the alignment has to be set afterwards. The visible text
    // stays without the scheme, which is added only to the target.
    view->setHtml(QString::fromStdString(hyperlinkFromString(text, "http://" + text)));
    // setAlignment acts on the paragraphs under the cursor or selection, so everything is selected
    // first; moving the cursor to the start then drops the selection, which would otherwise stay
    // highlighted.
    view->selectAll();
    view->setAlignment(Qt::AlignCenter);
    view->moveCursor(QTextCursor::Start);
    view->setReadOnly(true);
}

}  // namespace

const std::vector<Row>& UILanguagePreparation::rows()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls cost nothing.
    static const std::vector<Row> table = makeRows();
    return table;
}

// Can be run again with other texts, for example after a change of language: each row overwrites
// what the last run wrote. The exception is TitleIfNotEmpty, where an empty text keeps the title
// from before.
std::vector<std::string> UILanguagePreparation::apply(const std::vector<QObject*>& roots, const FFLocalizedText& texts,
                                                      const Resolver& resolve)
{
    std::vector<std::string> missing;
    for (const Row& row : rows()) {
        QObject* outlet = findOutlet(roots, QString::fromLatin1(row.outlet));
        // The resolver is asked only for names the roots do not have, so an object in the tree
        // takes precedence over it. It may be an empty function, and it may return null.
        if (!outlet && resolve)
            outlet = resolve(row.outlet);
        if (!outlet) {
            // A missing outlet does not stop the run; the remaining rows are still applied.
            missing.emplace_back(row.outlet);
            continue;
        }
        std::string text = texts.stringForKey(row.key);
        // The bare text is kept beside the prefixed one: the test for emptiness must not be misled
        // by a prefix, and a link target must not begin with one.
        const QString shown = QString::fromStdString(row.prefix + text);
        switch (row.kind) {
        case Kind::Title:
            setTitle(outlet, shown);
            break;
        case Kind::TitleIfNotEmpty:
            if (!text.empty())
                setTitle(outlet, shown);
            break;
        case Kind::Value:
            setValue(outlet, shown);
            break;
        case Kind::ValueWithoutColons:
            // Takes out every colon, not just the last character, so a colon in the middle of a
            // text disappears as well.
            setValue(outlet, QString(shown).remove(QLatin1Char(':')));
            break;
        case Kind::Panel:
            // For a tab element the title goes to its panel, and nothing happens if it has none at
            // this moment. Any other object keeps the title in the dynamic property "panelTitle",
            // where it can be read later.
            if (auto* element = qobject_cast<ExpandableTabElement*>(outlet)) {
                if (TornOutTabPanel* panel = element->contentHUDPanel())
                    panel->setWindowTitle(shown);
            } else {
                outlet->setProperty("panelTitle", shown);
            }
            break;
        case Kind::Header:
            setHeader(outlet, shown);
            break;
        case Kind::Placeholder:
            // Only a line edit takes a placeholder here; an outlet of another type is passed over
            // without being listed as missing.
            if (auto* field = qobject_cast<QLineEdit*>(outlet))
                field->setPlaceholderText(shown);
            break;
        case Kind::Link:
            setLink(outlet, text);
            break;
        }
    }
    // Names in table order; an empty list means that each row found its outlet, not that each
    // outlet was of a type able to show the text.
    return missing;
}

std::vector<std::string> UILanguagePreparation::awakeFromNib(const std::vector<QObject*>& roots,
                                                             const Resolver& resolve)
{
    // The shared texts are read at this moment, so a later change to them reaches the widgets only
    // through another call.
    return apply(roots, *FFLocalizedText::shared(), resolve);
}

}  // namespace FSpace::Client
