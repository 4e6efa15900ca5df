#pragma once

// The service listening on its real pipe under a temporary root, with the
// console user, the accounts' login sessions and the administrator's
// "Pauseable" scripted; the peers are PipePeer connections of this process
// (root) or of forked children under another uid.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FSysInfoSession.h"
#include "PipePeer.h"
#include "service_support.h"

namespace ServiceTest {

using FSpace::Testing::PipePeer;

// The scripted answers; a console of nullopt asks the system.
class PipeTestPlatform : public ServiceTestPlatform {
public:
    FRef<FSysInfoSession> consoleLoginSession() override
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        if (m_system) {
            return KmoServicePlatform::consoleLoginSession();
        }
        if (!m_console) {
            return FRef<FSysInfoSession>();
        }
        FRef<FSysInfoSession> session(new FSysInfoSession(widenBytes(m_console->second).c_str(), L"", L"", 0, true));
        session->addProperty(L"WTSUserName", widenBytes(m_console->first).c_str());
        return session;
    }
    std::vector<FGStr<wchar_t>> loginSessionIds(const char* user) override
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        if (m_system) {
            return KmoServicePlatform::loginSessionIds(user);
        }
        std::vector<FGStr<wchar_t>> ids;
        const auto found = m_sessions.find(user != nullptr ? user : "");
        if (found != m_sessions.end()) {
            for (const std::string& id : found->second) {
                ids.push_back(widenBytes(id));
            }
        }
        return ids;
    }
    bool pauseAllowed() override
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        return m_pauseAllowed;
    }

    // The console user and the id of the session (empty reference when
    // user is empty).
    void console(const std::string& user, const std::string& id)
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        m_console = user.empty() ? std::nullopt : std::optional<std::pair<std::string, std::string>>({user, id});
    }
    void sessions(const std::string& user, std::vector<std::string> ids)
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        m_sessions[user] = std::move(ids);
    }
    void pauseAllowed(bool allowed)
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        m_pauseAllowed = allowed;
    }
    // The Linux lookups (logind, the login records) instead of the script.
    void useSystem()
    {
        std::lock_guard<std::mutex> guard(m_scriptLock);
        m_system = true;
    }

private:
    std::mutex m_scriptLock;
    bool m_system = false;
    std::optional<std::pair<std::string, std::string>> m_console;
    std::map<std::string, std::vector<std::string>> m_sessions;
    bool m_pauseAllowed = false;
};

// The scripted service with the real pipe.
class PipeService : public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // No handler runs while the scripted parts go.
    ~PipeService() override { KmoHostService::stopMessenger(); }
    bool startMessenger() override { return KmoHostService::startMessenger(); }
    void stopMessenger() override { KmoHostService::stopMessenger(); }
    using KmoHostService::setStatusFacts;
};

inline std::string accountOf(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// The stranger of the peer checks: nobody, when the tests run as root.
constexpr uid_t StrangerUid = 65534;

struct PipeFixture : ::testing::Test {
    void SetUp() override
    {
        // A stranger's child must reach the socket below the root.
        ::chmod(root.path().c_str(), 0755);
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n" +
                                                                 extraSettings())));
        // Every wait of the loop and the pause blocks until its event is set.
        platform.testClock().blockAfterTimeouts(0);
        service = std::make_unique<PipeService>(host, platform);
        service->createTransferLogBook();
        ASSERT_TRUE(service->startMessenger());
        rootName = accountOf(::geteuid());
        strangerName = accountOf(StrangerUid);
    }
    void TearDown() override
    {
        service.reset();
        FTransferLog::useLogBook(FRef<FLogBook>());
    }
    virtual std::string extraSettings() const { return std::string(); }

    std::string log() const
    {
        const auto files = logFiles(root, "KmoRSTransferLog_");
        return files.empty() ? std::string() : files.back();
    }
    size_t lines(const std::vector<std::string>& items) const { return countLines(log(), items); }
    size_t linesStarting(const std::vector<std::string>& head) const
    {
        size_t count = 0;
        for (const auto& line : logLines(log())) {
            count += line.size() >= head.size() && std::equal(head.begin(), head.end(), line.begin()) ? 1 : 0;
        }
        return count;
    }
    // Connects a peer of this process.
    std::unique_ptr<PipePeer> peer()
    {
        auto made = std::make_unique<PipePeer>();
        EXPECT_TRUE(made->connect());
        return made;
    }
    // The reply to a GetStatus sent after bytes on the same connection: what
    // came before it was handled first.
    static std::string statusAfter(PipePeer& peer, const std::string& bytes, const std::string& mark = "end")
    {
        peer.write(bytes + "<GetStatus RequestData=\"" + mark + "\"/>");
        const size_t before = PipePeer::replyCount(peer.received());
        return peer.readReplies(before + 1);
    }
    bool strangerRuns() const { return ::geteuid() == 0 && !strangerName.empty(); }

    ServiceRoot root;
    PipeTestPlatform platform;
    ServiceTestContainer host{root};
    std::unique_ptr<PipeService> service;
    std::string rootName;
    std::string strangerName;
};

inline std::string registerAgent(const std::string& session, const std::string& user, const std::string& pid,
                                 const std::string& request = "1")
{
    std::string text = "<RegisterAgent";
    if (!request.empty()) {
        text += " RequestData=\"" + request + "\"";
    }
    if (!session.empty()) {
        text += " SessionID=\"" + session + "\"";
    }
    return text + " UserID=\"" + user + "\" ProcessID=\"" + pid + "\"/>";
}

inline std::string ownPid()
{
    return std::to_string(::getpid());
}

}  // namespace ServiceTest
