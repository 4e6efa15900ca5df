// The participants pane's rebuild of its lists (updateUserLists) in a
// moderator session of 20 and of 200 participants, online on the loopback
// session server, against the same job done with stock Qt: three
// QStandardItemModel tables refilled with the same rows (colour, name,
// presenter or controller picture, microphone and telephone pictures, options)
// and the presenter and controller QComboBoxes refilled with the same items.
// Both read the participants from the same session on every rebuild, and both
// panes are shown and painted once per rebuild, so the cells our lists answer
// lazily are paid for as well.
//
// The meeting is the one of loopback_meeting.h.

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ActiveUsers.h"
#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "FComSettingsFile.h"
#include "FFDrawnImages.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FOCSessionUIController.h"
#include "FOCSettings.h"
#include "ModeratorUsers.h"
#include "ParticipantListRules.h"
#include "ParticipantsPaneWidgets.h"
#include "PassiveUsers.h"
#include "UserController.h"
#include "bench_ratio.h"
#include "loopback_meeting.h"

using namespace FSpace;
using namespace FSpace::Client;
using namespace FSpace::Testing;

namespace {

constexpr int Sizes[] = {20, 200};

using Meeting = LoopbackMeeting;

// One meeting for the whole run, grown as the benchmarks ask: they run in
// registration order, smaller first.
std::unique_ptr<Meeting> g_meeting;

Meeting* meetingOf(benchmark::State& state, int n)
{
    if (!g_meeting)
        g_meeting = std::make_unique<Meeting>();
    if (!g_meeting->growTo(n)) {
        state.SkipWithError("the session did not hold the participants");
        return nullptr;
    }
    return g_meeting.get();
}

constexpr int Width = 240;

// The height a list box gets: its rows up to 20 under a caption.
int tableHeight(int rows) { return 19 * std::min(rows, 20) + 19; }

void BM_UserLists_Ours(benchmark::State& state)
{
    const int n = int(state.range(0));
    Meeting* meeting = meetingOf(state, n);
    if (!meeting)
        return;
    ExpandableContentItem area;
    area.resize(Width, 800);
    UserController* pane = buildParticipantsPane(&area, nullptr);
    pane->stopTimer();
    pane->set_settings(meeting->online.settings);
    pane->set_session(meeting->session);
    pane->set_desktop_sharing(meeting->sharing);
    area.show();
    // New rows take their group's defaults once: outside the clock.
    pane->updateUserLists_animated(false);
    QApplication::processEvents();
    for (auto _ : state) {
        pane->updateUserLists_animated(false);
        QApplication::processEvents();
    }
    const long rows = pane->the_moderator_users->numberOfUsers() + pane->the_active_users->numberOfUsers() +
                      pane->the_passive_users->numberOfUsers();
    if (rows != n || pane->user_screen->count() < 2)
        state.SkipWithError("the lists do not hold the session's participants");
    pane->set_session(nullptr);
    pane->set_desktop_sharing(nullptr);
    state.SetItemsProcessed(state.iterations() * n);
}

// The stock pane: a table per group and the two choosers.
class QtPane {
public:
    QtPane()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        presenter = new QComboBox(&window);
        controller = new QComboBox(&window);
        layout->addWidget(presenter);
        layout->addWidget(controller);
        for (int g = 0; g < 3; ++g) {
            models[g] = new QStandardItemModel(0, Columns, &window);
            tables[g] = new QTableView(&window);
            tables[g]->setModel(models[g]);
            // Sized like our tables: no headers, 19-point rows, columns fitted
            // to their contents around a stretching name.
            tables[g]->horizontalHeader()->hide();
            tables[g]->verticalHeader()->hide();
            tables[g]->verticalHeader()->setDefaultSectionSize(19);
            tables[g]->setShowGrid(false);
            tables[g]->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
            tables[g]->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
            layout->addWidget(tables[g]);
        }
        layout->addStretch();
        window.resize(Width, 800);
        window.show();
    }

    // Refills everything from the session, as our pane does.
    void rebuild(FOCSession& session, FOCDesktopSharing& sharing)
    {
        const std::vector<std::shared_ptr<FOCClient>> clients = session.getClients();
        const std::shared_ptr<FOCClient> local = session.getLocalClient();
        const bool localMaster = local && local->isMaster();
        const bool external = session.isAudioControlsExternal();
        const bool allowed = session.isAudioControlsAllowed();
        for (QStandardItemModel* model : models)
            model->removeRows(0, model->rowCount());
        int32_t presenterId = -1;
        bool presenterControllable = false;
        const QString none = participantsText("BAR_SESSION_NONE");
        presenter->clear();
        presenter->addItem(none, 0);
        for (const std::shared_ptr<FOCClient>& client : clients) {
            if (!client)
                continue;
            const int32_t id = client->clientId();
            const bool presents = sharing.isSharing(id);
            const bool controls = sharing.isRemoteControlling(id);
            const int group = client->isMaster() ? 0 : client->isActive() ? 1 : 2;
            const bool passive = group == 2 && session.isClientPassive(id);
            QList<QStandardItem*> row;
            row << new QStandardItem(picture(participantColorPicture(id), "png"), QString())
                << new QStandardItem(QString::fromStdString(client->name()));
            const char* action = participantActionPicture(presents, controls);
            row << (action && *action ? new QStandardItem(picture(action, "png"), QString()) : new QStandardItem);
            const bool audio = (external ? client->hasAudioControls() : allowed) &&
                               (localMaster || client->isLocalClient());
            if (audio) {
                const bool muted = session.getPermissionWithKey_forClient("ClientMuted", id);
                const bool parked = session.getPermissionWithKey_forClient("ClientParked", id);
                row << new QStandardItem(picture(participantMicrophonePicture(muted), "ico"), QString())
                    << new QStandardItem(picture(participantTelephonePicture(parked), "ico"), QString());
            } else {
                row << new QStandardItem << new QStandardItem;
            }
            auto* options = new QStandardItem;
            options->setData(1, Qt::DisplayRole);
            options->setData(localMaster || client->isLocalClient(), Qt::UserRole);
            row << options;
            if (group < 2 || passive)
                models[group]->appendRow(row);
            else
                qDeleteAll(row);
            if (!client->isPassive() && !client->isViewerOnly()) {
                presenter->addItem(QString::fromStdString(client->name()), id);
                if (presents) {
                    presenterId = id;
                    presenterControllable = client->canBeControlled();
                }
            }
        }
        presenter->setCurrentIndex(std::max(0, presenter->findData(presenterId)));
        controller->clear();
        controller->addItem(none, 0);
        int32_t controllerId = -1;
        if (presenterId != 0)
            for (const std::shared_ptr<FOCClient>& client : clients)
                if (client && !client->isPassive() && !sharing.isSharing(client->clientId())) {
                    controller->addItem(QString::fromStdString(client->name()), client->clientId());
                    if (sharing.isRemoteControlling(client->clientId()))
                        controllerId = client->clientId();
                }
        controller->setEnabled(presenterControllable && presenterId > 0);
        controller->setCurrentIndex(std::max(0, controller->findData(controllerId)));
        for (int g = 0; g < 3; ++g)
            tables[g]->setFixedSize(Width, tableHeight(models[g]->rowCount()));
    }

    int rows() const { return models[0]->rowCount() + models[1]->rowCount() + models[2]->rowCount(); }
    int presenterItems() const { return presenter->count(); }

private:
    static constexpr int Columns = 6;

    static QIcon picture(const char* name, const char* type)
    {
        return QIcon(FFDrawnImages::imageNamed(QString::fromLatin1(name), QString::fromLatin1(type)));
    }

    QWidget window;
    QComboBox* presenter = nullptr;
    QComboBox* controller = nullptr;
    QStandardItemModel* models[3] = {};
    QTableView* tables[3] = {};
};

void BM_UserLists_Qt(benchmark::State& state)
{
    const int n = int(state.range(0));
    Meeting* meeting = meetingOf(state, n);
    if (!meeting)
        return;
    QtPane pane;
    pane.rebuild(*meeting->session, *meeting->sharing);
    QApplication::processEvents();
    for (auto _ : state) {
        pane.rebuild(*meeting->session, *meeting->sharing);
        QApplication::processEvents();
    }
    if (pane.rows() != n || pane.presenterItems() < 2)
        state.SkipWithError("the tables do not hold the session's participants");
    state.SetItemsProcessed(state.iterations() * n);
}

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nParticipant lists' rebuild relative to QStandardItemModel and QComboBox "
                "(our time / its time; target <= 2)\n");
    for (int n : Sizes)
        if (const auto r = times.ratio(FBench::runName("BM_UserLists_Ours", n), FBench::runName("BM_UserLists_Qt", n)))
            std::printf("  %3d participants  %6.2f\n", n, *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Debug lines off, and none to the system log.
    CNSInitLog(0x1, -1, "bench", nullptr);
    QApplication app(argc, argv);
    const int rc = FBench::runBenchmarks(argc, argv, printRatios, [] {
        // Smaller meetings first: the one meeting only grows.
        for (int n : Sizes) {
            benchmark::RegisterBenchmark("BM_UserLists_Ours", BM_UserLists_Ours)->Arg(n)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_UserLists_Qt", BM_UserLists_Qt)->Arg(n)->Unit(benchmark::kMicrosecond);
        }
    });
    g_meeting.reset();
    return rc;
}
