#pragma once

// The loopback server's services beside its sessions, one per server, shared
// by the session layers of its links: the settings store, the reservations
// store, short messages between sessions, the connect-GUID table, agent
// users and the user manager's log-in. It reads and writes the shared record
// declarations, nothing of the client's session.
//
// Threads: every member may be called from any thread; the layers call
// answer() on their reader threads. No lock is held while a layer pushes.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FThreadSafety.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace::Server {

class LoopbackSessionLayer;

class LoopbackSessionServices {
public:
    // How a setting reply names its key.
    enum class KeyForm {
        AsStored,    // the key as the store holds it
        OtherCase,   // every letter of it in the other case (Latin-1 letters too)
        PrefixOnly,  // the key without its last character
    };

    struct Reservation {
        Structs::Reservation record;
        int32_t sessionId = 0;  // above 0 once started
    };

    struct LoginAccount {
        std::wstring password;
        Structs::Role role;
        std::wstring displayName;
        FGUID guidUser;
        bool restricted = false;
        // 7 or 8: the password must change first. A login with the right
        // password and no new one is refused with this sub-error; one with a
        // new password sets it and clears this. 0: no change needed.
        int changeSubError = 0;
    };

    LoopbackSessionServices() = default;
    LoopbackSessionServices(const LoopbackSessionServices&) = delete;
    LoopbackSessionServices& operator=(const LoopbackSessionServices&) = delete;

    // A layer registers itself for its link; it then hands every record here.
    // A layer detaches as it ends: end the traffic between links first, since
    // a push to another link runs outside this object's lock.
    void attach(LoopbackSessionLayer* layer, size_t link);
    void detach(size_t link);
    // The link was let go for good (LoopbackSessionHost): nothing of it is
    // kept. Entries kept for links now, all of them together (a test's
    // measure of what the server holds).
    void forgetLink(size_t link);
    size_t linkEntries() const;
    // The replies to one received record, for the link that sent it; records
    // for other links are pushed through their layers.
    std::vector<std::string> answer(size_t link, const std::string& root, const std::string& header);

    // Pushes a record to a link as the server writes it.
    template <class Record>
    void push(size_t link, const Record& record)
    {
        pushHeader(link, headerOf(record));
    }
    template <class Record>
    static std::string headerOf(const Record& record)
    {
        FMStr<char> text;
        FEncXmlTools<char>::serializeStructure(record, text, true);
        return std::string(text.c_str(), static_cast<size_t>(text.length()));
    }
    void pushHeader(size_t link, const std::string& header);
    // A record's assignment takes the source's element name too: this keeps
    // the target's.
    template <class Record>
    static void assignKeepingName(Record& target, const Record& source)
    {
        const FGStr<char> name = target.Name();
        target = source;
        target.setName(name);
    }

    // Settings -----------------------------------------------------------------
    void storeSetting(const std::wstring& key, const std::wstring& value);
    std::map<std::wstring, std::wstring> settings() const;
    void setKeyForm(KeyForm form);
    // Reads go unanswered while off (the test pushes the replies itself).
    void setAnswerReads(bool on);
    // Reads of keys the store lacks fail with this code and text.
    void setMissingError(int code, const std::wstring& text);
    // Every SaveLogInformation: id and text.
    std::vector<std::pair<int, std::wstring>> logInformation() const;

    // Reservations -------------------------------------------------------------
    void addReservation(const Structs::Reservation& record, int32_t sessionId = 0);
    std::vector<Reservation> reservations() const;
    // Deleted entries go out too (with bDeleted set) when switched on.
    void setSendDeleted(bool on);
    // Every UseReservation: its guid.
    std::vector<FGUID> usedReservations() const;

    // Messages and look-ups ------------------------------------------------------
    // The link takes part in that session.
    void setMember(size_t link, int32_t sessionId);
    void mapConnectGuid(const FGUID& guid, int32_t sessionId);

    // Agent users and log-in ---------------------------------------------------------
    void addAgentUser(const FGUID& guid, const std::wstring& user, const std::wstring& name);
    // The iNumUsers the reply claims; -1 (the default) tells the truth.
    void setAnnouncedUsers(int count);
    void addAccount(const std::wstring& user, const LoginAccount& account);
    // A refused log-in carries these.
    void setLoginRefusal(int code, int subError);
    // What broke the rules in the log-ins received: an empty element, or a
    // token that names no context. Log-in texts are never written anywhere.
    std::vector<std::string> loginViolations() const;
    // Agent users of one account: a link logged in as owner gets these
    // instead of the shared list above.
    void addAgentUserOf(const FGUID& owner, const FGUID& guid, const std::wstring& user, const std::wstring& name);
    // The account a link logged in as; the zero GUID while none did.
    FGUID loggedInUser(size_t link) const;

private:
    // Under m_lock: whether the link may write a reservation of that owner
    // (with accounts: its own account's or one of its agent users').
    bool mayPlanFor(size_t link, const FGUID& owner) const REQUIRES(m_lock);
    std::vector<std::string> answerSettings(const std::string& root, const FEncXmlNode<char>& node);
    std::vector<std::string> answerReservations(size_t link, const std::string& root, const FEncXmlNode<char>& node);
    std::vector<std::string> answerOthers(size_t link, const std::string& root, const FEncXmlNode<char>& node);
    std::wstring replyKey(const std::wstring& stored) const REQUIRES(m_lock);
    void checkLogin(const std::string& header, const Structs::LoginUser& login);
    // The planned conferences a GetReservations asks for: ended ones only
    // with the past switch; for a logged-in link, other owners' ones only
    // with the other-users switch, and then only the named owner's when one
    // is named. Under m_lock.
    std::vector<std::string> listReservations(size_t link, const Structs::GetReservations& request) const
        REQUIRES(m_lock);
    // The agent users of the link's account, else the shared list. Under m_lock.
    const std::vector<Structs::ShortUserInfo>& agentUsersFor(size_t link) const REQUIRES(m_lock);

    mutable FMutex m_lock;
    std::map<size_t, LoopbackSessionLayer*> m_layers GUARDED_BY(m_lock);
    std::vector<std::pair<std::wstring, std::wstring>> m_settings GUARDED_BY(m_lock);  // in the order stored
    KeyForm m_keyForm GUARDED_BY(m_lock) = KeyForm::AsStored;
    bool m_answerReads GUARDED_BY(m_lock) = true;
    int m_missingCode GUARDED_BY(m_lock) = 404;
    std::wstring m_missingText GUARDED_BY(m_lock) = L"no such setting";
    std::vector<std::pair<int, std::wstring>> m_logInformation GUARDED_BY(m_lock);
    std::vector<Reservation> m_reservations GUARDED_BY(m_lock);
    bool m_sendDeleted GUARDED_BY(m_lock) = false;
    std::vector<FGUID> m_used GUARDED_BY(m_lock);
    std::map<size_t, int32_t> m_members GUARDED_BY(m_lock);
    std::vector<std::pair<FGUID, int32_t>> m_connectGuids GUARDED_BY(m_lock);
    std::vector<Structs::ShortUserInfo> m_agentUsers GUARDED_BY(m_lock);
    int m_announcedUsers GUARDED_BY(m_lock) = -1;
    std::map<std::wstring, LoginAccount> m_accounts GUARDED_BY(m_lock);
    int m_loginRefusalCode GUARDED_BY(m_lock) = 1;
    int m_loginRefusalSubError GUARDED_BY(m_lock) = 0;
    std::vector<std::string> m_loginViolations GUARDED_BY(m_lock);
    std::map<size_t, FGUID> m_loggedIn GUARDED_BY(m_lock);  // link -> account
    std::vector<std::pair<FGUID, std::vector<Structs::ShortUserInfo>>> m_agentUsersOf GUARDED_BY(m_lock);
};

}  // namespace FSpace::Server
