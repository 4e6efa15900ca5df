// What the suites of a document joined to the loopback session server
// share: the room, the configuration pointing at it, the Qt main loop, and
// a document that joins a newly opened session by its command line.
#pragma once

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "bridge_loopback_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kmo_client_test {

class DocumentJoinTest : public ::testing::Test {
protected:
    // The suite's language file.
    explicit DocumentJoinTest(std::string languageFile = KMO_SOURCE_DIR "/bridge/session/resources/language.xml")
        : m_languageFile(std::move(languageFile))
    {
    }

    void SetUp() override
    {
        FSpace::FFLocalizedText::useLanguageFile(m_languageFile);
        // The process keeps the texts it read first: a suite with another
        // language file needs a program of its own.
        const std::optional<std::string> loaded = FSpace::FFLocalizedText::sharedLanguageFile();
        ASSERT_TRUE(!loaded || *loaded == m_languageFile) << "the texts come from " << *loaded;
        FSpace::Client::Testing::qtTestApp();
        loop = std::make_unique<FSpace::Client::PlatMainLoopQt::Installed>();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FSpace::FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(60)));
        // Whatever the sessions still posted runs before the loop goes.
        FSpace::Client::Testing::processPendingEvents();
        loop.reset();
    }

    FSpace::Client::ClientCommandLine joining(int sessionNumber, const char* name)
    {
        FSpace::Client::ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(sessionNumber);
        if (name)
            commandLine.sessionClientName = name;
        return commandLine;
    }
    // The document's automatic start with the room's settings; the session
    // it makes takes the process log, which comes back to the capture.
    void start(FSpace::Client::MyDocument& document)
    {
        document.useSettings(settings);
        document.checkForAutoStartAction();
        log.routeHere();
    }
    // A document joined to a newly opened session (number) as name, once it
    // logged its session window; its camera tab finds cameras in
    // cameraSource (null: this machine's).
    std::unique_ptr<FSpace::Client::MyDocument> joined(const char* name,
                                                       std::shared_ptr<FSpace::FxCameraSource> cameraSource = nullptr)
    {
        number = room.meetings.openSession(L"");
        EXPECT_GT(number, 0);
        auto document =
            std::make_unique<FSpace::Client::MyDocument>(joining(number, name), nullptr, std::move(cameraSource));
        start(*document);
        EXPECT_TRUE(FSpace::Client::Testing::processEventsUntil([&] { return log.contains(shownLine()); }))
            << log.text();
        return document;
    }
    std::string shownLine() const { return "Session window shown: " + std::to_string(number); }

    FSpace::Testing::LogCapture log;
    int number = 0;
    std::unique_ptr<FSpace::Client::PlatMainLoopQt::Installed> loop;
    FSpace::Testing::ExtendedRoom room{};
    FSpace::FRef<FSpace::FOCSettings> settings;

private:
    std::string m_languageFile;
};

}  // namespace kmo_client_test
