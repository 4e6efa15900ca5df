// The telephone-conference tab: the dial-in entries in its pop-up with the
// locale's entry chosen, the information text of the user's language, and a
// joined document showing a moderator's telephone data from the loopback
// session server.

#include "ExpandableTabElement.h"
#include "MyDocument.h"
#include "PeerProcess.h"
#include "SessionInfoController.h"
#include "SettingsSlot.h"
#include "SideBarInfoController.h"
#include "SideBarWidgets.h"
#include "TelcoContentItem.h"
#include "info_panes_kit.h"

#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::TelcoContentItem;
using FSpace::Client::Testing::processEventsUntil;

namespace {

class TelcoPane : public kmo_info_panes::InfoPanes {
protected:
    // Makes a new list from the fixture's settings on each call, in the order the pop-up shows: an
    // entry's place here is its index there.
    std::vector<TelcoInfo> entries() const { return copyTelcoInfoSettings(settings->getSettingsClass().telcoEntries); }
    static std::vector<std::string> titles(const QComboBox& box)
    {
        std::vector<std::string> out;
        for (int i = 0; i < box.count(); ++i)
            out.push_back(box.itemText(i).toStdString());
        return out;
    }
};

TEST_F(TelcoPane, TheLocalesDefaultIsChosenAndAnotherEntryShowsItsNumberAndCosts)
{
    // The locale comes from the environment, so the variable has to be in place before
    // updateTelcoEntries() picks the entry.
    ScopedEnv all("LC_ALL", "de_AT.UTF-8");
    QWidget window;
    auto* item = new TelcoContentItem(&window);
    item->setGeometry(0, 0, 253, 300);
    window.resize(253, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    EXPECT_EQ(item->contentHeight(), item->fixContentH());
    EXPECT_EQ(item->localeOptions->count(), 0);

    item->updateTelcoEntries(entries(), "Einwahl f\xc3\xbcr Sitzung 4711");
    // The literal is split after \xa7 because a hex escape takes in every hex digit that follows,
    // and the "a" of "ais" is one. The \xbc before "r" above needs no split.
    EXPECT_EQ(titles(*item->localeOptions),
              (std::vector<std::string>{"Fran\xc3\xa7" "ais", "Deutsch (Deutschland)", "English (Austria)",
                                        "Deutsch (\xc3\x96sterreich)"}));
    // Each item carries the index of its entry as its data.
    for (int i = 0; i < item->localeOptions->count(); ++i)
        EXPECT_EQ(item->localeOptions->itemData(i).toInt(), i);
    // Two entries are Austrian, at 2 and 3; de_AT gets the German one at 3.
    EXPECT_EQ(item->localeOptions->currentIndex(), 3);
    EXPECT_EQ(item->numberValue->text(), "+43 1 555 0100");
    EXPECT_EQ(item->costValue->text(), "Ortstarif");
    EXPECT_TRUE(item->infoLabel->isVisible());
    EXPECT_EQ(item->infoLabel->text(), QString::fromUtf8("Einwahl f\xc3\xbcr Sitzung 4711"));
    EXPECT_EQ(item->infoLabel->width(), 253 - 12);
    // A shown text adds its own height and a gap of 6 to the fixed height, so the tab grows with
    // the number of lines the text wraps to.
    EXPECT_EQ(item->contentHeight(), item->fixContentH() + item->infoLabel->height() + 6);

    // Top down: the text, the location row, the number row, the cost row;
    // the values in a column after the widest caption.
    const auto top = [](QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).y(); };
    // Positions are taken in window coordinates, so widgets compare correctly whatever their
    // parents are. The item sits at (0, 0) of the window, so these are also its own coordinates.
    const auto left = [](QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).x(); };
    EXPECT_LT(top(item->infoLabel), top(item->localeOptions));
    EXPECT_LT(top(item->localeOptions), top(item->numberValue));
    EXPECT_LT(top(item->numberValue), top(item->costValue));
    // A caption and its value share their lower edge; the pop-up sits 2 lower.
    const auto bottom = [&top](QWidget* w) { return top(w) + w->height(); };
    EXPECT_EQ(bottom(item->localeOptions), bottom(item->localeLabel) + 2);
    EXPECT_EQ(bottom(item->numberLabel), bottom(item->numberValue));
    EXPECT_EQ(bottom(item->costLabel), bottom(item->costValue));
    // The rows hang from the lower edge: the item is given a height of 300 here, and the cost row
    // still ends 3 above it.
    EXPECT_EQ(bottom(item->costValue), item->height() - 3);
    // The value column follows the widest caption, which starts at 4, so 6 stay free between them.
    // If that caption were 60 wide, the values would start at 70 and the cost would be 253 - 70 -
    // 12 = 171 wide.
    const int widest = std::max({item->localeLabel->width(), item->numberLabel->width(), item->costLabel->width()});
    EXPECT_EQ(left(item->localeLabel), 4);
    EXPECT_EQ(left(item->numberValue), widest + 10);
    EXPECT_EQ(left(item->localeOptions), widest + 10);
    EXPECT_EQ(item->costValue->width(), 253 - (widest + 10) - 12);

    // The user picks the entry above.
    window.activateWindow();
    item->localeOptions->setFocus();
    // A key press on the closed pop-up takes the user's path through the combo box. It moves the
    // choice from 3 to 2, and the number and cost have to follow without another update.
    QTest::keyClick(item->localeOptions, Qt::Key_Up);
    EXPECT_EQ(item->localeOptions->currentIndex(), 2);
    EXPECT_EQ(item->numberValue->text(), "+43 1 555 0101");
    EXPECT_EQ(item->costValue->text(), "local rate");

    // No text: hidden, and the tab is back at its fixed height.
    item->updateTelcoEntries(entries(), "");
    EXPECT_FALSE(item->infoLabel->isVisible());
    EXPECT_EQ(item->contentHeight(), item->fixContentH());
    EXPECT_EQ(item->localeOptions->count(), 4);
    // An update replaces the list and chooses by locale again, so the count stays 4 and the user's
    // pick of entry 2 is dropped.
    EXPECT_EQ(item->localeOptions->currentIndex(), 3);
}

TEST_F(TelcoPane, EachLocaleChoosesItsEntryAndAnUnknownCountryTheFirst)
{
    // The three variables in their order of precedence, with null where a case gives no value, and
    // the index of the entry expected.
    struct Case {
        const char* allValue;
        const char* messages;
        const char* lang;
        int chosen;
    };
    // LC_MESSAGES outranks LANG in the second case. There en_AT gets entry 3, although entry 2 is
    // the English one for Austria, so the language does not decide between the two. In the fourth
    // case LC_ALL is "C", which names no country, and LANG is not consulted after it: the first
    // entry is chosen, not the Austrian one.
    const Case cases[] = {
        {"de_DE.UTF-8", nullptr, nullptr, 1},
        {nullptr, "en_AT", "fr_FR", 3},
        {nullptr, nullptr, "fr_FR.UTF-8", 0},
        {"C", nullptr, "de_AT", 0},
        {nullptr, nullptr, "ja_JP.UTF-8", 0},
    };
    TelcoContentItem item;
    item.resize(253, 200);
    for (const Case& c : cases) {
        // The guards last for one round, and one item serves all the cases, so the locale has to
        // be read anew at each update and not kept from the first.
        ScopedEnv all("LC_ALL", c.allValue);
        ScopedEnv messages("LC_MESSAGES", c.messages);
        ScopedEnv lang("LANG", c.lang);
        item.updateTelcoEntries(entries(), "");
        EXPECT_EQ(item.localeOptions->currentIndex(), c.chosen) << (c.allValue ? c.allValue : c.lang);
        EXPECT_EQ(item.numberValue->text().toStdString(), entries()[size_t(c.chosen)].phoneNr());
    }
    // No entries: an empty pop-up.
    item.updateTelcoEntries({}, "");
    EXPECT_EQ(item.localeOptions->count(), 0);
}

TEST_F(TelcoPane, TheInformationGroupShowsTheTextOfTheUsersLanguageWithTheSessionNumber)
{
    QWidget owner;
    Client::SideBarGroups groups = Client::buildSideBarGroups(&owner);
    Client::SideBarInfoController& information = *groups.information;
    auto* telco = qobject_cast<TelcoContentItem*>(information.telcoTabData->ContentView());
    ASSERT_NE(telco, nullptr);
    // Before any data, the language file's dial-in text.
    EXPECT_EQ(information.phoneConferenceInfo(), "Call +43 1 555 0199 and enter [sessionid]#");

    Client::TelcoInfoUpdate update;
    // The second text is the one de_AT picks below; the first serves a language without a text of
    // its own. The second holds the placeholder twice because every occurrence has to be replaced.
    update.infoTexts = {{"", "Dial-in for [sessionid]"}, {"7", "Einwahl f\xc3\xbcr [sessionid] und [sessionid]"}};
    update.telcoEntries = entries();
    update.sessionId = "123456";
    update.sessionInfoText = "PIN [sessionid]#";
    {
        ScopedEnv all("LC_ALL", "de_AT.UTF-8");
        information.updateTelcoInfo(update);
    }
    EXPECT_EQ(telco->infoLabel->text(), QString::fromUtf8("Einwahl f\xc3\xbcr 123456 und 123456"));
    EXPECT_EQ(telco->localeOptions->currentIndex(), 3);
    // The dial-in text keeps its placeholder here, while the label above already shows the number.
    EXPECT_EQ(information.phoneConferenceInfo(), "PIN [sessionid]#");
    // The tab took its new height.
    EXPECT_EQ(telco->height(), int(telco->contentHeight()));

    // French has no text of its own: the default; an empty dial-in text
    // keeps the last one.
    update.sessionInfoText.clear();
    {
        ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
        information.updateTelcoInfo(update);
    }
    EXPECT_EQ(telco->infoLabel->text(), "Dial-in for 123456");
    EXPECT_EQ(telco->localeOptions->currentIndex(), 0);
    EXPECT_EQ(information.phoneConferenceInfo(), "PIN [sessionid]#");

    // Neither: no text, and the tab at its fixed height.
    update.infoTexts = {{"7", "Einwahl"}};
    {
        ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
        information.updateTelcoInfo(update);
    }
    // The owner window is never shown, so isVisible() would be false for the label in any case.
    // isHidden() tells whether the label itself was hidden.
    EXPECT_TRUE(telco->infoLabel->isHidden());
    EXPECT_EQ(telco->contentHeight(), telco->fixContentH());
    EXPECT_EQ(telco->height(), int(telco->fixContentH()));

    // sessionInfo is deleted by itself, so all() must not hand it out too, or it would be deleted
    // twice.
    delete groups.sessionInfo;
    for (auto* g : groups.all())
        delete g;
}

using TelcoDocument = kmo_info_panes::InfoPanesRoom;

TEST_F(TelcoDocument, AJoinedDocumentInAustriaShowsTheModeratorsDialInData)
{
    ScopedEnv all("LC_ALL", "de_AT.UTF-8");
    LoopbackSessionMeetings::JoinScript script;
    script.customerFields[1] = L"PIN [sessionid]# at +43 1 555 0100";
    room.meetings.setJoinScript(script);
    // The call needs this->, because the new local variable already hides the fixture's method of
    // the same name in its own initializer.
    kmo_info_panes::Member& moderator = this->moderator();
    // A failed ASSERT in a helper only leaves that helper, so the test has to stop here itself
    // before it uses the session.
    ASSERT_FALSE(HasFailure());
    const int32_t number = moderator.session->sessionId();

    nextLink();
    Client::ClientCommandLine commandLine;
    // With the number and a name on the command line, checkForAutoStartAction() can join without
    // any input. The settings are handed over before that call, so the join already runs with
    // them.
    commandLine.sessionId = std::to_string(number);
    commandLine.sessionClientName = "Ann Lee";
    Client::MyDocument document(commandLine);
    document.useSettings(settings);
    document.checkForAutoStartAction();

    const Client::SideBarGroups& groups = document.widgets().groups;
    auto* telco = qobject_cast<TelcoContentItem*>(groups.information->telcoTabData->ContentView());
    ASSERT_NE(telco, nullptr);
    // The four entries are the sign that the telephone data has arrived; the checks after it read
    // the pane without waiting.
    ASSERT_TRUE(processEventsUntil([&] { return telco->localeOptions->count() == 4; }));
    EXPECT_EQ(telco->localeOptions->currentText(), QString::fromUtf8("Deutsch (\xc3\x96sterreich)"));
    EXPECT_EQ(telco->numberValue->text(), "+43 1 555 0100");
    EXPECT_EQ(telco->infoLabel->text(), QString::fromUtf8("Einwahlnummern f\xc3\xbcr Sitzung %1").arg(number));

    Client::SessionInfoController& info = *groups.sessionInfo;
    const QString dialIn = QString("PIN %1# at +43 1 555 0100").arg(number);
    // The session pane is waited for separately, as its text need not arrive in the same turn as
    // the entries. Here the placeholder of the scripted field is replaced by the session's number.
    ASSERT_TRUE(processEventsUntil([&] { return info.telephone_pin_code->text() == dialIn; }))
        << info.telephone_pin_code->text().toStdString();
    EXPECT_EQ(info.session_number->text(), QString::number(number));
    // The two are the moderator and the document's own client.
    EXPECT_TRUE(processEventsUntil([&] { return info.number_of_clients->text() == "2"; }));
    document.close();
}

}  // namespace
