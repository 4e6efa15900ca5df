// The user database as the server sends it: chunks of users, groups, roles
// and folders, records created or changed, and the password policy. Each
// message raises one session event; the session keeps only the policy.

#include "FComSession.h"

namespace FSpace {

void FComSession::onGetUsersChunkReceived(Structs::GetUsersChunk& chunk)
{
    GetUsersChunkArg arg;
    arg.iNumFoldersSent = chunk.iNumFoldersSent.Value();
    arg.iNumFoldersTotal = chunk.iNumFoldersTotal.Value();
    const Structs::ReFolder& folder = chunk.folder.Value();
    arg.folder.strFoldername = folder.strFoldername.Value();
    arg.folder.guidFolder = folder.guidFolder.Value();
    arg.folder.guidParentFolder = folder.guidParentFolder.Value();
    arg.iNumGroupsSent = chunk.iNumGroupsSent.Value();
    arg.iNumGroupsTotal = chunk.iNumGroupsTotal.Value();
    arg.group.FillSelf(chunk.group.Value());
    arg.iNumRolesSent = chunk.iNumRolesSent.Value();
    arg.iNumRolesTotal = chunk.iNumRolesTotal.Value();
    arg.role.FillSelf(chunk.role.Value());
    arg.iNumUsersSent = chunk.iNumUsersSent.Value();
    arg.iNumUsersTotal = chunk.iNumUsersTotal.Value();
    arg.user.FillSelf(chunk.user.Value());
    GetUsersChunk.raise(this, arg);
}

void FComSession::onSaveUser(Structs::User& record)
{
    GetUsersChunkArg arg;
    arg.iNumUsersSent = 1;
    arg.iNumUsersTotal = 1;
    arg.user.FillSelf(record);
    SaveUser.raise(this, arg);
}

void FComSession::onSaveGroup(Structs::Group& record)
{
    GetUsersChunkArg arg;
    arg.iNumGroupsSent = 1;
    arg.iNumGroupsTotal = 1;
    arg.group.FillSelf(record);
    SaveGroup.raise(this, arg);
}

void FComSession::onSaveRole(Structs::Role& record)
{
    GetUsersChunkArg arg;
    arg.iNumRolesSent = 1;
    arg.iNumRolesTotal = 1;
    arg.role.FillSelf(record);
    SaveRole.raise(this, arg);
}

void FComSession::onGetUMSettingsReceived(Structs::UserManagerSettings& settings)
{
    FComLoginManager::UserManagerSettingsArg arg;
    arg.bAuthMandatory = settings.bAuthMandatory.Value();
    arg.bUseComplexPW = settings.bUseComplexPW.Value();
    arg.iMinPWLen = settings.iMinPWLen.Value();
    arg.bUseSingleSignOn = settings.bUseSingleSignOn.Value();
    {
        // A reader copies all four under the same lock, never a mix.
        Guard guard(*this);
        m_oLoginManager.SetUserManagerSettings(arg);
    }
    GetUMSettings.raise(this, arg);
}

FComLoginManager::UserManagerSettingsArg FComSession::PasswordPolicy() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_oLoginManager.UserManagerSettings();
}

}  // namespace FSpace
