// The access-request dialog with a real second client of a loopback meeting:
// the moderator asks for this participant's desktop and control, the dialog
// lists the requests and its buttons answer them. The moderator reads the
// answers from the meeting's state.

#include "AccessDialogRules.h"
#include "ClientTestKit.h"
#include "FComSessionPermissionManager.h"
#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "FOCDesktopSharing.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "PermissionDialogController.h"
#include "PlatMainLoopQt.h"
#include "bridge_events_fixture.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <atomic>
#include <thread>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::PermissionDialogController;
using FSpace::Client::SbRect;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

namespace {

// Every key the fixture builds uses this one engine id, so the requests of a test differ only in
// their kind string.
const wchar_t* const kEngine = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}";
using Manager = FComSessionPermissionManager;

// Converts Qt's integer geometry to the double rectangle of the dialog's frame rules, so a window
// can be compared with a computed frame by plain equality. geometry() leaves out window manager
// decorations.
SbRect frameOf(const QWidget* w)
{
    const QRect r = w->geometry();
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// The full area of the primary screen, not the area left free by panels. The expected frames are
// computed from it, so they match only while the dialog places itself within the same rectangle.
SbRect screenRect()
{
    const QRect r = QGuiApplication::primaryScreen()->geometry();
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// Fixture for the tests that need a live meeting. The moderator's permission manager sends
// requests, they travel to the participant's session and on to the controller as its access
// delegate, and the answers travel back to the moderator. Both directions are asynchronous, so a
// test waits with shows() or processEventsUntil before it checks what the other side has received.
class AccessDialog : public kmo_bridge_test::BridgeEvents {
protected:
    void SetUp() override
    {
        // Loaded before the controller exists, so that the dialog's rows and the expected texts
        // from text() come from the same strings.
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        BridgeEvents::SetUp();
        controller = PermissionDialogController::create();
    }
    void TearDown() override
    {
        // The null checks let the clean-up also run for a test that stopped before the meeting was
        // set up.
        if (participant) {
            EXPECT_TRUE(participant->closeSession(false));
        }
        if (moderator) {
            EXPECT_TRUE(moderator->closeSession(false));
        }
        // Sharing was created on the participant's session, so the fixture lets go of it before
        // the base class takes the meeting down.
        sharing.reset();
        BridgeEvents::TearDown();
        // Whatever the sessions still posted runs before the controller goes.
        processPendingEvents();
        // The controller goes before the loop, because its window updates run through that loop.
        controller.reset();
        loop.reset();
    }
    // The meeting, with the dialog as the participant's access delegate and
    // the participant's desktop sharing receiving the consent.
    void meetWithDialog(bool withSharing = true)
    {
        // The participant exists only after meet(). Its settings are handed over before the
        // delegate is set, so the first request already finds the stop key label that the control
        // row shows.
        meet();
        controller->updateWithSettings(participant->settings());
        participant->setAccessDelegate(controller);
        if (withSharing) {
            FOCDesktopSharingOptions options;
            // The hooks stand between sharing and the real desktop: input permission is always
            // granted, and minimising or activating windows does nothing.
            options.hooks.inputPermission = [](const std::string&) { return true; };
            options.hooks.minimiseOwnWindows = [](const std::string&) { return 0ul; };
            options.hooks.activateWindow = [](const std::string&, unsigned long) {};
            sharing = FOCDesktopSharing::objectWithSession_applicationFilter(participant, nullptr, options);
            controller->setDesktopSharing(sharing);
        }
        log.routeHere();
    }
    // The client id is the participant's even though the moderator uses the key, because the
    // permission concerns access to that participant. It needs a running session, so call it only
    // after meetWithDialog().
    Manager::PermissionKey key(const wchar_t* kind) const
    {
        return Manager::Key_EveryoneAccessToClient(FGUID(FStrToken<wchar_t>(kEngine)), kind,
                                                   participant->getFComSession()->ClientId());
    }
    // The moderator's side of the permissions. accepted() therefore turns true only once the
    // answer has crossed the link, not at the moment a button is clicked.
    FRef<Manager> asker() const { return moderator->getFComSession()->PermissionManager(); }
    void ask(const wchar_t* kind) { asker()->request(key(kind)); }
    bool accepted(const wchar_t* kind) const { return asker()->getAccepted(key(kind)); }
    // Waits for visibility and the exact row count together. Visibility alone would already hold
    // after the first of two requests, while the second is still on its way.
    bool shows(int rows)
    {
        return processEventsUntil(
            [&] { return controller->permissionControl->isVisible() && controller->numberOfRows() == rows; });
    }
    // Rows as "name:ticked".
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (int row = 0; row < controller->numberOfRows(); ++row) {
            const auto entry = controller->entryAt(row);
            // The tick is the last character, so a test can read it with back() without knowing
            // the localized name in front of it.
            out.push_back(entry->accessName + ":" + (entry->state ? "1" : "0"));
        }
        return out;
    }
    // Ticks or unticks a row's check box as the user does.
    void tick(int row, bool ticked)
    {
        // Goes through the model's setData with the check state role on column 0, so the
        // controller's reaction to a changed tick runs too. A failed assertion here leaves only
        // this helper, not the calling test.
        QAbstractItemModel* model = controller->permissionTable->model();
        ASSERT_TRUE(model->setData(model->index(row, 0), ticked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
    }
    static std::string text(const char* key) { return FFLocalizedText::shared()->stringForKey(key); }
    std::string rowText(const char* name) const
    {
        // Builds the expected row with the shared row text rule and the controller's current stop
        // key label, so the label must have been set from the settings first.
        return Client::accessRowText(text(name), controller->customizedStopKeyLabel());
    }

    // Two requests shown, then the chooser opened; the frame before it widens.
    void openChooser(SbRect& centred)
    {
        // The assertions below only leave this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. It returns right after the click, while the window may still be
        // widening.
        meetWithDialog();
        ask(L"SHAREDESKTOP");
        ask(L"ACCESS");
        ASSERT_TRUE(shows(2)) << log.text();
        centred = frameOf(controller->permissionControl);
        QTest::mouseClick(controller->applicationButton, Qt::LeftButton);
    }

    // Declared first, so the DISPLAY override is in place before the members below are built and
    // ends after they are gone.
    ScopedEnv display{"DISPLAY", nullptr};
    LogCapture log;
    // The request's window updates go through the client's main loop.
    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    std::shared_ptr<PermissionDialogController> controller;
    std::shared_ptr<FOCDesktopSharing> sharing;
};

TEST_F(AccessDialog, TheFirstRequestShowsTheWindowCentredAndNarrow)
{
    meetWithDialog();
    EXPECT_FALSE(controller->permissionControl->isVisible());
    ask(L"SHAREDESKTOP");
    ASSERT_TRUE(shows(1)) << log.text();
    EXPECT_EQ(frameOf(controller->permissionControl), Client::accessDialogCentredFrame(screenRect()));
    EXPECT_TRUE(controller->permissionControl->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(controller->currentSession(), participant);
    // The control request is appended; a repeat of either adds nothing.
    ask(L"ACCESS");
    ASSERT_TRUE(shows(2));
    ask(L"SHAREDESKTOP");
    // A repeated request changes neither the row count nor the visibility, so the log is the only
    // sign that it was handled. Three lines are expected: desktop, control, and desktop again.
    ASSERT_TRUE(processEventsUntil([&] { return log.count("access request: ") >= 3; }));
    EXPECT_EQ(rows(), (std::vector<std::string>{rowText(PermissionDialogController::DesktopRequestName) + ":1",
                                                rowText(PermissionDialogController::ControlRequestName) + ":1"}));
    // The control row names the stop key as the settings give it.
    ASSERT_TRUE(controller->customizedStopKeyLabel());
    EXPECT_NE(rowText(PermissionDialogController::ControlRequestName).find(*controller->customizedStopKeyLabel()),
              std::string::npos);
    // Desktop ticked: share-all and the chooser are offered, confirm is not.
    EXPECT_FALSE(controller->shareButton->isVisibleTo(controller->permissionControl));
    // isVisibleTo asks whether the button would show along with its window, so the check covers
    // the button's own state.
    EXPECT_TRUE(controller->shareAllButton->isVisibleTo(controller->permissionControl));
    EXPECT_TRUE(controller->applicationButton->isVisibleTo(controller->permissionControl));
    EXPECT_TRUE(controller->shareAllButton->isEnabled());
}

TEST_F(AccessDialog, ConsentComesBeforeTheAcceptsAndGrantsOnlyTheTickedKinds)
{
    meetWithDialog();
    ask(L"SHAREDESKTOP");
    ask(L"ACCESS");
    ASSERT_TRUE(shows(2)) << log.text();
    EXPECT_FALSE(sharing->sharingConsent());
    EXPECT_FALSE(sharing->controlConsent());

    // While the desktop row is ticked, the confirm button stays hidden until the chooser is
    // opened, so the chooser has to come first.
    controller->chooseApplicationsClicked();
    QTest::mouseClick(controller->shareButton, Qt::LeftButton);
    // No events are processed since the click, so these checks show that hiding the window,
    // dropping the session and giving consent all happen within the click itself.
    EXPECT_FALSE(controller->permissionControl->isVisible());
    EXPECT_EQ(controller->currentSession(), nullptr);
    EXPECT_TRUE(sharing->sharingConsent());
    EXPECT_TRUE(sharing->controlConsent());
    ASSERT_TRUE(processEventsUntil([&] { return accepted(L"SHAREDESKTOP") && accepted(L"ACCESS"); }));
    // The consent line precedes the first answer sent.
    const std::string all = log.text();
    const size_t consent = all.find("consent sharing 1 control 1");
    const size_t firstAnswer = all.find("PermissionDialogController: accept");
    ASSERT_NE(consent, std::string::npos) << all;
    ASSERT_NE(firstAnswer, std::string::npos) << all;
    EXPECT_LT(consent, firstAnswer);
}

TEST_F(AccessDialog, UntickingTheDesktopUnticksEveryRowAndControlAloneIsAccepted)
{
    meetWithDialog();
    ask(L"SHAREDESKTOP");
    // Waiting for the first row before sending the second request pins the desktop to row 0 and
    // control to row 1, which the indices below rely on.
    ASSERT_TRUE(shows(1)) << log.text();
    ask(L"ACCESS");
    ASSERT_TRUE(shows(2));

    tick(0, false);
    EXPECT_EQ(rows()[0].back(), '0');
    EXPECT_EQ(rows()[1].back(), '0');
    EXPECT_FALSE(controller->shareButton->isEnabled());
    EXPECT_FALSE(controller->shareAllButton->isEnabled());
    EXPECT_TRUE(controller->shareButton->isVisibleTo(controller->permissionControl));
    EXPECT_FALSE(controller->shareAllButton->isVisibleTo(controller->permissionControl));
    EXPECT_FALSE(controller->applicationButton->isVisibleTo(controller->permissionControl));

    // Ticking control alone enables the buttons and leaves the desktop row.
    tick(1, true);
    EXPECT_EQ(rows()[0].back(), '0');
    EXPECT_TRUE(controller->shareButton->isEnabled());
    QTest::mouseClick(controller->shareButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return accepted(L"ACCESS"); }));
    // The same link carried the desktop's answer first: it was refused.
    EXPECT_FALSE(accepted(L"SHAREDESKTOP"));
    // Consent follows the ticks for each kind separately: the refused desktop gets none, the
    // ticked control does.
    EXPECT_FALSE(sharing->sharingConsent());
    EXPECT_TRUE(sharing->controlConsent());
}

TEST_F(AccessDialog, ShareAllAcceptsOnceSoALaterRequestAsksAgain)
{
    meetWithDialog();
    ask(L"SHAREDESKTOP");
    ASSERT_TRUE(shows(1)) << log.text();
    QTest::mouseClick(controller->shareAllButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return accepted(L"SHAREDESKTOP"); }));
    EXPECT_TRUE(log.contains("share all, SessionAlwaysConfirm")) << log.text();
    EXPECT_FALSE(log.contains("acceptAlways"));
    EXPECT_TRUE(sharing->sharingConsent());
    EXPECT_FALSE(sharing->controlConsent());

    // The moderator uses the grant; his next request is the user's again.
    asker()->setActive(key(L"SHAREDESKTOP"));
    // Using the grant comes back to the participant as a revoke. Waiting for it makes sure the old
    // request is finished with before the same kind is asked for again.
    ASSERT_TRUE(processEventsUntil([&] { return log.count("revoke request: ") >= 1; }));
    asker()->cancelRequest(key(L"SHAREDESKTOP"));
    asker()->setInactive(key(L"SHAREDESKTOP"));
    ask(L"SHAREDESKTOP");
    ASSERT_TRUE(shows(1)) << log.text();
}

TEST_F(AccessDialog, CancelRefusesEveryRequest)
{
    meetWithDialog();
    ask(L"SHAREDESKTOP");
    ask(L"ACCESS");
    ASSERT_TRUE(shows(2)) << log.text();
    QTest::mouseClick(controller->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(controller->permissionControl->isVisible());
    EXPECT_EQ(controller->numberOfRows(), 0);
    EXPECT_FALSE(sharing->sharingConsent());
    EXPECT_FALSE(sharing->controlConsent());
    // A later request accepted through the same link shows the refusals
    // arrived before it.
    ask(L"REMOTEREBOOT");
    ASSERT_TRUE(shows(1));
    controller->shareClicked();
    ASSERT_TRUE(processEventsUntil([&] { return accepted(L"REMOTEREBOOT"); }));
    EXPECT_FALSE(accepted(L"SHAREDESKTOP"));
    EXPECT_FALSE(accepted(L"ACCESS"));
    // One refusal each for desktop and control. The accepted third request must not add another.
    EXPECT_EQ(log.count("PermissionDialogController: reject"), 2u) << log.text();
}

TEST_F(AccessDialog, RevokingTheOnlyRequestHidesTheWindow)
{
    meetWithDialog();
    ask(L"ACCESS");
    ASSERT_TRUE(shows(1)) << log.text();
    // The withdrawal comes from the moderator, not from a button here. Removing the last row must
    // both hide the window and forget the session.
    asker()->cancelRequest(key(L"ACCESS"));
    ASSERT_TRUE(processEventsUntil([&] { return !controller->permissionControl->isVisible(); })) << log.text();
    EXPECT_EQ(controller->numberOfRows(), 0);
    EXPECT_EQ(controller->currentSession(), nullptr);
}

TEST_F(AccessDialog, TheChooserWidensAndUntickingTheDesktopNarrowsBack)
{
    SbRect centred;
    ASSERT_NO_FATAL_FAILURE(openChooser(centred));
    const SbRect wide = Client::accessDialogWidenedFrame(centred, screenRect());
    // The window reaches its wide frame only after events have run, so the test waits for the
    // final frame instead of checking right after the click.
    ASSERT_TRUE(processEventsUntil([&] { return frameOf(controller->permissionControl) == wide; }));
    EXPECT_EQ(wide.width, 718);
    EXPECT_TRUE(controller->showApplicationFilter());
    EXPECT_TRUE(controller->shareButton->isVisibleTo(controller->permissionControl));
    EXPECT_FALSE(controller->shareAllButton->isVisibleTo(controller->permissionControl));
    EXPECT_FALSE(controller->applicationButton->isVisibleTo(controller->permissionControl));

    tick(0, false);
    // The narrow frame is derived from the wide one, going from a width of 718 back to 480.
    // Unticking the desktop also closes the chooser.
    const SbRect narrow = Client::accessDialogNarrowedFrame(wide, screenRect());
    ASSERT_TRUE(processEventsUntil([&] { return frameOf(controller->permissionControl) == narrow; }));
    EXPECT_EQ(narrow.width, 480);
    EXPECT_FALSE(controller->showApplicationFilter());
    controller->close();
    EXPECT_FALSE(controller->permissionControl->isVisible());
}

TEST_F(AccessDialog, UntickingWhileTheWindowWidensNarrowsItBackToTheCentre)
{
    SbRect centred;
    ASSERT_NO_FATAL_FAILURE(openChooser(centred));
    // Still on its way to the wide frame.
    ASSERT_NE(frameOf(controller->permissionControl), Client::accessDialogWidenedFrame(centred, screenRect()));
    tick(0, false);
    // The expected frame is computed from the full wide frame, although the window never got
    // there. An interrupted widening must therefore end where a completed one would, with no
    // sideways drift.
    const SbRect narrow =
        Client::accessDialogNarrowedFrame(Client::accessDialogWidenedFrame(centred, screenRect()), screenRect());
    ASSERT_TRUE(processEventsUntil([&] { return frameOf(controller->permissionControl) == narrow; }))
        << frameOf(controller->permissionControl).x;
    EXPECT_EQ(narrow.x, centred.x);
    controller->close();
}

TEST_F(AccessDialog, WithoutDesktopSharingNoConsentIsGiven)
{
    // Without sharing there is nothing to take the consent. The click must still go through and
    // leave only a log line.
    meetWithDialog(false);
    ask(L"SHAREDESKTOP");
    ASSERT_TRUE(shows(1)) << log.text();
    controller->shareAllClicked();
    EXPECT_TRUE(log.contains("no desktop sharing attached, no consent given"));
}

// Requests fed from a worker thread as the session's thread does, without
// a meeting: their answers reach no access control.
class AccessDialogAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        controller = PermissionDialogController::create();
    }
    void TearDown() override
    {
        // Updates posted from a worker thread may still be queued for the controller, so they run
        // while it exists.
        processPendingEvents();
        controller.reset();
        loop.reset();
    }
    static std::shared_ptr<FOCAccessRequest> request(uint32_t key, const std::string& name)
    {
        // The empty weak pointer locks to null, so an answer has no link to go to. The key is what
        // the tests later read back through uniqueKey().
        return std::make_shared<FOCAccessRequest>(key, name, std::weak_ptr<FOCAccessControlLink>());
    }
    LogCapture log;
    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    std::shared_ptr<PermissionDialogController> controller;
};

TEST_F(AccessDialogAlone, AtMost256RequestsAreListedAndLaterOnesAreRefused)
{
    // With the limit of 256 this sends 300 requests, so 44 must be refused.
    const size_t sent = PermissionDialogController::MaxRequests + 44;
    std::thread worker([&] {
        for (size_t i = 0; i < sent; ++i)
            controller->sessionObject_accessRequest(nullptr, request(uint32_t(i + 1), "REQUEST" + std::to_string(i)));
    });
    // The GUI thread blocks here without handling events, so taking a request must not wait for
    // the GUI thread, or the join would never return.
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return controller->permissionControl->isVisible(); }));
    EXPECT_EQ(controller->numberOfRows(), int(PermissionDialogController::MaxRequests));
    // The controller's list and the table's model are checked separately, because the model is
    // what the user sees.
    EXPECT_EQ(controller->permissionTable->model()->rowCount(), int(PermissionDialogController::MaxRequests));
    EXPECT_EQ(log.count("requests pending, refusing"), sent - PermissionDialogController::MaxRequests);
    // A repeat of a listed request is still accepted into nothing new.
    controller->sessionObject_accessRequest(nullptr, request(1, "REQUEST0"));
    EXPECT_EQ(controller->numberOfRows(), int(PermissionDialogController::MaxRequests));
    // A revoke frees a place.
    controller->sessionObject_revokeRequest(nullptr, request(2, "REQUEST1"));
    controller->sessionObject_accessRequest(nullptr, request(9999, "LATE"));
    // The revoke leaves 255 entries and the late request is appended, so it sits at index 255, the
    // last valid one. Index 256 gives an empty entry.
    EXPECT_EQ(controller->entryAt(int(PermissionDialogController::MaxRequests) - 1)->accessRequest->uniqueKey(), 9999u);
    EXPECT_FALSE(controller->entryAt(int(PermissionDialogController::MaxRequests)));
    controller->close();
    EXPECT_EQ(controller->numberOfRows(), 0);
}

TEST_F(AccessDialogAlone, RequestsAndRevokesFromAWorkerWhileTheGuiReadsTheTable)
{
    // Atomic because the worker sets it while the GUI thread polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (uint32_t i = 1; i <= 200; ++i) {
            // The requests share one name and differ only in their key, so equal names alone must
            // not make a request count as a repeat.
            controller->sessionObject_accessRequest(nullptr, request(i, "REQUEST"));
            // Each even key is revoked right after it was added, so of 200 requests the 100 odd
            // keys from 1 to 199 remain.
            if (i % 2 == 0)
                controller->sessionObject_revokeRequest(nullptr, request(i, "REQUEST"));
        }
        done = true;
    });
    // The table is read on the GUI thread meanwhile.
    ASSERT_TRUE(processEventsUntil([&] {
        // The row count is read again on each pass, so the table is walked while rows come and go.
        QAbstractItemModel* model = controller->permissionTable->model();
        for (int row = 0; row < model->rowCount(); ++row)
            model->data(model->index(row, 1));
        return done.load();
    }));
    worker.join();
    // The worker being done does not mean the table has caught up, so the test keeps processing
    // events until the model shows the 100 remaining rows.
    ASSERT_TRUE(processEventsUntil([&] { return controller->permissionTable->model()->rowCount() == 100; }));
    // The rows keep the order of arrival: row 0 holds key 1, row 1 holds key 3, and row 99 holds
    // key 199.
    for (int row = 0; row < 100; ++row)
        EXPECT_EQ(controller->entryAt(row)->accessRequest->uniqueKey(), uint32_t(2 * row + 1));
    // Rows outside the list read as nothing.
    EXPECT_FALSE(controller->entryAt(100));
    EXPECT_FALSE(controller->entryAt(-1));
    EXPECT_FALSE(controller->permissionTable->model()->data(controller->permissionTable->model()->index(100, 1)).isValid());
}

}  // namespace
