/*
 * Answers the XML records a client sends about settings, reservations, session messages and
 * logins, out of lists held in memory. A record goes in through answer(), which parses it and
 * offers it to three handlers in turn, and the headers they return are the reply to the asking
 * link. What is meant for another link goes out through the layer attached for that link. The
 * lists are shared by all links and guarded by m_lock, while layer, session membership and login
 * are kept per link number. A successful login decides which reservations and agent users a link
 * gets from then on, so it has to come before those requests once accounts exist.
 */
#include "LoopbackSessionServices.h"

#include "FEncXml.h"
#include "LoopbackSessionLayer.h"

namespace FSpace::Server {

namespace {

// Changes A to Z alone and leaves every other character as it is, so the result does not depend on
// the locale.
wchar_t asciiLower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Looks at the first length characters and ignores what follows, so callers that want whole keys
// equal must compare the sizes themselves. A string shorter than length is no match; a length of 0
// matches everything.
bool sameIgnoringAsciiCase(const std::wstring& a, const std::wstring& b, size_t length)
{
    if (a.size() < length || b.size() < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Swaps the case of ASCII and Latin-1 letters, whose two forms lie 0x20 apart: 0xE9 becomes 0xC9
// and back. 0xD7 and 0xF7 are the multiplication and division signs, which sit inside the letter
// ranges but have no case. 0xDF and 0xFF stay as they are, having no partner at that distance.
wchar_t otherCase(wchar_t c)
{
    if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<wchar_t>(c - 0x20);
    }
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return static_cast<wchar_t>(c + 0x20);
    }
    return c;
}

}  // namespace

// Keeps a plain pointer and does not own the layer. Attaching again under the same link number
// replaces the earlier one.
void LoopbackSessionServices::attach(LoopbackSessionLayer* layer, size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_layers[link] = layer;
}

void LoopbackSessionServices::detach(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_layers.erase(link);
}

// Drops the link's session and login but not its layer, which detach() removes. Reservations and
// settings stay, as they belong to no link.
void LoopbackSessionServices::forgetLink(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_members.erase(link);
    m_loggedIn.erase(link);
}

// Counts entries, not links: one that is attached, a session member and logged in counts as 3. Its
// share is back to 0 once both detach() and forgetLink() have run for it.
size_t LoopbackSessionServices::linkEntries() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_layers.size() + m_members.size() + m_loggedIn.size();
}

// Looks the layer up under m_lock but calls pushRecord after letting the lock go. A header for a
// link without a layer is dropped silently.
void LoopbackSessionServices::pushHeader(size_t link, const std::string& header)
{
    LoopbackSessionLayer* layer = nullptr;
    {
        FLockGuard<FMutex> guard(m_lock);
        auto found = m_layers.find(link);
        if (found != m_layers.end()) {
            layer = found->second;
        }
    }
    if (layer != nullptr) {
        layer->pushRecord(header);
    }
}

// An empty result can mean unreadable XML, an unknown root, or a record that was handled but has
// no reply, such as UpdateReservation. The last kind is still offered to the later handlers, so a
// root name must be handled in one of them only, or it would take effect twice.
std::vector<std::string> LoopbackSessionServices::answer(size_t link, const std::string& root,
                                                         const std::string& header)
{
    FEncXmlDocument<char> document;
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        return {};
    }
    const FEncXmlNode<char>& node = *document.m_root;
    // Done here because the check needs the raw header text. It only notes violations; the login
    // itself is answered in answerOthers().
    if (root == "LoginUser") {
        Structs::LoginUser login;
        FEncXmlTools<char>::deserializeStructure(login, node);
        checkLogin(header, login);
    }
    std::vector<std::string> out = answerSettings(root, node);
    if (out.empty()) {
        out = answerReservations(link, root, node);
    }
    if (out.empty()) {
        out = answerOthers(link, root, node);
    }
    return out;
}

// Gives the key as a reply shall spell it. For a stored "Color" that is "cOLOR" with OtherCase,
// "Colo" with PrefixOnly and "Color" with AsStored. It also shapes the asked name in a failure
// reply, so a missing "Col*" comes back as "Col" with PrefixOnly. It reads m_keyForm, so the
// caller holds m_lock.
std::wstring LoopbackSessionServices::replyKey(const std::wstring& stored) const
{
    switch (m_keyForm) {
    case KeyForm::OtherCase: {
        std::wstring out = stored;
        for (wchar_t& c : out) {
            c = otherCase(c);
        }
        return out;
    }
    case KeyForm::PrefixOnly:
        return stored.empty() ? stored : stored.substr(0, stored.size() - 1);
    case KeyForm::AsStored:
        break;
    }
    return stored;
}

// Saves and log records are finished inside the chain of roots; the two load roots only set the
// asked key there and share the lookup below it.
std::vector<std::string> LoopbackSessionServices::answerSettings(const std::string& root, const FEncXmlNode<char>& node)
{
    std::wstring asked;
    if (root == "SessionLoadSetting") {
        Structs::SessionLoadSetting read;
        FEncXmlTools<char>::deserializeStructure(read, node);
        asked = wideOf(read.strKey.Value());
    } else if (root == "LoadSetting") {
        Structs::LoadSetting read;
        FEncXmlTools<char>::deserializeStructure(read, node);
        asked = wideOf(read.strKey.Value());
    } else if (root == "SessionSaveSetting" || root == "SaveSetting") {
        std::wstring key, value;
        if (root == "SaveSetting") {
            Structs::SaveSetting write;
            FEncXmlTools<char>::deserializeStructure(write, node);
            key = wideOf(write.strKey.Value());
            value = wideOf(write.strSetting.Value());
        } else {
            Structs::SessionSaveSetting write;
            FEncXmlTools<char>::deserializeStructure(write, node);
            key = wideOf(write.strKey.Value());
            value = wideOf(write.strSetting.Value());
        }
        // storeSetting() takes m_lock itself, so the lock must not be held yet at this point.
        storeSetting(key, value);
        Structs::SessionSaveSettingReply reply;
        // Both save roots get the same reply type, and it reports success whatever the key or
        // value.
        reply.base.Value().bSuccess = true;
        return {headerOf(reply)};
    } else if (root == "SaveLogInformation") {
        Structs::SaveLogInformation info;
        FEncXmlTools<char>::deserializeStructure(info, node);
        FLockGuard<FMutex> guard(m_lock);
        m_logInformation.emplace_back(info.idInfo.Value(), wideOf(info.strInfo.Value()));
        return {};
    } else {
        return {};
    }

    std::vector<std::string> out;
    FLockGuard<FMutex> guard(m_lock);
    // With reads switched off a load gets no record at all, not even a failure, while saves are
    // still answered.
    if (!m_answerReads) {
        return out;
    }
    // Appends one reply record to out. A failure carries the configured code and text, and its
    // callers pass an empty value with it.
    auto reply = [&](bool success, const std::wstring& key, const std::wstring& value) REQUIRES(m_lock) {
        Structs::SessionLoadSettingReply record;
        record.base.Value().bSuccess = success;
        if (!success) {
            record.base.Value().iErrorCode = m_missingCode;
            record.base.Value().strError = textOf(m_missingText);
        }
        record.strKey = textOf(key);
        record.strSetting = textOf(value);
        out.push_back(headerOf(record));
    };
    // A name ending in "*" reads every stored key beginning with the rest.
    if (!asked.empty() && asked.back() == L'*') {
        // The star is cut off and the rest compared without regard to ASCII case: "Win*" finds
        // "Window" and "winX", each in a record of its own and in the order stored. A lone "*"
        // leaves an empty prefix and so reads all settings.
        const std::wstring prefix = asked.substr(0, asked.size() - 1);
        for (const auto& [key, value] : m_settings) {
            if (sameIgnoringAsciiCase(key, prefix, prefix.size())) {
                reply(true, replyKey(key), value);
            }
        }
        // No hit still yields one record, a failure that names the pattern as asked, so the client
        // is not left without an answer.
        if (out.empty()) {
            reply(false, replyKey(asked), std::wstring());
        }
        return out;
    }
    // Exact first, then without regard to ASCII case.
    for (int pass = 0; pass < 2 && !asked.empty(); ++pass) {
        for (const auto& [key, value] : m_settings) {
            // The second pass needs the size check because the comparison covers just the given
            // length; without it a stored "Col" would answer for "Color". Running the exact pass
            // over the whole list first means that with "COLOR" stored before "Color", asking for
            // "Color" gets the second one. An empty key skips both passes and is reported missing.
            const bool hit = pass == 0 ? key == asked
                                       : key.size() == asked.size() && sameIgnoringAsciiCase(key, asked, key.size());
            if (hit) {
                reply(true, replyKey(key), value);
                return out;
            }
        }
    }
    reply(false, replyKey(asked), std::wstring());
    return out;
}

// Each branch takes m_lock for itself before it touches the lists; listReservations() and
// mayPlanFor() rely on that and do not lock.
std::vector<std::string> LoopbackSessionServices::answerReservations(size_t link, const std::string& root,
                                                                     const FEncXmlNode<char>& node)
{
    std::vector<std::string> out;
    if (root == "GetReservations") {
        Structs::GetReservations request;
        FEncXmlTools<char>::deserializeStructure(request, node);
        FLockGuard<FMutex> guard(m_lock);
        return listReservations(link, request);
    }
    if (root == "UpdateReservation") {
        Structs::UpdateReservation update;
        FEncXmlTools<char>::deserializeStructure(update, node);
        const Structs::Reservation& record = update.reservation.Value();
        FLockGuard<FMutex> guard(m_lock);
        // A known GUID updates its entry in place and keeps the entry's session number. A deletion
        // is an update too: the entry stays in the list and is told apart by bDeleted.
        for (Reservation& entry : m_reservations) {
            if (entry.record.guidReservation.Value() == record.guidReservation.Value()) {
                // A deletion names no owner.
                const FGUID owner = record.guidUser.Value();
                // The link must be allowed to plan for the present owner and for the new one,
                // otherwise it could take over a stranger's reservation or hand its own to a
                // stranger. A refused update gets no reply, just like an accepted one.
                if (mayPlanFor(link, entry.record.guidUser.Value()) && (owner.isCleared() || mayPlanFor(link, owner))) {
                    assignKeepingName(entry.record, record);
                }
                return out;
            }
        }
        Reservation entry;
        assignKeepingName(entry.record, record);
        const auto login = m_loggedIn.find(link);
        // An unowned new reservation goes to the account logged in on this link. This has to come
        // before the check below, which would find no match for a cleared owner once accounts
        // exist.
        if (entry.record.guidUser.Value().isCleared() && login != m_loggedIn.end()) {
            entry.record.guidUser = login->second;
        }
        if (!mayPlanFor(link, entry.record.guidUser.Value())) {
            return out;
        }
        m_reservations.push_back(entry);
        return out;
    }
    if (root == "UseReservation") {
        Structs::UseReservation use;
        FEncXmlTools<char>::deserializeStructure(use, node);
        FLockGuard<FMutex> guard(m_lock);
        // Only noted for usedReservations(): the GUID is not looked up, and using it twice lists
        // it twice.
        m_used.push_back(use.guidReservation.Value());
        return out;
    }
    if (root == "JoinReservation") {
        Structs::JoinReservation join;
        FEncXmlTools<char>::deserializeStructure(join, node);
        Structs::JoinReservationInfo info;
        // Assumed missing until an entry matches, so the client gets a reply either way.
        info.bDoesNotExist = true;
        FLockGuard<FMutex> guard(m_lock);
        for (const Reservation& entry : m_reservations) {
            // A cleared GUID or an empty text in the request does not count as a criterion;
            // otherwise it would match entries whose own field is unset. Either criterion is
            // enough, deleted entries are passed over, and the first match in list order wins.
            const bool byGuid = !join.guidReservation.Value().isCleared() &&
                                entry.record.guidReservation.Value() == join.guidReservation.Value();
            const bool byText = !join.strReservation.Value().isEmpty() &&
                                wideOf(entry.record.strReservation.Value()) == wideOf(join.strReservation.Value());
            if (!entry.record.bDeleted.Value() && (byGuid || byText)) {
                info.bDoesNotExist = false;
                info.iSessionId = entry.sessionId;
                info.dtExpected = entry.record.dtBegin.Value();
                break;
            }
        }
        out.push_back(headerOf(info));
        return out;
    }
    return out;
}

std::vector<std::string> LoopbackSessionServices::answerOthers(size_t link, const std::string& root,
                                                               const FEncXmlNode<char>& node)
{
    std::vector<std::string> out;
    if (root == "SessionSendMessage") {
        Structs::SessionSendMessage send;
        FEncXmlTools<char>::deserializeStructure(send, node);
        Structs::SessionMessage message;
        message.iMsgCode = send.iMsgCode.Value();
        message.strMsgText = send.strMsgText.Value();
        // The targets are gathered first so that m_lock is free again before anything is pushed,
        // since pushHeader() takes the same lock.
        std::vector<size_t> targets;
        {
            FLockGuard<FMutex> guard(m_lock);
            for (const auto& [member, session] : m_members) {
                if (session == send.iTargetSessionId.Value()) {
                    targets.push_back(member);
                }
            }
        }
        for (size_t target : targets) {
            // A sender that is itself in the target session gets its copy as the answer to its
            // request; the other members get theirs pushed.
            if (target == link) {
                out.push_back(headerOf(message));
            } else {
                push(target, message);
            }
        }
        return out;
    }
    if (root == "SessionConnectGUIDToID") {
        Structs::SessionConnectGUIDToID lookup;
        FEncXmlTools<char>::deserializeStructure(lookup, node);
        Structs::SessionConnectGUIDToIDReply reply;
        // A GUID with no mapping is answered at once as timed out; nothing here waits for one to
        // appear. If a GUID was mapped more than once, the first mapping answers.
        reply.bTimedOut = true;
        FLockGuard<FMutex> guard(m_lock);
        for (const auto& [guid, session] : m_connectGuids) {
            if (guid == lookup.guidConnect.Value()) {
                reply.bTimedOut = false;
                reply.iSessionId = session;
                break;
            }
        }
        out.push_back(headerOf(reply));
        return out;
    }
    if (root == "GetMyAgentUsers") {
        Structs::GetMyAgentUsersReply reply;
        FLockGuard<FMutex> guard(m_lock);
        // A reference into the member lists, valid only while the guard above is held.
        const std::vector<Structs::ShortUserInfo>& users = agentUsersFor(link);
        for (const Structs::ShortUserInfo& user : users) {
            reply.aryUsers.ArrayAdd(user);
        }
        // The announced number may differ from the list sent: with three users and
        // m_announcedUsers at 5 the reply says 5 and carries three. A negative setting gives the
        // true count.
        reply.iNumUsers = m_announcedUsers >= 0 ? m_announcedUsers : static_cast<int>(users.size());
        out.push_back(headerOf(reply));
        return out;
    }
    if (root == "LoginUser") {
        Structs::LoginUser login;
        FEncXmlTools<char>::deserializeStructure(login, node);
        Structs::LoginUserReply reply;
        reply.strToken = login.strToken.Value();
        FLockGuard<FMutex> guard(m_lock);
        // The user name must match exactly, including its case.
        auto found = m_accounts.find(wideOf(login.strUsername.Value()));
        const bool known = found != m_accounts.end() && found->second.password == wideOf(login.strPassword.Value());
        const std::wstring newPassword = wideOf(login.strNewPassword.Value());
        // A nonzero changeSubError means the account must change its password first. If the
        // request brings a new one along with the right old one, it is stored and the demand
        // cleared, so the same request goes on to succeed below. Without it the login is refused
        // with that sub-error. A new password is ignored while no change is demanded.
        if (known && found->second.changeSubError != 0 && !newPassword.empty()) {
            found->second.password = newPassword;
            found->second.changeSubError = 0;
        }
        if (known && found->second.changeSubError != 0) {
            reply.base.Value().iErrorCode = m_loginRefusalCode;
            reply.base.Value().strError = FGStr<wchar_t>(L"password change required");
            reply.iSubError = found->second.changeSubError;
        } else if (known) {
            reply.base.Value().bSuccess = true;
            LoopbackSessionServices::assignKeepingName(reply.role.Value(), found->second.role);
            reply.strDisplayname = textOf(found->second.displayName);
            reply.guidUser = found->second.guidUser;
            reply.bRestrictedAccess = found->second.restricted;
            // From here on the link counts as this account for reservations and agent users, until
            // another login replaces the entry or forgetLink() removes it.
            m_loggedIn[link] = found->second.guidUser;
        } else {
            reply.base.Value().iErrorCode = m_loginRefusalCode;
            reply.base.Value().strError = FGStr<wchar_t>(L"login refused");
            reply.iSubError = m_loginRefusalSubError;
        }
        out.push_back(headerOf(reply));
        return out;
    }
    return out;
}

// Collects breaches of the expected form without refusing the login; they add up over all logins
// until loginViolations() is asked.
void LoopbackSessionServices::checkLogin(const std::string& header, const Structs::LoginUser& login)
{
    std::vector<std::string> found;
    // An empty member is left out as a whole, never sent as an empty element.
    for (const char* name : {"strUsername", "strPassword", "strDirectoryID", "strToken", "strNewPassword"}) {
        const std::string open = std::string("<") + name + ">";
        const std::string close = std::string("</") + name + ">";
        // Searches the text for both spellings of an empty element, <strToken></strToken> and
        // <strToken/>. This is a literal match, so an element with attributes or blanks inside is
        // not found.
        if (header.find(open + close) != std::string::npos || header.find(std::string("<") + name + "/>") !=
                                                                   std::string::npos) {
            found.push_back(std::string("LoginUser: empty element ") + name);
        }
    }
    // The token must equal one of these four exactly; a missing one reads as empty and is noted as
    // unknown.
    const std::wstring token = wideOf(login.strToken.Value());
    if (token != L"UserManager" && token != L"RemoteManager" && token != L"Kalmo" && token != L"Invalid Context") {
        found.push_back("LoginUser: unknown token");
    }
    FLockGuard<FMutex> guard(m_lock);
    m_loginViolations.insert(m_loginViolations.end(), found.begin(), found.end());
}

std::vector<std::string> LoopbackSessionServices::loginViolations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_loginViolations;
}

// Replaces the value of an exactly equal key and otherwise appends. "Color" and "color" are
// therefore two settings, and their order of first saving decides which one a read that ignores
// case finds first.
void LoopbackSessionServices::storeSetting(const std::wstring& key, const std::wstring& value)
{
    FLockGuard<FMutex> guard(m_lock);
    for (auto& entry : m_settings) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_settings.emplace_back(key, value);
}

std::map<std::wstring, std::wstring> LoopbackSessionServices::settings() const
{
    FLockGuard<FMutex> guard(m_lock);
    return std::map<std::wstring, std::wstring>(m_settings.begin(), m_settings.end());
}

void LoopbackSessionServices::setKeyForm(KeyForm form)
{
    FLockGuard<FMutex> guard(m_lock);
    m_keyForm = form;
}

void LoopbackSessionServices::setAnswerReads(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_answerReads = on;
}

void LoopbackSessionServices::setMissingError(int code, const std::wstring& text)
{
    FLockGuard<FMutex> guard(m_lock);
    m_missingCode = code;
    m_missingText = text;
}

std::vector<std::pair<int, std::wstring>> LoopbackSessionServices::logInformation() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_logInformation;
}

// Enters the record directly, with no check of its owner or for a GUID already in the list. A
// sessionId above 0 makes the reservation show as started when it is listed.
void LoopbackSessionServices::addReservation(const Structs::Reservation& record, int32_t sessionId)
{
    FLockGuard<FMutex> guard(m_lock);
    Reservation entry;
    assignKeepingName(entry.record, record);
    entry.sessionId = sessionId;
    m_reservations.push_back(entry);
}

std::vector<LoopbackSessionServices::Reservation> LoopbackSessionServices::reservations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_reservations;
}

void LoopbackSessionServices::setSendDeleted(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_sendDeleted = on;
}

std::vector<FGUID> LoopbackSessionServices::usedReservations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_used;
}

// A link is in one session at a time; a second call moves it.
void LoopbackSessionServices::setMember(size_t link, int32_t sessionId)
{
    FLockGuard<FMutex> guard(m_lock);
    m_members[link] = sessionId;
}

void LoopbackSessionServices::mapConnectGuid(const FGUID& guid, int32_t sessionId)
{
    FLockGuard<FMutex> guard(m_lock);
    m_connectGuids.emplace_back(guid, sessionId);
}

void LoopbackSessionServices::addAgentUser(const FGUID& guid, const std::wstring& user, const std::wstring& name)
{
    Structs::ShortUserInfo info;
    info.guidUser = guid;
    info.strUsername = textOf(user);
    info.strRealname = textOf(name);
    FLockGuard<FMutex> guard(m_lock);
    m_agentUsers.push_back(info);
}

void LoopbackSessionServices::setAnnouncedUsers(int count)
{
    FLockGuard<FMutex> guard(m_lock);
    m_announcedUsers = count;
}

// An account of the same name is replaced. The first account also changes the rules for
// reservations: while there is none, any link may list and plan everything, and afterwards a link
// must log in first.
void LoopbackSessionServices::addAccount(const std::wstring& user, const LoginAccount& account)
{
    FLockGuard<FMutex> guard(m_lock);
    m_accounts[user] = account;
}

void LoopbackSessionServices::setLoginRefusal(int code, int subError)
{
    FLockGuard<FMutex> guard(m_lock);
    m_loginRefusalCode = code;
    m_loginRefusalSubError = subError;
}

// Filters the reservations by deletion, age and owner for one link. The caller holds m_lock.
std::vector<std::string> LoopbackSessionServices::listReservations(size_t link,
                                                                  const Structs::GetReservations& request) const
{
    const FTime now(true);
    const auto found = m_loggedIn.find(link);
    const bool loggedIn = found != m_loggedIn.end();
    // With user accounts, reservations are an account's own business.
    if (!loggedIn && !m_accounts.empty()) {
        return {};
    }
    const FGUID named = request.guidSendOtherUsersReservations.Value();
    std::vector<std::string> out;
    for (const Reservation& entry : m_reservations) {
        if (entry.record.bDeleted.Value() && !m_sendDeleted) {
            continue;
        }
        // Compares the end, not the beginning, so a reservation still running is sent even if old
        // ones are not asked for.
        if (!request.bSendOldReservations.Value() && entry.record.dtEnd.Value() - now < 0) {
            continue;
        }
        const FGUID owner = entry.record.guidUser.Value();
        // The link's own reservations pass in any case. Those of others need
        // bSendOtherUsersReservations, and a named user narrows them further: for account A naming
        // B, those of A and B are sent and those of C are not. Without a login this filter is
        // skipped, which happens only while no accounts exist.
        if (loggedIn && owner != found->second) {
            if (!request.bSendOtherUsersReservations.Value()) {
                continue;
            }
            if (!named.isCleared() && owner != named) {
                continue;
            }
        }
        // The started flag is worked out on a copy, so the stored record keeps what the client
        // sent.
        Structs::Reservation record = entry.record;
        record.bHasBeenStarted = entry.sessionId > 0;
        out.push_back(headerOf(record));
    }
    return out;
}

// An account with a list of its own gets that list alone; the common list serves the others and
// links without a login. The result refers to a member, so the caller holds m_lock for as long as
// it uses it.
const std::vector<Structs::ShortUserInfo>& LoopbackSessionServices::agentUsersFor(size_t link) const
{
    const auto found = m_loggedIn.find(link);
    if (found != m_loggedIn.end()) {
        for (const auto& [owner, users] : m_agentUsersOf) {
            if (owner == found->second) {
                return users;
            }
        }
    }
    return m_agentUsers;
}

// The first user added for an owner creates that owner's list, and from then on agentUsersFor() no
// longer gives this account the common one. The entry also lets the owner plan reservations for
// the user, see mayPlanFor().
void LoopbackSessionServices::addAgentUserOf(const FGUID& owner, const FGUID& guid, const std::wstring& user,
                                             const std::wstring& name)
{
    Structs::ShortUserInfo info;
    info.guidUser = guid;
    info.strUsername = textOf(user);
    info.strRealname = textOf(name);
    FLockGuard<FMutex> guard(m_lock);
    for (auto& [account, users] : m_agentUsersOf) {
        if (account == owner) {
            users.push_back(info);
            return;
        }
    }
    m_agentUsersOf.emplace_back(owner, std::vector<Structs::ShortUserInfo>{info});
}

// Without accounts everything is allowed. Otherwise the link must be logged in, and the owner must
// be its own account or one of the agent users listed for that account. Users in the common list
// m_agentUsers grant nothing here. The caller holds m_lock.
bool LoopbackSessionServices::mayPlanFor(size_t link, const FGUID& owner) const
{
    if (m_accounts.empty()) {
        return true;
    }
    const auto found = m_loggedIn.find(link);
    if (found == m_loggedIn.end()) {
        return false;
    }
    if (owner == found->second) {
        return true;
    }
    for (const auto& [account, users] : m_agentUsersOf) {
        if (account == found->second) {
            for (const Structs::ShortUserInfo& user : users) {
                if (user.guidUser.Value() == owner) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Gives a default FGUID for a link that has not logged in.
FGUID LoopbackSessionServices::loggedInUser(size_t link) const
{
    FLockGuard<FMutex> guard(m_lock);
    const auto found = m_loggedIn.find(link);
    return found != m_loggedIn.end() ? found->second : FGUID();
}

}  // namespace FSpace::Server
