#pragma once

// Shared pieces of the data-channel suites: a service that journals what the
// session tells it and can read its channel, a session joined with a chosen
// send-buffer grant, and the SessionSendData messages it sent.

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "FComSessionService.h"
#include "LineLog.h"
#include "session_participant_support.h"

namespace FSpace::Testing {

using Journal = LineLog;

inline FGUID serviceGuid(unsigned int n)
{
    return FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// Journals "<name> <what>" for state changes, data notifications, jobs and
// ready-to-send passes; startup answers what startupResult says.
class ChannelService : public FComSessionService {
public:
    ChannelService(std::string name, unsigned int guid, int channel, unsigned int priority, Journal& journal)
        : FComSessionService(serviceGuid(guid), channel, priority), m_name(std::move(name)), m_journal(journal)
    {
    }

    void onSessionDataNotification(const int& clientId, int channel, long length) override
    {
        note("notify " + std::to_string(clientId) + " " + std::to_string(channel) + " " + std::to_string(length));
        FComSessionService::onSessionDataNotification(clientId, channel, length);
    }
    void onChannelDataNotification(int clientId, long length) override
    {
        note("data " + std::to_string(clientId) + " " + std::to_string(length));
        if (onData) {
            onData(clientId, length);
        }
    }
    void onSessionJobCompleted(const int& jobId) override { note("job " + std::to_string(jobId)); }
    void onReadyToSend(unsigned int priority) override
    {
        note("rts " + std::to_string(priority));
        FComSessionService::onReadyToSend(priority);
    }
    void onReadyToSend() override
    {
        note("ready");
        if (onReady) {
            onReady();
        }
    }
    void onTunnelReadyToSend(unsigned int priority) override
    {
        note("tunnel " + std::to_string(priority));
        FComSessionService::onTunnelReadyToSend(priority);
    }
    void onReallyReadyToSend() override { note("really"); }
    void onServiceStateChange(StateType state) override { note("service " + std::to_string(state)); }
    bool onServiceStartup() override
    {
        note("startup");
        return startupResult.load();
    }
    bool onServiceShutdown() override
    {
        note("shutdown");
        return true;
    }

    std::atomic<bool> startupResult{true};
    std::function<void(int, long)> onData;
    std::function<void()> onReady;

private:
    void note(const std::string& what) { m_journal.add(m_name + " " + what); }

    std::string m_name;
    Journal& m_journal;
};

inline std::string joinReplyXml(int clientId, int maxSendBuffer)
{
    return "<SessionConnectReply><base><bSuccess>true</bSuccess></base><iSessionKey>22</iSessionKey><iClientId>" +
           std::to_string(clientId) + "</iClientId><iMaxSendBuffer>" + std::to_string(maxSendBuffer) +
           "</iMaxSendBuffer><strCreatorCaps>kmo.session.requestserverrecording=true;</strCreatorCaps>"
           "</SessionConnectReply>";
}

inline std::string creditXml(bool success, const std::string& myBufSize)
{
    return std::string("<SessionSendDataReply><base><bSuccess>") + (success ? "true" : "false") +
           "</bSuccess></base><iMyBufSize>" + myBufSize + "</iMyBufSize></SessionSendDataReply>";
}

// Joined as client 1 of session 11 with this grant, then in state 40; the
// creator asks for server recording, so channel data go unencrypted. The
// ready-to-send thread waits a long period unless told another, so only the
// test's calls notify.
inline ScriptedSession joinedSession(int maxSendBuffer, unsigned int readyToSendMs = 600000)
{
    FComSessionTiming timing = shortTiming(600000);
    timing.readyToSendMs = readyToSendMs;
    ScriptedSession s = makeScriptedSession(timing);
    s.session->updateState(FComSession::StateOffline);
    s.session->updateState(FComSession::StateJoining);
    s.session->setIdentity(11, 0, 0);
    receive(s, joinReplyXml(1, maxSendBuffer));
    s.session->updateState(FComSession::StateOnline);
    s.packager->clearSent();
    s.session->clearRecords();
    return s;
}

struct SentData {
    int target = 0;
    int channel = 0;
    int declared = 0;
    std::string content;
};

inline int xmlInt(const std::string& xml, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(xml, match, std::regex("<" + name + ">(-?[0-9]+)</" + name + ">"))) {
        return std::stoi(match[1].str());
    }
    return -999;
}

inline std::vector<SentData> sentData(const FComScriptedPackager& packager)
{
    std::vector<SentData> out;
    for (const auto& frame : packager.sentFrames()) {
        std::string header, content;
        if (decodeFrame(frame.bytes, header, content) && header.find("<SessionSendData>") != std::string::npos) {
            out.push_back({xmlInt(header, "iTargetClientId"), xmlInt(header, "iChannelId"),
                           xmlInt(header, "iDataLen"), content});
        }
    }
    return out;
}

// The records of this root the session sent, header and content.
struct SentRecord {
    std::string header;
    std::string content;
};

inline std::vector<SentRecord> sentRecords(const FComScriptedPackager& packager, const std::string& name)
{
    std::vector<SentRecord> out;
    for (const auto& frame : packager.sentFrames()) {
        SentRecord one;
        if (decodeFrame(frame.bytes, one.header, one.content) && one.header.find("<" + name + ">") != std::string::npos) {
            out.push_back(one);
        }
    }
    return out;
}

// The text of the last element of that name (a record's own member comes
// after the one of its base).
inline std::string xmlText(const std::string& xml, const std::string& name)
{
    const std::regex element("<" + name + ">([^<]*)</" + name + ">");
    std::string text = "<none>";
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element); it != std::sregex_iterator(); ++it) {
        text = (*it)[1].str();
    }
    return text;
}

// The reply to a slot update.
inline std::string slotReplyXml(bool success, int received, int error = 0)
{
    return std::string("<SessionUpdateSlotReply><base><bSuccess>") + (success ? "true" : "false") +
           "</bSuccess><iErrorCode>" + std::to_string(error) + "</iErrorCode></base><iSlotRecvSize>" +
           std::to_string(received) + "</iSlotRecvSize></SessionUpdateSlotReply>";
}

}  // namespace FSpace::Testing
