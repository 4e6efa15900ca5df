// The planner against kmo_loopback_server run as a process of its own, as
// scripts/run starts it: the planned-conferences button asks for the account's
// log-in; conferences saved on the planner page come back in the server's
// list; one is started, ended and then deleted there.
#include "ClientTestKit.h"
#include "DialogDriver.h"
#include "FFLocalizedText.h"
#include "FOCReservation.h"
#include "FOCSettings.h"
#include "LoopbackServerProcess.h"
#include "MyDocument.h"
#include "PlannedConferences.h"
#include "PlatMainLoopQt.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <string>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::MyDocument;
using FSpace::Client::MyDocumentWidgets;
using FSpace::Client::PlannedConferences;
using FSpace::Client::PlannerTableModel;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;

namespace {

TEST(PlannerOnTheServerProgram, SavedConferencesComeBackAndAnEndedOneIsDeletedAtTheServer)
{
    // The folder outlives the server, because locals are destroyed in reverse order and the
    // server's file lies in it.
    TempDir dir{"kmo-planner-program"};
    LoopbackServerProcess server;
    ASSERT_TRUE(server.start(dir.file("server.txt"), {"--account=alice:pw-run-5521"}))
        << server.lines() << readFile(dir.file("server.txt"));
    // The value comes from the running server, so it can be read only after start() has succeeded.
    ScopedEnv iv("KMO_PACKAGER_IV", server.iv().c_str());
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    Client::Testing::qtTestApp();
    Client::PlatMainLoopQt::Installed loop;
    // The bytes and their length go to fromData() separately, so both must come from one string
    // that is still alive during the call.
    const std::string config = server.moduleConfig();
    const FRef<FOCSettings> settings = FOCSettings::fromData(config.data(), config.size());
    ASSERT_FALSE(settings.isNull());
    {
        // The document has a scope of its own, so it is destroyed before the wait for closed
        // sessions at the end.
        MyDocument document;
        document.useSettings(settings);
        // A server with accounts opens the moderator's session only after a log-in.
        DialogDriver driver;
        // Registered before the click that brings the dialog up. The account must be the one the
        // server was started with.
        driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
            DialogDriver::logIn(dialog, "alice", "pw-run-5521");
        });
        document.show();
        document.widgets().startPlannedConferences->click();
        ASSERT_TRUE(driver.waitDone()) << server.lines();
        PlannedConferences* planner = document.widgets().thePlannedConferences;
        // The answer to the log-in comes from another process, so the page change is awaited
        // through the event loop and not checked at once.
        ASSERT_TRUE(processEventsUntil([&] {
            return document.widgets().windowPages->currentIndex() == MyDocumentWidgets::PlannerIndex;
        })) << server.lines();
        // The starting point for the counts below: from 0, two saves must give 2 rows.
        EXPECT_EQ(planner->rowCount(), 0);

        // The first name holds spaces and an ampersand, and rowOf() later compares it exactly, so
        // a name altered on its way to the server and back would not be found.
        for (const char* name : {"Kick-off & more", "Stays"}) {
            planner->conferenceNewButton->click();
            QTest::keyClicks(planner->conferenceEditName, name);
            planner->conferenceEditDuration->setText("45");
            planner->conferenceEditSaveButton->click();
        }
        ASSERT_TRUE(processEventsUntil([&] { return planner->rowCount() == 2; })) << server.lines();
        // Finds a row by name, so the test does not depend on the order of the list. It gives -1
        // when no row matches, which must be ruled out before the result is used as an index.
        const auto rowOf = [&](const std::string& name) {
            for (int row = 0; row < planner->rowCount(); ++row)
                if (planner->reservationAt(row)->name() == name)
                    return row;
            return -1;
        };
        const int kickOff = rowOf("Kick-off & more");
        ASSERT_GE(kickOff, 0);
        EXPECT_EQ(planner->reservationAt(kickOff)->duration(), 45);

        // Start is clicked with this row selected. Both tab checks follow their clicks without
        // processing events, so the page has to change within the click itself.
        planner->theConferencesTableView->selectRow(kickOff);
        planner->conferenceStartButton->click();
        EXPECT_EQ(planner->currentTab(), PlannedConferences::StartedTab);
        planner->conferenceEndButton->click();
        EXPECT_EQ(planner->currentTab(), PlannedConferences::ListTab);

        QTableView* table = planner->theConferencesTableView;
        // The row number found before the start is used again, so the list has to keep its order
        // through start and end. The rectangle is in the viewport's coordinates, which is why the
        // viewport gets the click.
        const QRect cell = table->visualRect(table->model()->index(kickOff, PlannerTableModel::columnOf("delete")));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        ASSERT_NE(planner->deletionAlert(), nullptr);
        planner->deletionAlert()->findChild<QPushButton*>("plannerDeletionYes")->click();
        // Asked again from an empty list, the server sends the other one
        // only: a kept one would have come first.
        planner->showAllConferencesButton->click();
        // The count is tested first, so reservationAt(0) is not called while the list is still
        // empty.
        EXPECT_TRUE(processEventsUntil([&] {
            return planner->rowCount() == 1 && planner->reservationAt(0)->name() == "Stays";
        })) << planner->rowCount();
        document.close();
    }
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

}  // namespace
