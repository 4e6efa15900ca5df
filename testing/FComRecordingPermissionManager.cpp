/*
 * Keeps two records of what happens to a permission manager. Lifetime and binding lines go through
 * add into a log that a prototype and its clones own together, while hook lines and the last
 * arguments stay with the one object that received them. The binding overrides write their line
 * first and call the base class after the log's lock is released.
 */
#include "FComRecordingPermissionManager.h"

#include "FComSession.h"

namespace FSpace::Testing {

FComRecordingPermissionManager::FComRecordingPermissionManager() : m_log(std::make_shared<Log>()) {}

FComRecordingPermissionManager::FComRecordingPermissionManager(std::shared_ptr<Log> log, int number)
    : m_log(std::move(log)), m_number(number)
{
}

FComRecordingPermissionManager::~FComRecordingPermissionManager()
{
    // Shared ownership keeps the log alive, so another manager can still read this line once this
    // one is gone.
    add("end " + std::to_string(m_number));
}

void FComRecordingPermissionManager::add(const std::string& line) const
{
    std::lock_guard<std::mutex> guard(m_log->lock);
    m_log->lines.push_back(line);
}

FComSessionPermissionManager* FComRecordingPermissionManager::clone() const
{
    int number;
    {
        // Counting and logging under one lock keeps the clone lines in number order. The counter
        // is shared, so a clone of clone 1 takes the next free number.
        std::lock_guard<std::mutex> guard(m_log->lock);
        number = ++m_log->clones;
        m_log->lines.push_back("clone " + std::to_string(number));
    }
    // Passes on only the log and the number: the base part is default-constructed and the hook
    // list starts empty.
    return new FComRecordingPermissionManager(m_log, number);
}

void FComRecordingPermissionManager::setParentSession(FReference<FComSession> session)
{
    if (session) {
        add("bind " + std::to_string(m_number) + " " + std::to_string(session->SessionId().iSessionId));
    } else {
        // A null session is logged just like releaseParentSession.
        add("unbind " + std::to_string(m_number));
    }
    FComSessionPermissionManager::setParentSession(session);
}

void FComRecordingPermissionManager::releaseParentSession()
{
    add("unbind " + std::to_string(m_number));
    FComSessionPermissionManager::releaseParentSession();
}

std::vector<std::string> FComRecordingPermissionManager::lines() const
{
    std::lock_guard<std::mutex> guard(m_log->lock);
    return m_log->lines;
}

void FComRecordingPermissionManager::hook(const std::string& line)
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    m_hooks.push_back(line);
}

std::vector<std::string> FComRecordingPermissionManager::hooks() const
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    return m_hooks;
}

void FComRecordingPermissionManager::clearHooks()
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    m_hooks.clear();
}

FComSessionUserLoginReplyArg FComRecordingPermissionManager::lastLoginReply() const
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    return m_lastLogin;
}

FComSessionPermissionManager::SettingsArgs FComRecordingPermissionManager::lastSetting() const
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    return m_lastSetting;
}

void FComRecordingPermissionManager::onClientJoined(int client)
{
    hook("joined " + std::to_string(client));
}

void FComRecordingPermissionManager::onSettingChanged(SettingsArgs& args)
{
    std::string name;
    for (const wchar_t* c = args.strName.str(); c != nullptr && *c != 0; ++c) {
        name.push_back(static_cast<char>(*c));
    }
    {
        // hook takes this same non-recursive lock, so the record is stored in its own scope.
        // Storing it first means that whoever sees the line finds this record or a later one.
        std::lock_guard<std::mutex> guard(m_hookLock);
        m_lastSetting = args;
    }
    hook("setting " + name + " " + std::to_string(args.iClientId) + " " + std::to_string(args.iType));
}

void FComRecordingPermissionManager::onSessionChanged()
{
    hook("session changed");
}

void FComRecordingPermissionManager::onLoginReply(FComSessionUserLoginReplyArg& reply)
{
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        m_lastLogin = reply;
    }
    hook("login " + std::to_string(reply.iErrorCode));
}

}  // namespace FSpace::Testing
