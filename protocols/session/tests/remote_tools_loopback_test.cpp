// Remote tools between real clients through the loopback session server: a
// moderator over TCP and a participant over HTTP, each with two RemoteTools
// as the bridge makes them, the platform layer behind their handlers, a
// stand-in logind on a private system bus, and recording stand-ins for
// sudo and its kind first in PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "FComSessionPermissionKmo.h"
#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "HttpRelay.h"
#include "LogindStandIn.h"
#include "LoopbackSessionChannels.h"
#include "extended_session_support.h"
#include "remote_tools_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

// One participant's two RemoteTools: [0] the session's, with the restart
// handler, [1] the desktop-sharing control's, with the elevation handlers.
struct Side {
    // Not owned: it points into the room's members. It is null until the room adds the client,
    // which detach allows for.
    ExtendedMember* member = nullptr;
    int id = 0;
    std::unique_ptr<RemoteTools> tools[2];
    std::unique_ptr<ToolsRecorder> heard[2];
    std::unique_ptr<PlatformToolsHandlers> handlers[2];
    std::unique_ptr<CommandListener> commands;

    // Needs a member that has joined. Each pass gives one RemoteTools its session first, then a
    // recorder and the handlers, which both refer to it.
    void attach()
    {
        FReference<FComSession> session(member->session.get());
        for (int i = 0; i < 2; ++i) {
            tools[i] = std::make_unique<RemoteTools>();
            tools[i]->Session(session);
            heard[i] = std::make_unique<ToolsRecorder>(*tools[i]);
            handlers[i] = std::make_unique<PlatformToolsHandlers>(
                *tools[i], session, i == 0 ? PlatformToolsHandlers::Restart : PlatformToolsHandlers::Elevation);
        }
        FReference<FComSessionService> service = member->session->getService(FComSessionCommand::Guid);
        // The command service must be present in the session, since the cast result is used
        // without a check.
        commands = std::make_unique<CommandListener>(*dynamic_cast<FComSessionCommand*>(service.get()));
    }
    // Takes things down in the opposite order: handlers and recorder go before the RemoteTools
    // they refer to, and the session's services are detached once no listener is left.
    void detach()
    {
        commands.reset();
        for (int i = 0; i < 2; ++i) {
            handlers[i].reset();
            heard[i].reset();
            tools[i].reset();
        }
        if (member != nullptr) {
            member->session->detachAllServices();
        }
    }
};

// Recording stand-ins named after the programs that could use credentials.
class RecordingPath {
public:
    RecordingPath()
    {
        for (const char* name : {"sudo", "su", "pkexec", "doas", "login"}) {
            const std::string path = m_bin.file(name);
            // Each script appends its own path to one shared file, so a run of sudo leaves a line
            // ending in "/sudo", and an empty file text means that none of them ran.
            writeFile(path, "#!/bin/sh\necho \"$0\" >> " + m_bin.file("ran") + "\n");
            // Without the execute bit a PATH search would pass over the script and find the real
            // program.
            chmod(path.c_str(), 0755);
        }
        m_old = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The old path stays behind the new directory, so the scripts' shell and other programs
        // are still found.
        setenv("PATH", (m_bin.path() + ":" + m_old).c_str(), 1);
    }
    ~RecordingPath() { setenv("PATH", m_old.c_str(), 1); }
    std::string ran() const { return readFile(m_bin.file("ran")); }

private:
    TempDir m_bin{"kmo-path"};
    std::string m_old;
};

class ToolsRoom {
public:
    // logDir: where the moderator's file log book goes; none when empty.
    explicit ToolsRoom(bool encrypted, const std::string& logDir = std::string()) : channels(room.meetings.channels())
    {
        // The join script has to be in place before the first client joins.
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 65536;
        room.meetings.setJoinScript(script);
        EXPECT_TRUE(relay.start(false));
        EXPECT_TRUE(relay.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address() + "&poll_ms=100"));
        // The semi-encryption capability is what turns client-to-client encryption off; the check
        // on both sessions further down confirms that it took effect.
        const std::string caps = encrypted ? "" : "kmo.server.semiencryption=true;";

        moderator.member = &room.add(false);
        // The handshake answer is set before initConnection, because the handshake is part of
        // connecting.
        room.layers[moderator.member->link]->answerHandshake("12.0.1", caps);
        if (!logDir.empty()) {
            // The slash is added so that the text names a directory to put files in. This setting
            // is process-wide, and the test that passes a directory has to reset it.
            FSysInfoPaths::setUserLogDirW(wideOf(logDir + "/").c_str());
            FComSession::setLogBookType(FComSession::LogBookTypeFile);
            moderator.member->session->attachLogBook(moderator.member->session->createLogbook());
            // The log book type is process-wide too. It goes back to memory here, or the
            // participant's createLogbook below would make a file book as well.
            FComSession::setLogBookType(FComSession::LogBookTypeMemory);
        }
        // The canned login reply must be ready before the moderator connects, since the login
        // registered next is carried out before the session opens. Its role name, host, is what a
        // test reads back later.
        room.layers[moderator.member->link]->answer(
            "LoginUser", "<LoginUserReply><base><bSuccess>true</bSuccess></base><role><strRolename>host"
                         "</strRolename></role><strToken>Kalmo</strToken></LoginUserReply>");
        moderator.member->session->registerUserLoginInfo(FGStr<wchar_t>(L"admin"), FGStr<wchar_t>(L"login-pw"));
        moderator.member->session->ClientName(L"moderator");
        EXPECT_TRUE(moderator.member->session->initConnection());
        EXPECT_TRUE(moderator.member->session->waitForRecord("Joined", 60000));
        // The session number exists just once the moderator has joined; the participant needs it
        // to find the meeting.
        const int id = moderator.member->session->SessionId().iSessionId;

        FSessionSettings settings = room.settings();
        settings.iDisabledProtocols = 6;
        participant.member =
            &room.add(true, settings, L"10000-99999:127.0.0.1:" + std::to_wstring(relay.port()) + L"\r\n");
        room.layers[participant.member->link]->answerHandshake("12.0.1", caps);
        // Kept as a member so that a test can hold on to the book and read it after the sessions
        // are gone.
        memoryBook = participant.member->session->createLogbook();
        participant.member->session->attachLogBook(memoryBook);
        participant.member->session->ID(id);
        participant.member->session->ClientName(L"participant");
        // The password is taken from the server's record of the session, as the moderator opened
        // it without one being chosen here.
        participant.member->session->ClientPassword(room.meetings.session(id)->password.c_str());
        EXPECT_TRUE(participant.member->session->initConnection());
        EXPECT_TRUE(participant.member->session->waitForRecord("Joined", 60000));
        // Both numbers are needed before the loop, where each side waits for the other's.
        moderator.id = moderator.member->session->ClientId();
        participant.id = participant.member->session->ClientId();
        for (Side* side : {&moderator, &participant}) {
            EXPECT_EQ(side->member->session->UseClient2ClientEncryption(), encrypted);
            Side* other = side == &moderator ? &participant : &moderator;
            // Once each side knows the other, a test can address a request to it straight away.
            EXPECT_TRUE(side->member->session->waitFor(
                [&] { return bool(side->member->session->getClient(other->id)); }, 60000));
            side->attach();
        }
    }
    ~ToolsRoom()
    {
        // Checked before anything is taken down. Both sides then detach while the room still
        // lives, and the layers let go of the channels last.
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        moderator.detach();
        participant.detach();
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
    }

    // Every header and content the server received from the clients.
    std::string serverRecords() const
    {
        // Joins everything without separators, which suits searching for a text but not parsing.
        std::string out;
        for (const auto& layer : room.layers) {
            for (const auto& message : layer->messages()) {
                out += message.header;
                out += message.content;
            }
        }
        return out;
    }

    // Declared first, since the channels are a reference into its meetings and both sides point to
    // its members; it therefore outlives them.
    ExtendedRoom room{};
    LoopbackSessionChannels& channels;
    HttpRelay relay;
    Side moderator;
    Side participant;
    FRef<FLogBook> memoryBook;
};

std::vector<std::string> repeated(const std::string& line, size_t n) { return std::vector<std::string>(n, line); }

}  // namespace

TEST(RemoteToolsLoopback, RestartsAskTheUserThenLogind)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    const char* oldBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may make the pointer from getenv useless.
    const std::string saved = oldBus ? oldBus : "";
    // Set before the room is built, so that the restart handlers find the private bus and not the
    // machine's own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // Lives outside the room's block because the hook captures it by reference.
    Heard<std::string> asked;
    {
        ToolsRoom r(true);
        Side& p = r.participant;
        Side& m = r.moderator;
        // The default hook refuses: logind hears nothing.
        Platform::setRebootConsentHook(nullptr);
        ASSERT_TRUE(m.tools[0]->rebootClient(p.id));
        ASSERT_TRUE(p.handlers[0]->outcomes.waitCount(1));
        // One outcome, not two: both RemoteTools hear the request, as the loop below shows, but
        // the restart handler sits on the first alone.
        EXPECT_EQ(p.handlers[0]->outcomes.items(), std::vector<std::string>{"refused " + std::to_string(m.id)});
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(p.heard[i]->events.waitCount(1));
            EXPECT_EQ(p.heard[i]->events.items(), std::vector<std::string>{"RebootRequest " + std::to_string(m.id)});
        }
        EXPECT_TRUE(logind.rebootCalls().empty());

        // With the user's consent: one interactive call.
        Platform::setRebootConsentHook([&](const Platform::RebootRequestInfo& info) {
            asked.add(std::to_string(info.senderClientId) + (info.senderIsMaster ? " master" : " not master"));
            return true;
        });
        ASSERT_TRUE(m.tools[0]->rebootClient(p.id));
        // Outcomes add up, so the earlier refusal is the first and this is the second.
        ASSERT_TRUE(p.handlers[0]->outcomes.waitCount(2));
        EXPECT_EQ(p.handlers[0]->outcomes.items().back(), "requested " + std::to_string(m.id));
        // One entry means one call to logind, and its value true means that the call was
        // interactive.
        EXPECT_EQ(logind.rebootCalls(), std::vector<bool>{true});

        // The participant asks the moderator: the hook hears it is no master.
        ASSERT_TRUE(p.tools[0]->rebootClient(m.id));
        ASSERT_TRUE(m.handlers[0]->outcomes.waitCount(1));
        EXPECT_EQ(asked.items(), (std::vector<std::string>{std::to_string(m.id) + " master",
                                                           std::to_string(p.id) + " not master"}));
        // The second entry comes from the moderator's side; both sides run in this process and so
        // share the bus and the hook.
        EXPECT_EQ(logind.rebootCalls(), (std::vector<bool>{true, true}));
        // The hook refers to a local variable and must not stay set after the test.
        Platform::setRebootConsentHook(nullptr);
    }
    if (oldBus != nullptr) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        // A variable that was not set before is removed, not left empty, as an empty address is
        // not the same as none.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// Follows how answers spread over the two RemoteTools on each side: elevation information reaches
// both of the asker's, while an auto-logon answer goes to the one that has a query open.
TEST(RemoteToolsLoopback, ElevationInformationAutoLogonAndTheModeratorsLogin)
{
    ToolsRoom r(true);
    Side& m = r.moderator;
    Side& p = r.participant;
    // The moderator logged in for the product before it opened.
    EXPECT_TRUE(m.member->session->isLoggedIn());
    Structs::Role role;
    ASSERT_TRUE(m.member->session->getLoginRole(role));
    EXPECT_EQ(narrowOf(role.strRolename.Value().c_str()), "host");
    // One login record so far, from the login made while connecting.
    EXPECT_EQ(m.member->session->countOf("Login 1 3"), 1u);

    // Both of the participant's RemoteTools answer, so each of the
    // moderator's hears two answers, always (77, true, false).
    ASSERT_TRUE(m.tools[1]->getElevationInformation(p.id));
    const std::string info = "ElevateInformationReceived " + std::to_string(p.id) + " 77 true false";
    for (int i = 0; i < 2; ++i) {
        // Two answers are sent and both of the moderator's RemoteTools hear both, so each recorder
        // ends with two equal lines.
        ASSERT_TRUE(m.heard[i]->events.waitCount(2));
        EXPECT_EQ(m.heard[i]->events.items(), repeated(info, 2));
    }

    // One query, two answers: the first is taken, the second finds nothing.
    const size_t before = m.commands->commands.items().size();
    ASSERT_TRUE(m.tools[0]->queryAutoLogon(p.id));
    // The command listener sees both answers, even the one that raises no event. Without this wait
    // the counts below could be read before the second answer had come.
    ASSERT_TRUE(m.commands->commands.waitCount(before + 2));
    EXPECT_EQ(m.heard[0]->events.items().back(), "CanAutologon " + std::to_string(p.id) + " false");
    // Two elevation events from before and one auto-logon answer make 3; a second accepted answer
    // would make it 4.
    EXPECT_EQ(m.heard[0]->events.items().size(), 3u);
    // This one asked nothing, so it stays at its two elevation events.
    EXPECT_EQ(m.heard[1]->events.items().size(), 2u);
}

// Shows that a login reply makes the policy evaluate again, by spoiling a value that evaluation
// computes and waiting for it to come back.
TEST(RemoteToolsLoopback, ALoginDuringTheMeetingReachesThePolicy)
{
    ToolsRoom r(true);
    ExtendedMember& m = *r.moderator.member;
    FRef<FComSessionPermissionManager> manager = m.session->PermissionManager();
    // The manager reference is held for the whole test, which keeps this plain pointer good.
    auto* policy = dynamic_cast<FComSessionPermissionManagerKmo*>(manager.get());
    ASSERT_NE(policy, nullptr);
    // Only a run of the policy's evaluation puts the flag back to what the
    // settings say; the login reply is what must start one.
    const FComSessionPermissionManagerKmo::Bindable flag = policy->bindableAlwaysConfirm();
    const bool computed = flag->Value();
    // Turned to the opposite of what was computed, so a return to the old value cannot be mistaken
    // for no change.
    flag->setValue(!computed);
    ASSERT_TRUE(m.session->loginUser(FGStr<wchar_t>(L"admin"), FGStr<wchar_t>(L"login-pw"), FGStr<wchar_t>(),
                                     FGStr<wchar_t>(), FComLoginManager::Kalmo));
    // The login while connecting was the first record, so this one makes two.
    EXPECT_TRUE(m.session->waitFor([&] { return m.session->countOf("Login 1 3") == 2; }));
    // Nothing in the test writes the flag again, so its return must come from the policy. It can
    // follow the reply with a delay, hence the wait.
    EXPECT_TRUE(m.session->waitFor([&] { return flag->Value() == computed; }));
    EXPECT_TRUE(m.session->isLoggedIn());
}

// Sends a password with a distinctive text and then searches for that text wherever it could have
// been written: the moderator's log files, the participant's memory book and the records the
// server received. It also checks that no login was made with it and that no credential program
// ran.
TEST(RemoteToolsLoopback, CredentialsAreRefusedUnusedAndLeaveNoTrace)
{
    const std::string marker = "Elevate-Marker-4417";
    const std::wstring wideMarker(marker.begin(), marker.end());
    TempDir logs("kmo-logs");
    RecordingPath path;
    // This and the server's records are declared outside the block, because they are examined
    // after the room has closed.
    FRef<FLogBook> memoryBook;
    std::string serverRecords;
    {
        ToolsRoom r(true, logs.path());
        Side& m = r.moderator;
        Side& p = r.participant;
        ASSERT_TRUE(m.tools[1]->performElevation(p.id, L"user", wideMarker.c_str()));
        // Each of the participant's RemoteTools answers with a failure.
        const std::string failed = "ElevateFailed 3 -1";
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(m.heard[i]->events.waitCount(2));
            // Two failures on each recorder: one from either of the participant's RemoteTools,
            // heard by both of the moderator's.
            EXPECT_EQ(m.heard[i]->events.items(), repeated(failed, 2));
        }
        memoryBook = r.memoryBook;
        for (Side* side : {&m, &p}) {
            // The moderator's single login is its own from connecting; the participant has none,
            // so the credentials sent were not used for a login.
            EXPECT_EQ(side->member->session->countOf("Login 1 3"), side == &m ? 1u : 0u);
        }
        // Taken while the room still exists, as the layers that hold the messages go with it.
        serverRecords = r.serverRecords();
    }
    // Both settings are process-wide and would otherwise carry over into later tests, the second
    // one naming a directory that is removed at the end of this one.
    FTransferLog::useLogBook(FRef<FLogBook>());
    FSysInfoPaths::setUserLogDirW(nullptr);
    EXPECT_EQ(path.ran(), "");
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
        std::ifstream in(entry.path());
        files += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Proves that the log was written and read; without it, a missing marker could just mean that
    // there were no files.
    EXPECT_NE(files.find("SessionOpen"), std::string::npos);
    FGStr<wchar_t> transfer;
    ASSERT_TRUE(memoryBook->getSessionTransferLog(transfer));
    EXPECT_EQ(files.find(marker), std::string::npos);
    EXPECT_EQ(narrowOf(transfer.c_str()).find(marker), std::string::npos);
    EXPECT_EQ(serverRecords.find(marker), std::string::npos);
}

// Runs the same request on a session without client-to-client encryption, where it must be refused
// on the sender's side, before anything reaches the server.
TEST(RemoteToolsLoopback, WithoutClientToClientEncryptionNoCredentialsAreSent)
{
    ToolsRoom r(false);
    Side& m = r.moderator;
    Side& p = r.participant;
    EXPECT_FALSE(m.tools[1]->performElevation(p.id, L"user", L"pw"));
    // The other requests still go, and their answers come back.
    ASSERT_TRUE(m.tools[1]->getElevationInformation(p.id));
    // The answers show that the server has handled traffic sent after the refused call, so an
    // elevation record would have arrived by now if one had gone out.
    ASSERT_TRUE(m.heard[1]->events.waitCount(2));
    const std::string records = r.serverRecords();
    EXPECT_EQ(records.find("<Elevate>"), std::string::npos);
    // Looks for the password field as well as the record's name, in case the credentials travelled
    // inside some other record.
    EXPECT_EQ(records.find("wstrPass"), std::string::npos);
    // A record that did go out is found in the same text, which shows that the two searches above
    // looked at real traffic.
    EXPECT_NE(records.find("GetElevationInformation"), std::string::npos);
}
