// The planner page of a document whose moderator logged in with an account
// on the loopback server: the start page's button, the list the server's
// replies fill, saving, editing, deleting, starting and ending planned
// conferences, the filters and agent users as the server receives them.
#include "AbstractSessionController.h"
#include "DialogDriver.h"
#include "FOCClient.h"
#include "FOCReservation.h"
#include "FOCSession.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServices.h"
#include "MyDocument.h"
#include "PlannedConferences.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTextDocument>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::MyDocument;
using FSpace::Client::MyDocumentWidgets;
using FSpace::Client::PlannedConferences;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;

namespace {

const FGUID AliceGuid(FStrToken<wchar_t>(L"{6A1C3E52-0B7D-4F28-9E11-3D5A7C2B8F40}"));
const FGUID BobGuid(FStrToken<wchar_t>(L"{1B2C3D4E-5F60-4718-8A9B-0C1D2E3F4A5B}"));
const FGUID AgentAnn(FStrToken<wchar_t>(L"{A0000000-0000-4000-8000-00000000A001}"));
const FGUID AgentBen(FStrToken<wchar_t>(L"{A0000000-0000-4000-8000-00000000A002}"));
const std::string NoGuid = "{00000000-0000-0000-0000-000000000000}";
const QString AlicePassword = "pw-alice-planner-3307";
const QString BobPassword = "pw-bob-planner-8812";

Structs::Reservation planned(const FGUID& owner, const wchar_t* name, std::time_t begin, int minutes)
{
    Structs::Reservation record;
    FGUID id;
    id.generate();
    record.guidReservation = id;
    record.strReservation = FGStr<wchar_t>((std::wstring(L"R-") + name).c_str());
    record.strName = FGStr<wchar_t>(name);
    record.strComments = FGStr<wchar_t>(L"notes");
    record.strUsername = FGStr<wchar_t>(L"owner");
    record.dtBegin = coreTime(std::chrono::system_clock::from_time_t(begin));
    record.dtEnd = coreTime(std::chrono::system_clock::from_time_t(begin + minutes * 60));
    record.guidUser = owner;
    return record;
}

std::string textOf(const FGUID& guid)
{
    return focText(guid.toString().c_str());
}

// The switches of one GetReservations as the server received it.
struct Switches {
    bool old = false;
    bool others = false;
    std::string named;
    bool operator==(const Switches&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Switches& s)
{
    return out << "{old " << s.old << ", others " << s.others << ", " << s.named << "}";
}
std::string between(const std::string& text, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return {};
    const size_t end = text.find("</" + tag + ">", at);
    return text.substr(at + open.size(), end - at - open.size());
}
Switches switchesOf(const std::string& header)
{
    Switches s;
    s.old = between(header, "bSendOldReservations") == "true";
    s.others = between(header, "bSendOtherUsersReservations") == "true";
    s.named = between(header, "guidSendOtherUsersReservations");
    return s;
}

class PlannerPage : public kmo_client_test::DocumentJoinTest {
protected:
    void SetUp() override
    {
        DocumentJoinTest::SetUp();
        room.layers.back()->useServices(&services);
        LoopbackSessionServices::LoginAccount alice;
        alice.password = AlicePassword.toStdWString();
        alice.displayName = L"Alice A";
        alice.guidUser = AliceGuid;
        services.addAccount(L"alice", alice);
        LoopbackSessionServices::LoginAccount bob;
        bob.password = BobPassword.toStdWString();
        bob.displayName = L"Bob B";
        bob.guidUser = BobGuid;
        bob.role.bAllowShowConferencesOfOtherUsers = true;
        services.addAccount(L"bob", bob);
        services.addAgentUserOf(AliceGuid, AgentAnn, L"ann", L"Ann Agent");
        services.addAgentUserOf(AliceGuid, AgentBen, L"ben", L"Ben Agent");
        const std::time_t now = std::time(nullptr);
        services.addReservation(planned(AliceGuid, L"Board", now + 2 * 86400, 60));
        services.addReservation(planned(AliceGuid, L"Review", now + 86400, 30));
        services.addReservation(planned(AliceGuid, L"Retro", now - 4 * 86400, 45));
        services.addReservation(planned(AgentAnn, L"Ann's call", now + 3 * 86400, 20));
        // The server wants a login before it opens the moderator's session.
        LoopbackSessionMeetings::Refusal refusal;
        refusal.code = 14;
        refusal.text = L"login required";
        refusal.times = 1;
        room.meetings.refuse(LoopbackSessionMeetings::Request::Open, refusal);
    }
    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        DocumentJoinTest::TearDown();
        for (auto& layer : room.layers)
            layer->useServices(nullptr);
    }

    // A document that went from its start page's planned-conferences button
    // through the server's login to the planner page, listing `rows`.
    void openPlanner(const QString& user, const QString& password, int rows)
    {
        document = std::make_unique<MyDocument>();
        document->useSettings(settings);
        log.routeHere();
        DialogDriver driver;
        driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
            DialogDriver::logIn(dialog, user, password);
        });
        document->show();
        document->widgets().startPlannedConferences->click();
        ASSERT_TRUE(driver.waitDone()) << log.text();
        planner = document->widgets().thePlannedConferences;
        ASSERT_TRUE(processEventsUntil([&] {
            return document->widgets().windowPages->currentIndex() == MyDocumentWidgets::PlannerIndex &&
                   planner->rowCount() == rows;
        })) << log.text();
    }
    std::vector<Switches> requests() const
    {
        std::vector<Switches> out;
        for (const std::string& header : room.received(0, "GetReservations"))
            out.push_back(switchesOf(header));
        return out;
    }
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        for (int row = 0; row < planner->rowCount(); ++row)
            out.push_back(planner->reservationAt(row)->name());
        return out;
    }
    int rowOf(const std::string& name) const
    {
        for (int row = 0; row < planner->rowCount(); ++row)
            if (planner->reservationAt(row)->name() == name)
                return row;
        return -1;
    }
    LoopbackSessionServices::Reservation stored(const std::wstring& name) const
    {
        for (const auto& entry : services.reservations())
            if (std::wstring(entry.record.strName.Value().c_str()) == name)
                return entry;
        return {};
    }
    QPoint cellCenter(int row, const char* column) const
    {
        QTableView* table = planner->theConferencesTableView;
        const int c = Client::PlannerTableModel::columnOf(column);
        return table->visualRect(table->model()->index(row, c)).center();
    }
    void clickCell(int row, const char* column)
    {
        QTest::mouseClick(planner->theConferencesTableView->viewport(), Qt::LeftButton, {}, cellCenter(row, column));
    }

    LoopbackSessionServices services;
    std::unique_ptr<MyDocument> document;
    PlannedConferences* planner = nullptr;
};

// The button opens the moderator's session and shows the planner, not the
// session layout; the list holds the account's future conferences, oldest
// first, asked for without the past and other users.
TEST_F(PlannerPage, TheStartPageButtonOpensTheConferenceAndShowsThePlannerWithTheAccountsList)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    EXPECT_EQ(services.loggedInUser(0), AliceGuid);
    EXPECT_EQ(document->widgets().windowPages->currentIndex(), MyDocumentWidgets::PlannerIndex);
    EXPECT_TRUE(document->conferencePlannerActive());
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);
    EXPECT_TRUE(planner->conferencePlannerBackButton->isVisible());
    EXPECT_EQ(listed(), (std::vector<std::string>{"Review", "Board"}));
    EXPECT_EQ(requests(), (std::vector<Switches>{{false, false, NoGuid}}));
    // Nothing selected: invite and start are off.
    EXPECT_FALSE(planner->conferenceInviteButton->isEnabled());
    EXPECT_FALSE(planner->conferenceStartButton->isEnabled());
    planner->theConferencesTableView->selectRow(0);
    EXPECT_TRUE(planner->conferenceInviteButton->isEnabled());
    EXPECT_TRUE(planner->conferenceStartButton->isEnabled());
    // The 30-minute review, in its cells.
    const QAbstractItemModel* model = planner->theConferencesTableView->model();
    EXPECT_EQ(model->data(model->index(0, Client::PlannerTableModel::columnOf("duration"))).toString(), "30");
    EXPECT_EQ(model->data(model->index(0, Client::PlannerTableModel::columnOf("name"))).toString(), "Review");
    EXPECT_EQ(model->data(model->index(0, Client::PlannerTableModel::columnOf("comments"))).toString(), "notes");
}

// A new conference goes to the server owned by the local user or by the
// chosen agent user; an edit sends the update.
TEST_F(PlannerPage, ANewConferenceReachesTheServerAndAnEditSendsTheUpdate)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    planner->conferenceNewButton->click();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::EditTab);
    EXPECT_FALSE(planner->conferencePlannerBackButton->isVisible());
    EXPECT_FALSE(planner->conferenceEditSaveButton->isEnabled());
    EXPECT_EQ(planner->conferenceEditDuration->text(), "60");
    // The duration says its unit; the password is never shown.
    const auto* durationLabel =
        planner->conferenceEditDuration->parentWidget()->findChild<QLabel*>("conferenceEditDurationLabel");
    ASSERT_NE(durationLabel, nullptr);
    EXPECT_EQ(durationLabel->text().toStdString(), "Duration (minutes):");
    EXPECT_EQ(planner->conferenceEditPassword->echoMode(), QLineEdit::Password);
    const QDateTime start = planner->conferenceEditStart->dateTime();
    EXPECT_EQ(start.time().minute(), 0);
    EXPECT_EQ(start.time().second(), 0);
    const qint64 ahead = QDateTime::currentDateTime().secsTo(start);
    EXPECT_GE(ahead, 15 * 60 - 5);
    EXPECT_LE(ahead, 75 * 60 + 5);
    QTest::keyClicks(planner->conferenceEditName, "Kick-off & more");
    EXPECT_TRUE(planner->conferenceEditSaveButton->isEnabled());
    planner->conferenceEditDuration->setText("45");
    planner->conferenceEditPassword->setText("pw-kick");
    planner->conferenceEditComment->setText("first <b>one</b>");
    planner->conferenceEditSaveButton->click();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);
    ASSERT_TRUE(processEventsUntil([&] { return !stored(L"Kick-off & more").record.strName.Value().isEmpty(); }))
        << log.text();
    const auto created = stored(L"Kick-off & more");
    // The local user owns it: the client names no agent user, and the
    // server files it under the account that logged in.
    EXPECT_EQ(created.record.guidUser.Value(), AliceGuid);
    EXPECT_EQ(focText(created.record.strPassword.Value().c_str()), "pw-kick");
    EXPECT_EQ(focText(created.record.strComments.Value().c_str()), "first <b>one</b>");
    EXPECT_EQ(created.record.dtEnd.Value() - created.record.dtBegin.Value(), 45 * 60);
    ASSERT_TRUE(processEventsUntil([&] { return requests().size() == 2; }));

    // With an agent user chosen, the new one is owned by that user.
    ASSERT_TRUE(processEventsUntil([&] { return planner->userAgentsButton->count() == 3; }));
    planner->userAgentsButton->setCurrentIndex(2);
    Q_EMIT planner->userAgentsButton->activated(2);
    planner->conferenceNewButton->click();
    planner->conferenceEditName->setText("For Ben");
    planner->conferenceEditSaveButton->click();
    ASSERT_TRUE(processEventsUntil([&] { return !stored(L"For Ben").record.strName.Value().isEmpty(); }));
    EXPECT_EQ(stored(L"For Ben").record.guidUser.Value(), AgentBen);
    planner->userAgentsButton->setCurrentIndex(0);
    Q_EMIT planner->userAgentsButton->activated(0);
    ASSERT_TRUE(processEventsUntil([&] { return planner->rowCount() == 3 && rowOf("Kick-off & more") >= 0; }));

    // Double-click the review: the form holds it; a new name goes out.
    const int review = rowOf("Review");
    ASSERT_GE(review, 0);
    QTableView* table = planner->theConferencesTableView;
    Q_EMIT table->doubleClicked(table->model()->index(review, Client::PlannerTableModel::columnOf("name")));
    ASSERT_EQ(planner->currentTab(), PlannedConferences::EditTab);
    EXPECT_EQ(planner->conferenceEditName->text(), "Review");
    EXPECT_EQ(planner->conferenceEditDuration->text(), "30");
    planner->conferenceEditName->setText("Review 2");
    planner->conferenceEditDuration->setText("50");
    planner->conferenceEditSaveButton->click();
    // Each change goes out as it is made; the new times come last.
    ASSERT_TRUE(processEventsUntil([&] {
        const auto edited = stored(L"Review 2");
        return !edited.record.strName.Value().isEmpty() && edited.record.dtEnd.Value() - edited.record.dtBegin.Value() == 50 * 60;
    })) << log.text();
    EXPECT_TRUE(stored(L"Review").record.strName.Value().isEmpty());
    EXPECT_EQ(planner->reservationAt(rowOf("Review 2"))->name(), "Review 2");
}

// The "delete" cell asks; No keeps the conference, Yes deletes it at the
// server and takes it off the list. A click beside the cell does nothing.
TEST_F(PlannerPage, DeleteAsksAndOnlyYesDeletesAtTheServer)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    clickCell(rowOf("Board"), "name");
    EXPECT_EQ(planner->deletionAlert(), nullptr);
    clickCell(rowOf("Board"), "delete");
    ASSERT_NE(planner->deletionAlert(), nullptr);
    QMessageBox* alert = planner->deletionAlert();
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_NE(alert->informativeText().indexOf("Board"), -1);
    ASSERT_EQ(alert->buttons().size(), 2);
    auto* no = alert->findChild<QPushButton*>("plannerDeletionNo");
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(alert->escapeButton(), no);
    no->click();
    ASSERT_TRUE(processEventsUntil([&] { return planner->deletionAlert() == nullptr; }));
    EXPECT_EQ(planner->rowCount(), 2);
    EXPECT_FALSE(stored(L"Board").record.bDeleted.Value());

    clickCell(rowOf("Board"), "delete");
    ASSERT_NE(planner->deletionAlert(), nullptr);
    planner->deletionAlert()->findChild<QPushButton*>("plannerDeletionYes")->click();
    ASSERT_TRUE(processEventsUntil([&] { return stored(L"Board").record.bDeleted.Value(); })) << log.text();
    EXPECT_EQ(listed(), std::vector<std::string>{"Review"});
}

// A conference name that looks like markup (written by an agent user or any
// other client of the account) is asked about as written: the informative
// text neither renders it nor loads the image it names.
TEST_F(PlannerPage, TheDeletionQuestionShowsAMarkupNameAsWritten)
{
    const std::wstring name = L"<b>Board</b> <img src=\"/nonexistent/kmo-planner.png\"> <a href=\"http://x\">x</a>";
    services.addReservation(planned(AliceGuid, name.c_str(), std::time(nullptr) + 5 * 86400, 60));
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 3));
    const std::string utf8 = QString::fromStdWString(name).toStdString();
    clickCell(rowOf(utf8), "delete");
    ASSERT_NE(planner->deletionAlert(), nullptr);
    auto* informative = planner->deletionAlert()->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    // As the box shows it: text that looks like markup is read as such.
    const QString text = informative->text();
    QTextDocument document;
    document.setHtml(text);
    EXPECT_EQ((Qt::mightBeRichText(text) ? document.toPlainText() : text).toStdString(),
              "The planned session \"" + utf8 + "\" will be deleted.");
    planner->deletionAlert()->findChild<QPushButton*>("plannerDeletionNo")->click();
}

// Start sends the reservation's use and shows the text; end clears it, and
// the ended one can still be deleted.
TEST_F(PlannerPage, StartSendsTheUseAndShowsTheTextEndClearsIt)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    const int board = rowOf("Board");
    ASSERT_GE(board, 0);
    planner->theConferencesTableView->selectRow(board);
    const std::string guid = planner->reservationAt(board)->reservationGUID();
    planner->conferenceStartButton->click();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::StartedTab);
    EXPECT_FALSE(planner->conferencePlannerBackButton->isVisible());
    // The text names the session the conference runs in, as the title does.
    const int32_t number = document->sessionController()->getSession()->sessionId();
    ASSERT_GT(number, 0);
    EXPECT_EQ(planner->conferenceStartText->text().toStdString(),
              "The planned session \"Board\" has started.\n\nSession " + std::to_string(number));
    ASSERT_TRUE(processEventsUntil([&] { return services.usedReservations().size() == 1; }));
    EXPECT_EQ(textOf(services.usedReservations()[0]), guid);
    planner->conferenceEndButton->click();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);
    ASSERT_TRUE(processEventsUntil([&] { return services.usedReservations().size() == 2; }));
    EXPECT_TRUE(services.usedReservations()[1].isCleared());
    // Ended, the row still names its reservation: deleting it deletes it at
    // the server, and adds none.
    EXPECT_EQ(planner->reservationAt(board)->reservationGUID(), guid);
    clickCell(board, "delete");
    ASSERT_NE(planner->deletionAlert(), nullptr);
    planner->deletionAlert()->findChild<QPushButton*>("plannerDeletionYes")->click();
    ASSERT_TRUE(processEventsUntil([&] { return stored(L"Board").record.bDeleted.Value(); })) << log.text();
    EXPECT_EQ(services.reservations().size(), 4u);
    EXPECT_EQ(listed(), std::vector<std::string>{"Review"});
}

// Every filter and agent-user change asks again with its switches; the
// list then holds what the server sent for them, newest first with the past.
TEST_F(PlannerPage, FiltersAndAgentUsersAskTheServerAgainAndTheListFollows)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    // Alice has agent users: their pop-up shows, the all-users box does not.
    ASSERT_TRUE(processEventsUntil([&] { return planner->userAgentsButton->count() == 3; }));
    EXPECT_TRUE(planner->userAgentsButton->isVisible());
    EXPECT_FALSE(planner->showAllUsersButton->isVisible());
    EXPECT_EQ(planner->userAgentsButton->itemText(1), "Ann Agent");
    EXPECT_EQ(planner->userAgentsButton->itemData(0).toInt(), -1);
    const QRect frame = planner->conferenceEditTable->geometry();
    const QWidget* tab = planner->EditViews->widget(PlannedConferences::ListTab);
    EXPECT_EQ(frame, QRect(-1, 38, tab->width() + 2, tab->height() - 88));

    planner->showAllConferencesButton->click();
    ASSERT_TRUE(processEventsUntil([&] { return planner->rowCount() == 3; })) << log.text();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Board", "Review", "Retro"}));

    // Ann's list: asked for by her GUID; it starts empty. Without the
    // all-users switch this server sends none of another owner's, only the
    // account's own.
    planner->userAgentsButton->setCurrentIndex(1);
    Q_EMIT planner->userAgentsButton->activated(1);
    EXPECT_EQ(planner->rowCount(), 0);
    ASSERT_EQ(planner->selectedUserAgentGUID().value_or(""), textOf(AgentAnn));
    ASSERT_TRUE(processEventsUntil([&] { return requests().size() == 3 && planner->rowCount() == 3; }))
        << log.text();
    EXPECT_EQ(rowOf("Ann's call"), -1);

    // A new list of agent users keeps Ann chosen by her GUID, wherever she is.
    planner->agentUsersReceived({{{"displayName", std::string("Ben Agent")}, {"userGUID", textOf(AgentBen)}},
                                 {{"displayName", std::string("Ann Agent")}, {"userGUID", textOf(AgentAnn)}}});
    EXPECT_EQ(planner->userAgentsButton->currentIndex(), 2);
    planner->agentUsersReceived({});
    EXPECT_EQ(planner->userAgentsButton->currentIndex(), 0);
    EXPECT_EQ(planner->userAgentsButton->count(), 1);

    // Back to the own list, still with the past.
    planner->userAgentsButton->setCurrentIndex(0);
    Q_EMIT planner->userAgentsButton->activated(0);
    ASSERT_TRUE(processEventsUntil([&] { return requests().size() == 4 && planner->rowCount() == 3; }))
        << log.text();
    EXPECT_EQ(requests(), (std::vector<Switches>{{false, false, NoGuid},
                                                 {true, false, NoGuid},
                                                 {true, false, textOf(AgentAnn)},
                                                 {true, false, NoGuid}}));
    EXPECT_EQ(planner->sortDescriptors(), (std::vector<Client::PlannerSortKey>{{"beginDate", false}}));
}

// A user the server lets see every user's conferences gets the all-users
// box; ticking it asks for the others' conferences too.
TEST_F(PlannerPage, TheAllUsersBoxShowsAsTheServerAllowsAndAsksForEveryUser)
{
    services.addReservation(planned(BobGuid, L"Bob's", std::time(nullptr) + 5 * 86400, 15));
    ASSERT_NO_FATAL_FAILURE(openPlanner("bob", BobPassword, 1));
    ASSERT_TRUE(processEventsUntil([&] { return planner->showAllUsersButton->isVisible(); })) << log.text();
    EXPECT_FALSE(planner->userAgentsButton->isVisible());
    planner->showAllUsersButton->click();
    ASSERT_TRUE(processEventsUntil([&] { return planner->rowCount() == 4; })) << log.text();
    ASSERT_FALSE(requests().empty());
    EXPECT_TRUE(requests().back().others);
    EXPECT_FALSE(requests().back().old);
}

// Context-menu items act on the row under the press only; off a row they
// are disabled and the actions do nothing.
TEST_F(PlannerPage, TheContextMenuActsOnTheRowUnderThePressOnly)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    QTableView* table = planner->theConferencesTableView;
    planner->menuWillOpen(QPoint(5, table->viewport()->height() - 3));
    EXPECT_EQ(planner->clickedRow(), -1);
    EXPECT_FALSE(planner->conferenceEditMenuStart->isEnabled());
    planner->clickedOnStartConferenceFromMenu();
    planner->clickedOnDeleteConferenceFromMenu();
    planner->clickedOnEditConference(planner->clickedRow());
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);
    EXPECT_EQ(planner->deletionAlert(), nullptr);
    // Nothing selected: start and invite do nothing either.
    planner->clickedOnStartConference();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);

    const int review = rowOf("Review");
    planner->menuWillOpen(cellCenter(review, "comments"));
    EXPECT_EQ(planner->clickedRow(), review);
    EXPECT_TRUE(planner->conferenceEditMenuEdit->isEnabled());
    planner->conferenceEditMenuEdit->trigger();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::EditTab);
    EXPECT_EQ(planner->conferenceEditName->text(), "Review");
    planner->conferenceEditCancelButton->click();
    EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);
    EXPECT_TRUE(services.usedReservations().empty());
}

// A header click sorts by that column; a reservation received twice stays
// one row; the start column keeps its width and the others their bounds.
TEST_F(PlannerPage, HeaderClicksSortAndTheColumnsKeepTheirSizes)
{
    ASSERT_NO_FATAL_FAILURE(openPlanner("alice", AlicePassword, 2));
    QHeaderView* header = planner->theConferencesTableView->horizontalHeader();
    EXPECT_EQ(header->sectionSize(0), 124);
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(header->sectionResizeMode(Client::PlannerTableModel::columnOf("name")), QHeaderView::Interactive);
    header->resizeSection(Client::PlannerTableModel::columnOf("userName"), 400);
    EXPECT_EQ(header->sectionSize(Client::PlannerTableModel::columnOf("userName")), 112);
    // The duration's header fits its column, sort mark included.
    const int duration = Client::PlannerTableModel::columnOf("duration");
    EXPECT_EQ(header->sectionSize(duration), 52);
    EXPECT_LE(header->sectionSizeHint(duration), 52)
        << header->model()->headerData(duration, Qt::Horizontal).toString().toStdString();
    header->resizeSection(duration, 10);
    EXPECT_EQ(header->sectionSize(duration), 30);

    planner->theConferencesTableView->sortByColumn(Client::PlannerTableModel::columnOf("name"), Qt::DescendingOrder);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Review", "Board"}));
    planner->addReservation(planner->reservationAt(0));
    Client::Testing::processPendingEvents();
    EXPECT_EQ(planner->rowCount(), 2);
}

// The text columns sort without case beyond ASCII: a lower-case umlaut and
// its capital tie on the letter, so the next letter decides.
TEST(PlannerSorting, TextColumnsIgnoreCaseInEveryScript)
{
    Client::Testing::qtTestApp();
    QWidget page;
    page.resize(600, 400);
    auto* planner = new PlannedConferences(&page);
    const std::time_t now = std::time(nullptr);
    // UTF-8 bytes, one a wide unit: "Äb", "äa" and "Zed".
    const wchar_t* names[] = {L"\xC3\x84" L"b", L"\xC3\xA4" L"a", L"Zed"};
    unsigned n = 0;
    for (const wchar_t* name : names) {
        FComSession::ReservationType r;
        wchar_t id[40];
        swprintf(id, 40, L"{%08X-0000-4000-8000-00000000500A}", ++n);
        r.guidReservation = FGUID(FStrToken<wchar_t>(id));
        r.strName = FGStr<wchar_t>(name);
        r.strComments = FGStr<wchar_t>(name);
        r.strUsername = FGStr<wchar_t>(name);
        r.dtBegin = coreTime(std::chrono::system_clock::from_time_t(now + 3600 * n));
        r.dtEnd = coreTime(std::chrono::system_clock::from_time_t(now + 3600 * n + 600));
        planner->addReservation(std::make_shared<FOCReservation>(r, nullptr));
    }
    for (const char* column : {"name", "comments", "userName"}) {
        SCOPED_TRACE(column);
        planner->theConferencesTableView->sortByColumn(Client::PlannerTableModel::columnOf(column),
                                                       Qt::AscendingOrder);
        std::vector<std::string> order;
        for (int row = 0; row < planner->rowCount(); ++row)
            order.push_back(planner->reservationAt(row)->name());
        EXPECT_EQ(order, (std::vector<std::string>{"Zed", "\xC3\xA4" "a", "\xC3\x84" "b"}));
    }
}

}  // namespace
