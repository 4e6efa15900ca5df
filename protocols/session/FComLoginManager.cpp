/*
 * Holds what the session knows of its login, where TryLogin stores the texts before the reply is
 * known and SetLoginSuccess records the outcome, and maps login contexts to names and back.
 */
#include "FComLoginManager.h"

#include <cstring>

#include "PlatElevation.h"

namespace FSpace {

FComLoginManager::~FComLoginManager()
{
    wipe(m_pendingPassword);
}

void FComLoginManager::wipe(FGStr<wchar_t>& text)
{
    // Overwrites the characters in place first, since assigning an empty string does not by itself
    // clear the old ones.
    Platform::wipeChars(text.str(), static_cast<size_t>(text.length()));
    text = FGStr<wchar_t>();
}

FGStr<wchar_t> FComLoginManager::GetStringFromLoginContext(LoginContext context)
{
    switch (context) {
    case UserManager:
        return FGStr<wchar_t>(L"UserManager");
    case RemoteManager:
        return FGStr<wchar_t>(L"RemoteManager");
    case Kalmo:
        return FGStr<wchar_t>(L"Kalmo");
    default:
        return FGStr<wchar_t>(L"Invalid Context");
    }
}

FComLoginManager::LoginContext FComLoginManager::GetLoginContextFromString(const FGStr<wchar_t>& text)
{
    if (text == L"UserManager") {
        return UserManager;
    }
    if (text == L"RemoteManager") {
        return RemoteManager;
    }
    if (text == L"Kalmo") {
        return Kalmo;
    }
    return Invalid;
}

bool FComLoginManager::TryLogin(FGStr<wchar_t> user, FGStr<wchar_t> directory, FGStr<wchar_t> password)
{
    m_pendingUser = user;
    m_pendingDirectory = directory;
    wipe(m_pendingPassword);
    m_pendingPassword = password;
    wipe(password);
    // The texts are stored whatever the result; a password with neither user nor directory gives
    // false.
    return !directory.isEmpty() || !user.isEmpty();
}

bool FComLoginManager::SetLoginSuccess(Structs::Role& role)
{
    m_role = role;
    // Set after the role, so that a thread that sees the first login through the flag also sees
    // its role.
    m_loggedIn.store(true);
    return true;
}

bool FComLoginManager::SetLoginFailed()
{
    return false;
}

}  // namespace FSpace
