/*
 * Turns session events into text lines that a test can wait for and compare. The log subscribes
 * one handler per event when it is built and unsubscribes them all when it is destroyed, so the
 * session has to outlive it. Each handler formats its argument and passes the line to one append
 * step, which takes the lock, stores the line and wakes waiting tests. Handlers that also keep
 * data from the argument store it before the line, so a test that has seen the line finds the data
 * there.
 */
#pragma once

// Records what the session reports about reservations, settings-free
// replies, short messages and look-ups, host administration, agent users
// and the user manager: one line per event with its argument, in order,
// and the arguments themselves where a test needs more than a line.

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "FComSession.h"

namespace FSpace::Testing {

// Keeps the low byte of each wide character, so plain ASCII survives while 0x0141 turns into 0x41,
// the letter A. A null pointer gives an empty string.
inline std::string narrowText(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text & 0xFF));
    }
    return out;
}

// A text whose str() is null goes through the pointer overload and comes out empty, just like a
// text of length zero.
inline std::string narrowText(const FGStr<wchar_t>& text)
{
    return narrowText(text.str());
}

class CoreEventLog {
public:
    using S = FComSession;

    // All members exist before the constructor's body runs, so a handler may fire as soon as it is
    // subscribed.
    explicit CoreEventLog(S& session) : m_session(session) { subscribe(true); }
    ~CoreEventLog() { subscribe(false); }
    // The subscribed delegates point at this very object. A copy would never have been subscribed,
    // yet its destructor would try to unsubscribe.
    CoreEventLog(const CoreEventLog&) = delete;
    CoreEventLog& operator=(const CoreEventLog&) = delete;

    // Returns a copy made under the lock, so a test can walk through it while further events
    // arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // Afterwards waitForLines counts from zero again, because it looks at the current size of the
    // list and not at a running total.
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
        reservations.clear();
        logins.clear();
        agentUsers.clear();
    }
    // The count is the total number of lines held, not the number of new ones. Lines that came
    // earlier satisfy the wait at once, and a timeout returns false.
    bool waitForLines(size_t count, int timeoutMs = 20000) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_lines.size() >= count; });
    }

    // Guarded by the lines' lock; read them once the lines are there.
    std::vector<S::ReservationType> reservations;
    // Filled by UserLoginReply alone. The replies handled by Outcome_ have the same argument type
    // but leave only a line.
    std::vector<S::UserLoginReplyArg> logins;
    std::vector<FList<S::ShortUserInfo>> agentUsers;
    std::vector<bool> pinBuffers;  // whether each GrantAccessPending text had a buffer

private:
    // The mutex is not recursive, so a handler must have released it before calling this.
    // Notifying after the inner block lets a woken test take the lock straight away.
    void add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        }
        m_changed.notify_all();
    }
    static std::string b(bool value) { return value ? "1" : "0"; }
    static std::string n(int value) { return std::to_string(value); }

    void Reservation_(S*, S::ReservationReceivedArg& arg)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Stored before the line is added, since a test waits for the line and then reads this
            // list.
            reservations.push_back(arg);
        }
        add("ReservationReceived " + narrowText(arg.strName));
    }
    void JoinInfo_(S*, S::JoinInfoReceivedArg& arg)
    {
        add("JoinInfoReceived " + b(arg.bDoesNotExist) + " " + n(arg.iSessionId) + " " +
            std::string(arg.dtExpected.toCString().c_str()));
    }
    void AgentUsers_(S*, S::MyAgentUsersReceivedArg& arg)
    {
        std::string line = "MyAgentUsersReceived";
        // Each user adds " username/realname", so two users give "MyAgentUsersReceived ann/Ann
        // bob/Bob" and an empty list gives the event name alone.
        for (long i = 0; i < arg.lstUsers.getCount(); ++i) {
            line += " " + narrowText(arg.lstUsers[i].strUsername) + "/" + narrowText(arg.lstUsers[i].strRealname);
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            agentUsers.push_back(arg.lstUsers);
        }
        add(line);
    }
    void ReceiveFinished_(S*, S::ServiceReceiveFinishedArg& arg)
    {
        add("ServiceReceiveFinished " + b(arg.bSuccess) + " " + n(arg.iErrorCode) + " " + narrowText(arg.strParam));
    }
    void Count_(S*, S::ServiceCountReceivedArg& arg)
    {
        add("ServiceCountReceived " + b(arg.bSuccess) + " " + n(arg.iErrorCode) + " " + narrowText(arg.strParam) +
            " " + n(arg.iNumTotal) + " " + n(arg.iNumOnline) + " " + n(arg.iNumInUse));
    }
    void Failed_(S*, S::ServiceOperationFailedArg& arg)
    {
        add("ServiceOperationFailed " + n(arg.iErrorCode) + " " + narrowText(arg.strText));
    }
    void Service_(S*, Structs::ServiceAdminService& arg)
    {
        add("ServiceAdminServiceReceived " + narrowText(arg.strName.Value()));
    }
    void Folder_(S*, Structs::ServiceAdminFolder& arg)
    {
        add("ServiceAdminFolderReceived " + narrowText(arg.strName.Value()));
    }
    void FolderReply_(S*, S::FolderCreateOrSaveReplyArg& arg)
    {
        add("FolderCreateOrSaveReply " + b(arg.bSuccess) + " " + b(arg.bCreated));
    }
    void Wol_(S*, S::ServicePerformWOLReplyReceivedArg& arg)
    {
        add("ServicePerformWOLReplyReceived " + b(arg.bSuccess) + " " + n(arg.iErrorCode));
    }
    void Message_(S*, S::SessionMessageReceivedArg& arg)
    {
        add("SessionMessageReceived " + n(arg.iMsgCode) + " " + narrowText(arg.strMsgText));
    }
    void Guid_(S*, S::SessionIdForGUIDReceivedArg& arg)
    {
        add("SessionIdForGUIDReceived " + b(arg.bTimedOut) + " " + n(arg.iSessionId));
    }
    void Grant_(S*, S::GrantAccessPendingArg& arg)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The line prints a null and an empty PIN text alike, so the difference has to be kept
            // here.
            pinBuffers.push_back(arg.strAuthorizationPIN.str() != nullptr);
        }
        add("GrantAccessPending " + b(arg.bNotAuthorized) + " " + narrowText(arg.strAuthorizationPIN));
    }
    void ServiceConnect_(S*, S::ServiceConnectReplyReceivedArg& arg)
    {
        add("ServiceConnectReplyReceived " + b(arg.bSuccess) + " " + n(arg.iErrorCode));
    }
    void Login_(S*, S::UserLoginReplyArg& arg)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            logins.push_back(arg);
        }
        add("UserLoginReply " + b(arg.bSuccess) + " " + n(arg.iErrorCode));
    }
    // The ten replies that carry only the outcome; the line shows the rest stays default.
    template <int Which>
    void Outcome_(S*, S::UserLoginReplyArg& arg)
    {
        // The position in this table is the template argument used in subscribe, so both must be
        // changed together.
        static const char* const names[] = {"ChangePasswordReply", "GetUsersReply",    "SaveUserReply",
                                            "SaveUserBulkReply",   "DeleteUserReply",  "SaveGroupReply",
                                            "DeleteGroupReply",    "SaveRoleReply",    "DeleteRoleReply",
                                            "SaveUMSettingsReply"};
        // True when the fields beyond success and error code hold their empty values. Otherwise
        // the line gets a suffix, and a comparison with the plain line fails.
        const bool rest = arg.iSubError == 0 && arg.strDisplayname.isEmpty() && arg.context == 0 &&
                          arg.guidUser.isCleared() && !arg.bRestrictedAccess;
        add(std::string(names[Which]) + " " + b(arg.bSuccess) + " " + n(arg.iErrorCode) +
            (rest ? "" : " (more than the outcome)"));
    }

    // The argument type is deduced from the event and from the handler, so a handler that does not
    // fit its event fails to compile.
    template <class A>
    void bind(bool on, FEvent<S, A>& event, void (CoreEventLog::*handler)(S*, A&))
    {
        // Removal passes a newly built delegate with the same object and handler, not the pointer
        // once added, because no pointers are kept here.
        auto* delegate = new FEventDelegate<CoreEventLog, S, A>(this, handler);
        if (on) {
            event.add(delegate);
        } else {
            event.remove(delegate);
        }
    }

    // One list serves both directions, so an event added here is also removed on destruction.
    void subscribe(bool on)
    {
        bind(on, m_session.ReservationReceived, &CoreEventLog::Reservation_);
        bind(on, m_session.JoinInfoReceived, &CoreEventLog::JoinInfo_);
        bind(on, m_session.MyAgentUsersReceived, &CoreEventLog::AgentUsers_);
        bind(on, m_session.ServiceReceiveFinished, &CoreEventLog::ReceiveFinished_);
        bind(on, m_session.ServiceCountReceived, &CoreEventLog::Count_);
        bind(on, m_session.ServiceOperationFailed, &CoreEventLog::Failed_);
        bind(on, m_session.ServiceAdminServiceReceived, &CoreEventLog::Service_);
        bind(on, m_session.ServiceAdminFolderReceived, &CoreEventLog::Folder_);
        bind(on, m_session.FolderCreateOrSaveReply, &CoreEventLog::FolderReply_);
        bind(on, m_session.ServicePerformWOLReplyReceived, &CoreEventLog::Wol_);
        bind(on, m_session.SessionMessageReceived, &CoreEventLog::Message_);
        bind(on, m_session.SessionIdForGUIDReceived, &CoreEventLog::Guid_);
        bind(on, m_session.GrantAccessPending, &CoreEventLog::Grant_);
        bind(on, m_session.ServiceConnectReplyReceived, &CoreEventLog::ServiceConnect_);
        bind(on, m_session.UserLoginReply, &CoreEventLog::Login_);
        bind(on, m_session.ChangePasswordReply, &CoreEventLog::Outcome_<0>);
        bind(on, m_session.GetUsersReply, &CoreEventLog::Outcome_<1>);
        bind(on, m_session.SaveUserReply, &CoreEventLog::Outcome_<2>);
        bind(on, m_session.SaveUserBulkReply, &CoreEventLog::Outcome_<3>);
        bind(on, m_session.DeleteUserReply, &CoreEventLog::Outcome_<4>);
        bind(on, m_session.SaveGroupReply, &CoreEventLog::Outcome_<5>);
        bind(on, m_session.DeleteGroupReply, &CoreEventLog::Outcome_<6>);
        bind(on, m_session.SaveRoleReply, &CoreEventLog::Outcome_<7>);
        bind(on, m_session.DeleteRoleReply, &CoreEventLog::Outcome_<8>);
        bind(on, m_session.SaveUMSettingsReply, &CoreEventLog::Outcome_<9>);
    }

    S& m_session;
    // Mutable because the const methods lines() and waitForLines() have to lock it.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

}  // namespace FSpace::Testing
