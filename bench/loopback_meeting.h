// A conference moderator online on the loopback server with audio controls,
// whose participant list the server grows on request, for the benchmarks of
// the participants pane. The participants other than the moderator are
// "Client" records the server pushes to his link; one in ten is a
// moderator, the others alternate between the active and the passive group.
#pragma once

#include <QApplication>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FComSettingsFile.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "loopback_moderator.h"

namespace FSpace::Testing {

class LoopbackMeeting {
public:
    static constexpr int FirstPushedId = 1000;

    explicit LoopbackMeeting(std::shared_ptr<QuietSessionUI> ui = std::make_shared<QuietSessionUI>())
        : online(std::move(ui),
                 LoopbackModerator::Options{.sessionType = FComSettingsFile::SessionConference,
                                            .audioControls = true,
                                            .pump =
                                                [] {
                                                    QApplication::processEvents();
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                }}),
          session(online.session)
    {
        FOCDesktopSharingOptions sharingOptions;
        sharingOptions.hooks = FOCDesktopSharingHooks{};
        sharing = FOCDesktopSharing::objectWithSession_applicationFilter(session, nullptr, sharingOptions);
    }

    // The id of the i-th participant (the moderator is the 0th, not pushed).
    static int idOf(int i) { return FirstPushedId + i; }
    static bool isModerator(int i) { return i % 10 == 0; }

    // The server tells the moderator of participant i under that name.
    void pushClient(int i, const std::string& name)
    {
        online.meetings().pushHeader(0, "<ClientUpdateNotification><client><iClientId>" + std::to_string(idOf(i)) +
                                            "</iClientId><sUsername>" + name + "</sUsername><bIsMaster>" +
                                            (isModerator(i) ? "true" : "false") +
                                            "</bIsMaster><connType>1</connType><bAudioControls>false"
                                            "</bAudioControls></client></ClientUpdateNotification>");
    }

    // Grows the session to n participants, the moderator included; false
    // when it holds more already or they do not all arrive in their groups.
    bool growTo(int n)
    {
        const int have = static_cast<int>(session->getClients().size());
        if (have > n)
            return false;
        for (int i = have; i < n; ++i)
            pushClient(i, "Participant " + std::to_string(i));
        if (!online.waitUntil([&] { return static_cast<int>(session->getClients().size()) == n; }))
            return false;
        for (int i = have; i < n; ++i)
            if (!isModerator(i)) {
                if (i % 2 == 0 ? !session->makeClientActive(idOf(i)) : !session->makeClientPassive(idOf(i)))
                    return false;
            }
        return online.waitUntil([&] {
            for (int i = have; i < n; ++i) {
                const std::shared_ptr<FOCClient> client = session->getClient(idOf(i));
                if (!client)
                    return false;
                const bool wanted = isModerator(i) ? client->isMaster()
                                                   : (i % 2 == 0 ? client->isActive() : client->isPassive());
                if (!wanted)
                    return false;
            }
            return true;
        });
    }

    LoopbackModerator online;
    std::shared_ptr<FOCSession> session;
    std::shared_ptr<FOCDesktopSharing> sharing;
};

}  // namespace FSpace::Testing
