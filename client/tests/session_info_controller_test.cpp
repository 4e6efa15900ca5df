// The session information pane on real sessions of the loopback session
// server: what the moderator and a participant see, the password sent once
// its editing is committed, the lock, and the info tab with and without the
// manual's address.

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FOCVersion.h"
#include "SessionInfoController.h"
#include "SideBarInfoController.h"
#include "SideBarWidgets.h"
#include "info_panes_kit.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::ExpandableContentItem;
using FSpace::Client::SessionInfoController;
using FSpace::Client::Testing::processEventsUntil;
using kmo_info_panes::Member;

namespace {

// A window showing the information group of its own side bar.
struct Pane {
    Pane()
    {
        owner->setObjectName("mainWindow");
        groups = Client::buildSideBarGroups(owner.get());
        auto* layout = new QVBoxLayout(owner.get());
        layout->setContentsMargins(0, 0, 0, 0);
        for (auto* g : groups.all())
            g->scrollView()->setVisible(g == groups.information);
        layout->addWidget(groups.information->scrollView());
        owner->resize(253, 900);
        owner->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));
    }
    ~Pane()
    {
        delete groups.sessionInfo;
        for (auto* g : groups.all())
            delete g;
    }
    SessionInfoController& info() const { return *groups.sessionInfo; }
    ExpandableContentItem* sessionContent() const
    {
        return qobject_cast<ExpandableContentItem*>(groups.information->sessionTabData->ContentView());
    }
    ExpandableContentItem* infoContent() const
    {
        return qobject_cast<ExpandableContentItem*>(groups.information->infoTabData->ContentView());
    }

    std::unique_ptr<QWidget> owner = std::make_unique<QWidget>();
    Client::SideBarGroups groups;
};

// Runs every event posted so far, the pane's queued work included.
void runPosted()
{
    bool ran = false;
    QMetaObject::invokeMethod(qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(processEventsUntil([&ran] { return ran; }));
}

class SessionInfoPane : public kmo_info_panes::InfoPanesRoom {
protected:
    std::optional<LoopbackSessionMeetings::Session> held(int32_t number) const
    {
        return room.meetings.session(number);
    }
    // Password replies the server sent to the member: one per change it got.
    size_t passwordReplies(const Member& m) const
    {
        const auto pushed = room.meetings.pushed(m.link);
        return size_t(std::count_if(pushed.begin(), pushed.end(), [](const std::string& header) {
            return header.find("SessionSetPasswordReply") != std::string::npos;
        }));
    }
    // A new pane watching the member's session, its session tab laid out as
    // the participants pane does when its lists change.
    SessionInfoController& paneOf(const Member& m)
    {
        panes.push_back(std::make_unique<Pane>());
        SessionInfoController& info = panes.back()->info();
        info.set_session(m.session);
        info.updateSessionTabArea();
        return info;
    }

    // The pane's window active and its password field focused, as a user
    // about to type finds them; false when that did not come about.
    static bool focusPassword(SessionInfoController& info, const Pane& pane)
    {
        if (!processEventsUntil([&] { return info.password->isVisible(); }))
            return false;
        pane.owner->activateWindow();
        if (!QTest::qWaitForWindowActive(pane.owner.get(), 60000))
            return false;
        info.password->setFocus();
        return processEventsUntil([&] { return info.password->hasFocus(); });
    }

    std::vector<std::unique_ptr<Pane>> panes;
};

TEST_F(SessionInfoPane, TheModeratorSeesTheSessionAndItsConnectionAndAParticipantNoModeratorBlock)
{
    Member& moderator = this->moderator();
    ASSERT_FALSE(HasFailure());
    const int32_t number = moderator.session->sessionId();
    SessionInfoController& info = paneOf(moderator);
    EXPECT_TRUE(info.isTimerRunning());
    const Pane& pane = *panes.back();

    Member& participant = this->participant("Ann Lee", number);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(processEventsUntil([&] { return info.number_of_clients->text() == "2"; }));
    EXPECT_EQ(info.session_number->text(), QString::number(number));
    const auto facts = moderator.session->getSessionInformation();
    EXPECT_FALSE(facts.at("ServerAdress").empty());
    EXPECT_EQ(info.tunnel_info->text().toStdString(), facts.at("ServerAdress"));
    EXPECT_FALSE(facts.at("ConnectionType").empty());
    EXPECT_EQ(info.connection_info->text().toStdString(), facts.at("ConnectionType"));
    EXPECT_FALSE(FOCVersion::fullVersionInfo().empty());
    EXPECT_EQ(info.version_info->text().toStdString(), FOCVersion::fullVersionInfo());
    EXPECT_EQ(info.profile_info->text(), "Standard profile");
    EXPECT_FALSE(info.session_time_info->text().isEmpty());
    EXPECT_FALSE(info.total_bytes_received_info->text().isEmpty());
    EXPECT_EQ(info.telephone_pin_code->text(), QString("Call +43 1 555 0199 and enter %1#").arg(number));
    EXPECT_EQ(info.password->placeholderText(), "Set a password");

    // The moderator block sits between the main block and the separator.
    const int main = info.mainInfoArea->height();
    const int moderatorBlock = info.moderatorInfoArea->height();
    const int separator = info.separatorInfoBox->height();
    ASSERT_GT(main, 0);
    ASSERT_GT(moderatorBlock, 0);
    EXPECT_TRUE(info.moderatorInfoArea->isVisible());
    EXPECT_TRUE(info.password->isVisible());
    EXPECT_EQ(pane.sessionContent()->contentHeight(), main + moderatorBlock + separator);
    EXPECT_EQ(info.mainInfoArea->y(), 0);
    EXPECT_EQ(info.moderatorInfoArea->y(), main);
    EXPECT_EQ(info.separatorInfoBox->y(), main + moderatorBlock);
    EXPECT_TRUE(processEventsUntil([&] { return pane.sessionContent()->height() == main + moderatorBlock + separator; }));
    EXPECT_EQ(info.mainInfoArea->width(), pane.sessionContent()->width());

    // The participant's own pane has no password or lock at all.
    SessionInfoController& theirs = paneOf(participant);
    const Pane& other = *panes.back();
    ASSERT_TRUE(processEventsUntil([&] { return theirs.number_of_clients->text() == "2"; }));
    EXPECT_EQ(theirs.session_number->text(), QString::number(number));
    EXPECT_FALSE(theirs.moderatorInfoArea->isVisible());
    EXPECT_FALSE(theirs.password->isVisible());
    EXPECT_FALSE(theirs.locked->isVisible());
    EXPECT_EQ(other.sessionContent()->contentHeight(), main + separator);
    EXPECT_EQ(theirs.mainInfoArea->y(), 0);
    EXPECT_EQ(theirs.separatorInfoBox->y(), main);
    EXPECT_TRUE(processEventsUntil([&] { return other.sessionContent()->height() == main + separator; }));

    info.set_session(nullptr);
    EXPECT_FALSE(info.isTimerRunning());
    EXPECT_EQ(info.the_session(), nullptr);
}

TEST_F(SessionInfoPane, ATypedPasswordReachesTheServerOnceOnReturnAndTheLockAtOnce)
{
    Member& moderator = this->moderator();
    ASSERT_FALSE(HasFailure());
    const int32_t number = moderator.session->sessionId();
    SessionInfoController& info = paneOf(moderator);
    const Pane& pane = *panes.back();
    ASSERT_TRUE(processEventsUntil([&] { return info.moderatorInfoArea->isVisible(); }));
    QAbstractButton* lock = info.lockedSegments->button(SessionInfoController::LockedTag);
    QAbstractButton* unlock = info.lockedSegments->button(SessionInfoController::UnlockedTag);
    ASSERT_TRUE(lock && unlock);
    EXPECT_TRUE(unlock->isChecked());

    ASSERT_TRUE(focusPassword(info, pane));
    const QString typed = "Door&Gate #1";
    QTest::keyClicks(info.password, typed);
    EXPECT_EQ(info.password->text(), typed);

    // A refresh while the user types leaves the field alone: the count shows
    // that one ran after a participant joined.
    this->participant("Ann Lee", number);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(processEventsUntil([&] { return info.number_of_clients->text() == "2"; }));
    EXPECT_EQ(info.password->text(), typed);

    // Typing sent nothing: a lock the session sends after every keystroke
    // arrives while the server still holds no password.
    ASSERT_TRUE(info.password->hasFocus());
    moderator.session->setSessionLocked(true);
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && held(number)->locked; }));
    EXPECT_EQ(held(number)->password, L"");
    EXPECT_EQ(passwordReplies(moderator), 0u);
    EXPECT_EQ(moderator.session->sessionPassword(), "");

    // Return commits it.
    QTest::keyClick(info.password, Qt::Key_Return);
    const std::wstring wide = L"Door&Gate #1";
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && held(number)->password == wide; }));
    EXPECT_EQ(moderator.session->sessionPassword(), typed.toStdString());

    // The lock's segments reach the server. The click takes the focus from
    // the field, which sends the same password no second time: the unlock,
    // sent after it, finds one change at the server.
    QTest::mouseClick(unlock, Qt::LeftButton);
    EXPECT_TRUE(unlock->isChecked());
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && !held(number)->locked; }));
    EXPECT_FALSE(info.password->hasFocus());
    EXPECT_EQ(passwordReplies(moderator), 1u);
    EXPECT_EQ(held(number)->password, wide);
    QTest::mouseClick(lock, Qt::LeftButton);
    EXPECT_TRUE(lock->isChecked());
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && held(number)->locked; }));
    EXPECT_EQ(passwordReplies(moderator), 1u);

    // Without focus the field follows the session's password.
    info.password->setText("stale");
    info.updateSessionInfoUI();
    runPosted();
    EXPECT_EQ(info.password->text(), typed);

    // The window reports a lock it made itself.
    info.sessionLockChanged(true);
    EXPECT_TRUE(lock->isChecked());
    EXPECT_FALSE(unlock->isChecked());
    info.sessionLockChanged(false);
    EXPECT_TRUE(unlock->isChecked());
}

TEST_F(SessionInfoPane, ARefusedPasswordGoesBackToTheOneInForceAndIsNotSentAgain)
{
    Member& moderator = this->moderator();
    ASSERT_FALSE(HasFailure());
    const int32_t number = moderator.session->sessionId();
    SessionInfoController& info = paneOf(moderator);
    ASSERT_TRUE(focusPassword(info, *panes.back()));

    // The password in force.
    QTest::keyClicks(info.password, "first");
    QTest::keyClick(info.password, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && held(number)->password == L"first"; }));
    ASSERT_TRUE(processEventsUntil([&] { return passwordReplies(moderator) == 1; }));

    // The next change is refused, with the field still focused.
    room.meetings.refuse(LoopbackSessionMeetings::Request::Password, {3, L"no", L"", 1});
    info.password->selectAll();
    QTest::keyClicks(info.password, "second");
    QTest::keyClick(info.password, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return passwordReplies(moderator) == 2; }));
    EXPECT_EQ(held(number)->password, L"first");
    ASSERT_TRUE(processEventsUntil([&] { return moderator.session->sessionPassword() == "first"; }));
    // The once-a-second refresh brings the field back.
    ASSERT_TRUE(processEventsUntil([&] { return info.password->text() == "first"; }));
    EXPECT_TRUE(info.password->hasFocus());

    // Leaving the field sends nothing: the lock sent after it finds two
    // changes at the server, and the password in force.
    QAbstractButton* lock = info.lockedSegments->button(SessionInfoController::LockedTag);
    ASSERT_TRUE(lock);
    QTest::mouseClick(lock, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return held(number) && held(number)->locked; }));
    EXPECT_FALSE(info.password->hasFocus());
    EXPECT_EQ(passwordReplies(moderator), 2u);
    EXPECT_EQ(held(number)->password, L"first");
    EXPECT_EQ(moderator.session->sessionPassword(), "first");
    EXPECT_EQ(info.password->text(), "first");
}

TEST_F(SessionInfoPane, WithoutASessionOrWithAClosedOneNoFieldChanges)
{
    Pane pane;
    SessionInfoController& info = pane.info();
    const auto fields = {info.session_number, info.number_of_clients, info.telephone_pin_code, info.tunnel_info,
                         info.version_info, info.profile_info};
    for (QLabel* field : fields)
        field->setText("untouched");
    info.updateSessionInfoUI();
    runPosted();
    for (QLabel* field : fields)
        EXPECT_EQ(field->text(), "untouched") << field->objectName().toStdString();
    EXPECT_FALSE(info.isTimerRunning());

    Member& moderator = this->moderator();
    ASSERT_FALSE(HasFailure());
    info.set_session(moderator.session);
    moderator.controller->shutdownSession();
    ASSERT_EQ(moderator.session->getSessionInformation().count("SessionID"), 0u);
    info.updateSessionInfoUI();
    runPosted();
    for (QLabel* field : fields)
        EXPECT_EQ(field->text(), "untouched") << field->objectName().toStdString();
}

using SessionInfoTabs = kmo_info_panes::InfoPanes;

TEST_F(SessionInfoTabs, AnEmptyManualAddressHidesTheButtonAndShrinksTheInfoTab)
{
    Pane pane;
    SessionInfoController& info = pane.info();
    const int infoHeight = info.infoBox->height();
    const int button = info.manualButtonBox->height();
    const int separator = info.separatorBox->height();
    ASSERT_GT(infoHeight, 0);
    ASSERT_GT(button, 0);

    // The fixture's address is empty.
    EXPECT_FALSE(info.manualButtonBox->isVisible());
    EXPECT_FALSE(info.manualButton->isVisible());
    EXPECT_EQ(pane.infoContent()->contentHeight(), infoHeight + separator);
    EXPECT_EQ(info.infoBox->y(), 0);
    EXPECT_EQ(info.separatorBox->y(), infoHeight);
    EXPECT_TRUE(processEventsUntil([&] { return pane.infoContent()->height() == infoHeight + separator; }));

    // A language that names the manual.
    const std::string xml =
        "<LanguageFile><Language langKey=\"\"/>"
        "<KeyPair key=\"BAR_MAC_CONNECTION_URL_MANUALURL\" value=\"https://manual.kalmo.example/client/\"/>"
        "</LanguageFile>";
    const auto texts = FFLocalizedText::fromData(xml.data(), xml.size());
    info.setTexts(texts.get());
    info.updateInfoAreaSize();
    pane.groups.information->updateViewWithAnimation(false);
    EXPECT_TRUE(info.manualButton->isVisible());
    EXPECT_EQ(pane.infoContent()->contentHeight(), infoHeight + button + separator);
    EXPECT_EQ(info.infoBox->y(), 0);
    EXPECT_EQ(info.manualButtonBox->y(), infoHeight);
    EXPECT_EQ(info.separatorBox->y(), infoHeight + button);
    EXPECT_TRUE(
        processEventsUntil([&] { return pane.infoContent()->height() == infoHeight + button + separator; }));

    info.setTexts(nullptr);
    info.updateInfoAreaSize();
    EXPECT_FALSE(info.manualButton->isVisible());
    EXPECT_EQ(pane.infoContent()->contentHeight(), infoHeight + separator);
}

TEST(SessionInfoManualUrl, OnlyATextThatParsesStrictlyWithASchemeIsOpened)
{
    struct Case {
        const char* text;
        bool opens;
    };
    const Case cases[] = {
        {"https://manual.kalmo.example/client/?lang=de&v=2#start", true},
        {"http://manual.kalmo.example", true},
        {"file:///usr/share/doc/kalmo/manual.html", true},
        {"", false},
        {"manual.kalmo.example/client", false},
        {"not a url", false},
        {"http://manual kalmo.example/", false},
        {"https://manual.kalmo.example/%zz", false},
    };
    for (const Case& c : cases) {
        const auto url = SessionInfoController::manualUrl(c.text);
        EXPECT_EQ(url.has_value(), c.opens) << c.text;
        if (url) {
            EXPECT_EQ(url->toString().toStdString(), c.text);
        }
    }
}

}  // namespace
