#pragma once

// The login bookkeeping of a session: whether a login succeeded, the texts
// of the login last sent and the role the server granted. It takes no lock:
// TryLogin runs on the thread that sends a login, SetLoginSuccess on the one
// that delivers its reply.

#include <atomic>
#include <cstdint>

#include "FComStructsUser.h"
#include "FTypeGuid.h"
#include "FTypeString.h"

namespace FSpace {

class FComLoginManager {
public:
    enum LoginContext : int32_t { Invalid = 0, UserManager = 1, RemoteManager = 2, Kalmo = 3 };

    // The server's password policy as the session passes it on.
    struct UserManagerSettingsArg {
        bool bAuthMandatory = false;
        bool bUseComplexPW = false;
        int32_t iMinPWLen = -1;
        bool bUseSingleSignOn = false;
    };

    FComLoginManager() = default;
    FComLoginManager(const FComLoginManager&) = delete;
    FComLoginManager& operator=(const FComLoginManager&) = delete;
    // Wipes the pending password.
    ~FComLoginManager();

    static FGStr<wchar_t> GetStringFromLoginContext(LoginContext context);
    // Exact match only; 0 for anything else.
    static LoginContext GetLoginContextFromString(const FGStr<wchar_t>& text);

    // Stores the login as pending (the old password wiped first); true when
    // the directory or the user name is not empty. The password stays in
    // memory only and is never logged.
    bool TryLogin(FGStr<wchar_t> user, FGStr<wchar_t> directory, FGStr<wchar_t> password);
    // Sets the logged-in flag for good and keeps the role.
    bool SetLoginSuccess(Structs::Role& role);
    // Changes nothing: a session once logged in stays so.
    bool SetLoginFailed();

    bool isLoggedIn() const { return m_loggedIn.load(); }
    FGStr<wchar_t> PendingUser() const { return m_pendingUser; }
    FGStr<wchar_t> PendingDirectory() const { return m_pendingDirectory; }
    FGStr<wchar_t> PendingPassword() const { return m_pendingPassword; }
    const Structs::Role& GrantedRole() const { return m_role; }
    // The current password policy, replaced as a whole by each settings
    // record; the session guards both with its lock.
    void SetUserManagerSettings(const UserManagerSettingsArg& settings) { m_settings = settings; }
    UserManagerSettingsArg UserManagerSettings() const { return m_settings; }

private:
    static void wipe(FGStr<wchar_t>& text);

    std::atomic<bool> m_loggedIn{false};
    FGStr<wchar_t> m_pendingDirectory;
    FGStr<wchar_t> m_pendingUser;
    FGStr<wchar_t> m_pendingPassword;
    Structs::Role m_role;
    UserManagerSettingsArg m_settings;
};

// The argument of the session's user-manager reply events (the session names
// it UserLoginReplyArg). Kept here so that the permission manager, which the
// session includes, can take it. The log-in reply fills every field; the
// other user-manager replies only bSuccess and iErrorCode.
struct FComSessionUserLoginReplyArg {
    bool bSuccess = false;
    int32_t iErrorCode = 0;
    int32_t iSubError = 0;
    Structs::Role role;
    FGStr<wchar_t> strDisplayname;
    FComLoginManager::LoginContext context = FComLoginManager::Invalid;
    FGUID guidUser;
    bool bRestrictedAccess = false;
};

}  // namespace FSpace
