// Settings kept on the server: reads answered later through the pending
// reads, writes, pieces of log information, and the replies to both.

#include <cstring>

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

namespace {

// Only A to Z fold; every other character stays as it is.
FGStr<wchar_t> foldedCopy(const FGStr<wchar_t>& text)
{
    // Works on a copy, so the caller's text keeps its case.
    FGStr<wchar_t> out = text;
    wchar_t* chars = out.str();
    for (long i = 0, n = out.length(); chars != nullptr && i < n; ++i) {
        if (chars[i] >= L'A' && chars[i] <= L'Z') {
            chars[i] = static_cast<wchar_t>(chars[i] - L'A' + L'a');
        }
    }
    return out;
}

// Compares exactly, case included, and treats a null name as an empty one. Replies are matched
// differently, by matchSetting on folded names.
bool sameSetting(const FGStr<wchar_t>& a, const wchar_t* b)
{
    const wchar_t* left = a.c_str();
    const wchar_t* right = b != nullptr ? b : L"";
    return std::wcscmp(left, right) == 0;
}

// Exact and Prefix both deliver a reply; the difference decides whether the pending read is used
// up by it.
enum class SettingMatch { None, Exact, Prefix };

// Both arguments must already be folded. A trailing '*' makes the name a prefix: "ui.*" has length
// 4, so its first 3 characters are compared and "ui.font" matches. "*" alone compares nothing and
// matches any key. An empty name matches none.
SettingMatch matchSetting(const FGStr<wchar_t>& foldedName, const FGStr<wchar_t>& foldedKey)
{
    const long nameLength = foldedName.length();
    if (nameLength == 0) {
        return SettingMatch::None;
    }
    if (std::wcscmp(foldedName.c_str(), foldedKey.c_str()) == 0) {
        return SettingMatch::Exact;
    }
    const wchar_t* name = foldedName.c_str();
    if (name[nameLength - 1] == L'*') {
        const long prefix = nameLength - 1;
        if (foldedKey.length() >= prefix && std::wcsncmp(name, foldedKey.c_str(), static_cast<size_t>(prefix)) == 0) {
            return SettingMatch::Prefix;
        }
    }
    return SettingMatch::None;
}

}  // namespace

// Registers a pending read, then lets send put the request on its way. While the session is not
// online the caller keeps its delegate; past that check ownership moves to the list, and the
// caller's pointer is empty even when sending fails. True means only that the request was sent;
// the value arrives through the delegate.
bool FComSession::loadSettingWith(const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate,
                                  const std::function<bool(FComSession&)>& send)
{
    if (State() != StateOnline) {
        return false;
    }
    // In place before the request leaves, so that an immediate reply finds it.
    const GetSettingCallback* added = nullptr;
    {
        GetSettingCallback entry;
        entry.name = FGStr<wchar_t>(name);
        if (delegate) {
            entry.delegate = FRef<SettingDelegate>(delegate.release());
        }
        Guard guard(*this);
        added = m_lstSettingCallbacks.add(entry);
    }
    // Sent without the session lock, which the reply handler needs in order to find the entry.
    if (send(*this)) {
        return true;
    }
    // Only this call's read goes; reads of the same name by others stay.
    FRef<SettingDelegate> released;
    {
        Guard guard(*this);
        for (long i = m_lstSettingCallbacks.getCount() - 1; i >= 0; --i) {
            // Identified by address, since several entries may carry the same name.
            if (&m_lstSettingCallbacks[i] == added) {
                released = m_lstSettingCallbacks[i].delegate;
                m_lstSettingCallbacks.il_removeAt(i);
                break;
            }
        }
    }
    // The delegate goes here, outside the lock.
    released = nullptr;
    return false;
}

bool FComSession::loadSetting(const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate)
{
    const FGStr<wchar_t> key(name);
    // The name is copied into the closure, and the record is built only after the online check and
    // the registration in loadSettingWith.
    return loadSettingWith(name, delegate, [key](FComSession& session) {
        Structs::SessionLoadSetting record;
        session.fillConnectedBase(record.base.Value());
        record.strKey = key;
        return sendRecord(session, record);
    });
}

bool FComSession::loadSetting(int, const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate)
{
    const FGStr<wchar_t> key(name);
    return loadSettingWith(name, delegate, [key](FComSession& session) {
        Structs::LoadSetting record;
        record.strKey = key;
        return sendRecord(session, record);
    });
}

// True means that the record was sent, not that the server stored it. The server's answer comes
// separately, and onSessionSaveSettingReplyReceived only logs it.
bool FComSession::saveSetting(const wchar_t* name, const wchar_t* value)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SessionSaveSetting record;
    fillConnectedBase(record.base.Value());
    record.strKey = FGStr<wchar_t>(name);
    record.strSetting = FGStr<wchar_t>(value);
    return sendRecord(*this, record);
}

bool FComSession::saveSetting(int, const wchar_t* name, const wchar_t* value)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SaveSetting record;
    record.strKey = FGStr<wchar_t>(name);
    record.strSetting = FGStr<wchar_t>(value);
    return sendRecord(*this, record);
}

bool FComSession::saveLogInformation(int id, const wchar_t* text)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SaveLogInformation record;
    fillConnectedBase(record.base.Value());
    record.idInfo = id;
    record.strInfo = FGStr<wchar_t>(text);
    return sendRecord(*this, record);
}

// With a null delegate every pending read of that name goes; otherwise at most one entry does, the
// one nearest the end of the list. The name must be given as it was registered, so "UI.*" does not
// remove "ui.*". A call already under way in a delegate is not waited for.
void FComSession::unregisterSettingDelegateFor(const wchar_t* name, SettingDelegate* delegate)
{
    // Delegates are released after the lock: a delegate's destructor is
    // the caller's code.
    FList<FRef<SettingDelegate>> released;
    {
        Guard guard(*this);
        // Walking backwards keeps the indexes still to be visited valid after a removal.
        for (long i = m_lstSettingCallbacks.getCount() - 1; i >= 0; --i) {
            GetSettingCallback& entry = m_lstSettingCallbacks[i];
            if (!sameSetting(entry.name, name)) {
                continue;
            }
            if (delegate == nullptr) {
                released.add(entry.delegate);
                m_lstSettingCallbacks.il_removeAt(i);
                continue;
            }
            if (entry.delegate.get() == delegate) {
                // Takes a reference before the entry is removed, so the removal cannot destroy the
                // delegate under the lock.
                released.add(entry.delegate);
                m_lstSettingCallbacks.il_removeAt(i);
                break;
            }
        }
    }
}

// Hands a reply to the first pending read, in list order, whose name matches the key. Success or
// failure changes only the log line: a failed reply that names a key still reaches the delegate
// and uses up an exact read.
void FComSession::onSessionLoadSettingReplyReceived(Structs::SessionLoadSettingReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    const FGStr<wchar_t> key = reply.strKey.Value();
    const FGStr<wchar_t> value = reply.strSetting.Value();
    if (base.bSuccess.Value()) {
        logSession("<SessionLoadSettingReply> was successful: ", key, ": ", value);
    } else {
        logSession("<SessionLoadSettingReply> has failed", static_cast<int>(base.iErrorCode.Value()),
                   base.strError.Value());
    }
    // Without a key the reply cannot be assigned to a read, so the pending reads stay as they are.
    if (key.isEmpty()) {
        return;
    }
    const FGStr<wchar_t> foldedKey = foldedCopy(key);
    FRef<SettingDelegate> delegate;
    {
        Guard guard(*this);
        for (long i = 0; i < m_lstSettingCallbacks.getCount(); ++i) {
            GetSettingCallback& entry = m_lstSettingCallbacks[i];
            const SettingMatch match = matchSetting(foldedCopy(entry.name), foldedKey);
            if (match == SettingMatch::None) {
                continue;
            }
            // Held past the lock: the read may be unregistered during the call.
            delegate = entry.delegate;
            // A read by full name is answered once and then removed. A prefix read such as "ui.*"
            // stays and goes on receiving replies until it is unregistered.
            if (match == SettingMatch::Exact) {
                m_lstSettingCallbacks.il_removeAt(i);
            }
            // One reply serves one read. Two reads of the same name need two replies, and an
            // earlier "ui.*" takes a reply before a later "ui.font".
            break;
        }
    }
    // Called without the lock, so the delegate may load or unregister settings itself. It receives
    // the key in lower case, whatever the case requested, and null in place of an empty value.
    if (delegate) {
        (*delegate)(this, foldedKey.c_str(), value.isEmpty() ? nullptr : value.c_str());
    }
}

// Only logs; no pending state is kept for writes, so there is no caller to inform.
void FComSession::onSessionSaveSettingReplyReceived(Structs::SessionSaveSettingReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    if (base.bSuccess.Value()) {
        logSession("<SessionSaveSettingReply> was successful");
    } else {
        logSession("<SessionSaveSettingReply> has failed", static_cast<int>(base.iErrorCode.Value()),
                   base.strError.Value());
    }
}

}  // namespace FSpace
