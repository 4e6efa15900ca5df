// What the tests and the program's watcher read of the meetings: their
// state, the records pushed and the log of member changes.
#include "LoopbackSessionMeetings.h"
#include "WaitOutsideLock.h"

#include <algorithm>
#include <chrono>

namespace FSpace::Server {

// --- inspection ------------------------------------------------------------------------

std::vector<std::string> LoopbackSessionMeetings::violations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_violations;
}

std::optional<LoopbackSessionMeetings::Session> LoopbackSessionMeetings::session(int id) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end()) {
        return std::nullopt;
    }
    // The session is copied while m_lock is held, so the caller can read it at leisure; later
    // changes to the meeting don't show in it.
    return found->second;
}

std::vector<int> LoopbackSessionMeetings::sessionIds() const
{
    FLockGuard<FMutex> guard(m_lock);
    std::vector<int> out;
    for (const auto& entry : m_sessions) {
        out.push_back(entry.first);
    }
    return out;
}

// Searches the members of the sessions for the link and stops at the first match. On false both
// output arguments keep what the caller had in them.
bool LoopbackSessionMeetings::membership(size_t link, int& sessionId, int& clientId) const
{
    FLockGuard<FMutex> guard(m_lock);
    for (const auto& [id, session] : m_sessions) {
        for (const Member& member : session.members) {
            if (member.link == link) {
                sessionId = id;
                clientId = member.clientId;
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> LoopbackSessionMeetings::pushed(size_t link) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_pushed.find(link);
    return found == m_pushed.end() ? std::vector<std::string>()
                                   : std::vector<std::string>(found->second.begin(), found->second.end());
}

void LoopbackSessionMeetings::clearPushed()
{
    FLockGuard<FMutex> guard(m_lock);
    m_pushed.clear();
}

LoopbackSessionMeetings::RelayStats LoopbackSessionMeetings::relayStats() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_stats;
}

bool LoopbackSessionMeetings::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    return waitOutsideLock(m_lock, m_changed, pred, timeoutMs, 20);
}

// --- member changes and pushed records -----------------------------------------------

uint64_t LoopbackSessionMeetings::membersVersion() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_membersVersion;
}

// Takes no lock itself, while memberChangesFrom reads the same fields under m_lock: the caller has
// to hold it.
void LoopbackSessionMeetings::noteMemberChange(bool joined, int sessionId, const Member& member)
{
    if (!m_keepMemberChanges) {
        return;
    }
    m_memberChanges.push_back(MemberChange{joined, sessionId, member.clientId, member.link, member.username});
    // A change's number is the base plus its index, so dropping the oldest must raise the base by
    // one. Without that, the numbers held by readers would shift.
    if (m_memberChanges.size() > MemberChangesKept) {
        m_memberChanges.pop_front();
        ++m_memberChangesBase;
    }
}

// The cursor is the number of the next change a reader wants. With base 5 and three changes kept,
// end is 8: cursor 6 yields the entries at index 1 and 2 and returns true, while cursor 2 yields
// all three and returns false, as 2 to 4 are gone. Either way the cursor becomes 8, and out is
// appended to, not cleared.
bool LoopbackSessionMeetings::memberChangesFrom(size_t& cursor, std::vector<MemberChange>& out) const
{
    FLockGuard<FMutex> guard(m_lock);
    const size_t end = m_memberChangesBase + m_memberChanges.size();
    const bool whole = m_keepMemberChanges && cursor >= m_memberChangesBase;
    for (size_t at = std::max(cursor, m_memberChangesBase); at < end; ++at) {
        out.push_back(m_memberChanges[at - m_memberChangesBase]);
    }
    cursor = end;
    return whole;
}

void LoopbackSessionMeetings::keepMemberChanges(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_keepMemberChanges = on;
    if (!on) {
        // The numbering goes on past the dropped changes instead of starting again at 0: a reader
        // that had not yet read them all finds its cursor below the base and gets false.
        m_memberChangesBase += m_memberChanges.size();
        m_memberChanges.clear();
    }
}

void LoopbackSessionMeetings::keepPushed(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_keepPushed = on;
    if (!on) {
        m_pushed.clear();
        m_last.clear();
    }
}

}  // namespace FSpace::Server
