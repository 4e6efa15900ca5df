/*
 * Builds an in-memory copy of the server's users, groups, roles and folders from session events,
 * and tests passwords against the session's policy. Each chunk passes a check of its counts and
 * GUID, then a bound per kind, before a numbered object is added to the data layer and filled. The
 * reply that closes a transfer sets the transfer state and is passed on through the manager's own
 * event. Passwords held in user records are overwritten before they are replaced or destroyed.
 */
#include "FComUserManager.h"

#include <algorithm>
#include <atomic>

#include "FComCountSetting.h"
#include "FLog.h"
#include "FComDateTime.h"
#include "FComSession.h"
#include "FComTransporter.h"
#include "PlatElevation.h"

namespace FSpace {

namespace {

// The upper limit is the largest signed 32-bit value, so the casts to uint32_t here and to long in
// admits keep the number intact and positive, even where long has 32 bits.
FComCountSetting g_maxObjects("KMO_USER_MANAGER_MAX_OBJECTS", 1, 0x7FFFFFFFull, FComUserManagerDefaultMaxObjects,
                              "an object count");

using Layer = FUserManagerDataLayer;

}  // namespace

uint32_t FComGetUserManagerMaxObjects()
{
    return static_cast<uint32_t>(g_maxObjects.get());
}

void FComSetUserManagerMaxObjects(uint32_t count)
{
    g_maxObjects.set(count);
}

// --- Data records ------------------------------------------------------------

Layer::FUserData& Layer::FUserData::operator=(const FUserData& other)
{
    // Without this test, assigning a record to itself would wipe the password and then copy the
    // wiped text.
    if (this != &other) {
        guidUser = other.guidUser;
        bFixed = other.bFixed;
        strUsername = other.strUsername;
        // The old characters are overwritten while the string still holds them; after the
        // assignment this buffer may no longer be reachable.
        Platform::wipeChars(strPassword.str(), static_cast<size_t>(strPassword.length()));
        strPassword = other.strPassword;
        strRealname = other.strRealname;
        strDirectoryID = other.strDirectoryID;
        guidGroup = other.guidGroup;
        bCanLogon = other.bCanLogon;
        bValidSet = other.bValidSet;
        dtCreated = other.dtCreated;
        dtLastLogin = other.dtLastLogin;
        dtValid = other.dtValid;
    }
    return *this;
}

Layer::FUserData::~FUserData()
{
    Platform::wipeChars(strPassword.str(), static_cast<size_t>(strPassword.length()));
}

Layer::FGroupData::FGroupData(const FGroupData& other)
    : guidGroup(other.guidGroup),
      strGroupname(other.strGroupname),
      guidRole(other.guidRole),
      bCanLogon(other.bCanLogon),
      bRestrictedAccess(other.bRestrictedAccess),
      dtStart(other.dtStart),
      dtEnd(other.dtEnd),
      bFixed(other.bFixed)
{
    // The initialiser list leaves out the array and its count, so they start as null and 0 from
    // their member defaults. setRootnodes can then delete the old pointer without harm and make a
    // separate copy for this group.
    setRootnodes(other.guidRootnodes, other.iRootnodeCount);
}

Layer::FGroupData& Layer::FGroupData::operator=(const FGroupData& other)
{
    if (this != &other) {
        guidGroup = other.guidGroup;
        strGroupname = other.strGroupname;
        guidRole = other.guidRole;
        bCanLogon = other.bCanLogon;
        bRestrictedAccess = other.bRestrictedAccess;
        dtStart = other.dtStart;
        dtEnd = other.dtEnd;
        setRootnodes(other.guidRootnodes, other.iRootnodeCount);
        bFixed = other.bFixed;
    }
    return *this;
}

Layer::FGroupData::~FGroupData()
{
    delete[] guidRootnodes;
}

// The new array is filled before the old one is deleted, so nodes may even point to this group's
// own array, and a failed allocation leaves the group's nodes as they were. A count of 0 or less,
// such as -1, gives a null array and a stored count of 0.
void Layer::FGroupData::setRootnodes(const FGUID* nodes, long count)
{
    FGUID* fresh = count > 0 ? new FGUID[static_cast<size_t>(count)] : nullptr;
    for (long i = 0; i < count; ++i) {
        fresh[i] = nodes[i];
    }
    delete[] guidRootnodes;
    guidRootnodes = fresh;
    iRootnodeCount = count > 0 ? count : 0;
}

// --- Objects -----------------------------------------------------------------

bool Layer::FUser::FillSelf(const Structs::User& record)
{
    guidUser = record.guidUser.Value();
    bFixed = record.bFixed.Value();
    strUsername = record.strUsername.Value();
    // An object can be filled more than once, and clear comes through here too, so an earlier
    // password is overwritten before the new one takes its place.
    Platform::wipeChars(strPassword.str(), static_cast<size_t>(strPassword.length()));
    strPassword = record.strPassword.Value();
    strRealname = record.strRealname.Value();
    strDirectoryID = record.strDirectoryID.Value();
    guidGroup = record.guidGroup.Value();
    bCanLogon = record.bCanLogon.Value();
    bValidSet = record.bValidSet.Value();
    dtValid = record.dtValid.Value();
    dtCreated = record.dtCreated.Value();
    dtLastLogin = record.dtLastLogin.Value();
    return true;
}

void Layer::FUser::clear()
{
    // Filling from a default record resets the data and wipes the password. The base class then
    // resets the number, which FillSelf does not touch.
    FillSelf(Structs::User());
    FNamedObject::clear();
}

bool Layer::FGroup::FillSelf(Structs::Group& record)
{
    strGroupname = record.strGroupname.Value();
    bFixed = record.bFixed.Value();
    bCanLogon = record.bCanLogon.Value();
    bRestrictedAccess = record.bRestrictedAccess.Value();
    guidGroup = record.guidGroup.Value();
    guidRole = record.guidRole.Value();
    FTimeGUIController::ServerTimeToDisplayTimeUTC(record.strStartTimeUTC.Value().c_str(), dtStart);
    FTimeGUIController::ServerTimeToDisplayTimeUTC(record.strEndTimeUTC.Value().c_str(), dtEnd);
    // One allocation at the list's length: the list is bounded by the
    // package it came in.
    const long count = static_cast<long>(record.listRootnodes.ArrayItemCount());
    // Built directly because the GUIDs sit inside list records, not in a plain array that
    // setRootnodes could take. The order is the same: fill the new array, then free the old one,
    // so refilling a group does not leak its nodes.
    FGUID* nodes = count > 0 ? new FGUID[static_cast<size_t>(count)] : nullptr;
    for (long i = 0; i < count; ++i) {
        nodes[i] = record.listRootnodes[static_cast<unsigned int>(i)].guidRootnode.Value();
    }
    delete[] guidRootnodes;
    guidRootnodes = nodes;
    iRootnodeCount = count;
    return true;
}

void Layer::FGroup::clear()
{
    // A named object is needed, since FillSelf takes a non-const reference and cannot bind to a
    // temporary.
    Structs::Group empty;
    FillSelf(empty);
    FNamedObject::clear();
}

bool Layer::FRole::FillSelf(Structs::Role& record)
{
    strRolename = record.strRolename.Value();
    bFixed = record.bFixed.Value();
    guidRole = record.guidRole.Value();
    bAllowUseUsermanager = record.bAllowUseUsermanager.Value();
    bAllowCreateUser = record.bAllowCreateUser.Value();
    bAllowEditUser = record.bAllowEditUser.Value();
    bAllowDeleteUser = record.bAllowDeleteUser.Value();
    bAllowChangePassword = record.bAllowChangePassword.Value();
    bAllowChangeGlobalSettings = record.bAllowChangeGlobalSettings.Value();
    bAllowMoveRemoteComputers = record.bAllowMoveRemoteComputers.Value();
    bAllowChangeRemoteComputers = record.bAllowChangeRemoteComputers.Value();
    bAllowDeleteRemoteComputers = record.bAllowDeleteRemoteComputers.Value();
    bAllowSupport = record.bAllowSupport.Value();
    bAllowPresentation = record.bAllowPresentation.Value();
    bAllowConference = record.bAllowConference.Value();
    bAllowRemote = record.bAllowRemote.Value();
    iMaxParallelSessions = record.iMaxParallelSessions.Value();
    // Derived here and not sent by the server: a maximum of 0 counts as set, -1 does not.
    bMaxParallelSessionsSet = iMaxParallelSessions >= 0;
    bAllowShowConferencesOfOtherUsers = record.bAllowShowConferencesOfOtherUsers.Value();
    bAllowEditFolder = record.bAllowEditFolder.Value();
    bAllowCreateFolder = record.bAllowCreateFolder.Value();
    bAllowMoveFolder = record.bAllowMoveFolder.Value();
    bAllowDeleteFolder = record.bAllowDeleteFolder.Value();
    return true;
}

void Layer::FRole::clear()
{
    Structs::Role empty;
    FillSelf(empty);
    FNamedObject::clear();
}

// --- Data layer --------------------------------------------------------------

Layer::~FUserManagerDataLayer()
{
    // Pointers that the Create methods returned for kept objects end here. Objects made with add
    // false belong to their callers and are not touched.
    m_lstUsers.removeAll();
    m_lstRoles.removeAll();
    ClearGroups();
    m_lstFolders.removeAll();
}

Layer::FUser* Layer::CreateUser(bool add, unsigned int id)
{
    return add ? m_lstUsers.add(FUser(static_cast<int32_t>(id))) : new FUser(static_cast<int32_t>(id));
}

Layer::FGroup* Layer::CreateGroup(bool add, unsigned int id)
{
    return add ? m_lstGroups.add(FGroup(static_cast<int32_t>(id))) : new FGroup(static_cast<int32_t>(id));
}

Layer::FRole* Layer::CreateRole(bool add, unsigned int id)
{
    return add ? m_lstRoles.add(FRole(static_cast<int32_t>(id))) : new FRole(static_cast<int32_t>(id));
}

Layer::FFolder* Layer::CreateFolder(unsigned int id)
{
    return m_lstFolders.add(FFolder(static_cast<int32_t>(id)));
}

void Layer::ClearGroups()
{
    // The manager's group counter is not reset, so groups added later go on with higher numbers.
    m_lstGroups.removeAll();
}

// --- The manager -------------------------------------------------------------

FUserManager::FUserManager(FReference<FComSession> session)
    : m_refData(new FUserManagerDataLayer()), m_refSession(session)
{
    // Comes last, when all members are initialised, because a handler may run as soon as its
    // delegate is added.
    subscribe(true);
}

FUserManager::~FUserManager()
{
    subscribe(false);
}

// Both directions build new delegates, so removal relies on the event matching a delegate by its
// object and method, not by its address. An event added here must also be removed here, or it
// would keep calling a destroyed manager.
void FUserManager::subscribe(bool add)
{
    if (!m_refSession) {
        return;
    }
    FComSession& s = *m_refSession;
    using Self = FUserManager;
    auto chunk = new FComSession::GetUsersChunkDelegate<Self>(this, &Self::eventhandler_GetUsersChunk);
    auto reply = new FComSession::GetUsersReplyDelegate<Self>(this, &Self::eventhandler_GetUsersReply);
    auto settings = new FComSession::GetUMSettingsDelegate<Self>(this, &Self::eventhandler_GetUMSettings);
    // Shares the handler of GetUMSettings, so saved settings also reach listeners as
    // UMSettingsReceived.
    auto saved = new FComSession::SaveUMSettingsDelegate<Self>(this, &Self::eventhandler_GetUMSettings);
    auto savedReply = new FComSession::SaveUMSettingsReplyDelegate<Self>(this, &Self::eventhandler_SaveUMSettingsReply);
    if (add) {
        s.GetUsersChunk.add(chunk);
        s.GetUsersReply.add(reply);
        s.GetUMSettings.add(settings);
        s.SaveUMSettings.add(saved);
        s.SaveUMSettingsReply.add(savedReply);
    } else {
        s.GetUsersChunk.remove(chunk);
        s.GetUsersReply.remove(reply);
        s.GetUMSettings.remove(settings);
        s.SaveUMSettings.remove(saved);
        s.SaveUMSettingsReply.remove(savedReply);
    }
}

bool FUserManager::admits(long count)
{
    // The count is taken before the addition: with a bound of 100,000, a list of 99,999 accepts
    // one more and a list of 100,000 refuses.
    if (count < static_cast<long>(FComGetUserManagerMaxObjects())) {
        return true;
    }
    if (!m_bDropLogged) {
        // One flag serves all four kinds, so a transfer that overruns with both users and groups
        // logs a single line.
        m_bDropLogged = true;
        // In the session's own log, beside the messages that caused it.
        FLogRecord record;
        record << "UserManager" << "Objects past the bound of one kind are dropped for the rest of this transfer:"
               << FComGetUserManagerMaxObjects();
        m_refSession->addLogRecord(record);
    }
    return false;
}

namespace {

// A kind is taken when its counts say the item is new and it names an object.
template <class Object>
bool takes(int32_t sent, int32_t total, const Object& object)
{
    // With a total of 3, sent counts of 0, 1 and 2 are taken and 3 is not. A kind that the chunk
    // leaves at 0 of 0 fails the second test.
    return total != sent && total > 0 && !object.onGetObjectGUID().isCleared();
}

}  // namespace

void FUserManager::eventhandler_GetUsersChunk(FComSession*, ChunkArg& arg)
{
    FUserManagerDataLayer& data = *m_refData;
    // The four kinds are tested independently, so one chunk can add up to one object of each.
    // takes runs first, so admits logs a drop only for a real item, and the number rises only for
    // objects that are kept, starting at 1.
    if (takes(arg.iNumUsersSent, arg.iNumUsersTotal, arg.user) && admits(data.Users().getCount())) {
        // The reference is to the data base class on purpose: the assignment then copies only the
        // data. Through FUser it would also copy the event object's iId of -1 over the new number.
        FUserManagerDataLayer::FUserData& made = *data.CreateUser(true, static_cast<unsigned int>(++m_iUsers));
        made = arg.user;
    }
    if (takes(arg.iNumGroupsSent, arg.iNumGroupsTotal, arg.group) && admits(data.Groups().getCount())) {
        FUserManagerDataLayer::FGroupData& made = *data.CreateGroup(true, static_cast<unsigned int>(++m_iGroups));
        made = arg.group;
    }
    if (takes(arg.iNumRolesSent, arg.iNumRolesTotal, arg.role) && admits(data.Roles().getCount())) {
        FUserManagerDataLayer::FRoleData& made = *data.CreateRole(true, static_cast<unsigned int>(++m_iRoles));
        made = arg.role;
    }
    if (takes(arg.iNumFoldersSent, arg.iNumFoldersTotal, arg.folder) && admits(data.Folders().getCount())) {
        FUserManagerDataLayer::FFolder& made = *data.CreateFolder(static_cast<unsigned int>(++m_iFolders));
        // Copied field by field, which likewise leaves the folder's own number alone.
        made.guidFolder = arg.folder.guidFolder;
        made.strFoldername = arg.folder.strFoldername;
        made.guidParentFolder = arg.folder.guidParentFolder;
    }
}

void FUserManager::eventhandler_GetUsersReply(FComSession*, ReplyArg& arg)
{
    // Stored before the event is raised, so a listener that asks TransferState already reads the
    // result of this transfer.
    m_iTransferState.store(arg.bSuccess ? 2 : 0);
    // A new transfer may log its own drop.
    m_bDropLogged = false;
    GetUsersReply.raise(this, arg);
}

void FUserManager::eventhandler_GetUMSettings(FComSession*, SettingsArg&)
{
    // The argument carries none of the settings. For received settings the session has stored the
    // policy before this runs, so a listener that calls TestPWStrength gets the new rules.
    ReplyArg fresh;
    UMSettingsReceived.raise(this, fresh);
}

void FUserManager::eventhandler_SaveUMSettingsReply(FComSession*, ReplyArg& arg)
{
    SaveUMSettingsReply.raise(this, arg);
}

namespace {

// Compares exact characters and stops at the first match. An empty text or an empty set gives
// false.
bool containsAny(const wchar_t* text, const wchar_t* set)
{
    for (const wchar_t* c = set; *c != 0; ++c) {
        for (const wchar_t* t = text; *t != 0; ++t) {
            if (*t == *c) {
                return true;
            }
        }
    }
    return false;
}

// Only the listed characters count: an accented letter satisfies neither letter rule, and a space
// or a dollar sign is not a special character.
const wchar_t capitals[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const wchar_t noncapitals[] = L"abcdefghijklmnopqrstuvwxyz";
const wchar_t digits[] = L"0123456789";
const wchar_t specials[] = L"#?!,.+*@_\\/%()[]=-";

}  // namespace

// Reports only the first broken rule, in the order length, capital, small letter, digit, special
// character. With a minimum of 8 and complexity on, "Passw0rd" gets through to the last rule and
// fails there, while "Passw0rd!" passes. On success the message is not written, so callers must go
// by the return value.
bool FUserManager::TestPWStrength(FGStr<wchar_t>, FGStr<wchar_t> password, FUserInfoMsg& message)
{
    // One copy of the policy serves the whole check, so settings arriving meanwhile cannot mix old
    // and new rules. Without a session the default settings apply.
    const FComLoginManager::UserManagerSettingsArg policy =
        m_refSession ? m_refSession->PasswordPolicy() : FComLoginManager::UserManagerSettingsArg();
    // A policy minimum of 0 or less becomes 1, so an empty password fails under every policy.
    const int32_t minimum = policy.iMinPWLen > 0 ? policy.iMinPWLen : 1;
    const wchar_t* text = password.c_str();
    const long length = password.length();
    bool passes = true;
    if (length == 0 || length < minimum) {
        message.strMessage = L"UM_USER_PASSWORDTOSHORT";
        FMStr<wchar_t> value;
        value.appendValueOf(static_cast<int>(minimum), 0, false);
        // The length rule alone fills the value, with the minimum that applied, for example 8 when
        // a password has 7 characters.
        message.strValue = value.c_str();
        passes = false;
    } else if (!policy.bUseComplexPW) {
        passes = true;
    } else if (!containsAny(text, capitals)) {
        message.strMessage = L"UM_ERROR_PW_CAPITAL";
        passes = false;
    } else if (!containsAny(text, noncapitals)) {
        message.strMessage = L"UM_ERROR_PW_NONCAPITAL";
        passes = false;
    } else if (!containsAny(text, digits)) {
        message.strMessage = L"UM_ERROR_PW_NUMBER";
        passes = false;
    } else if (!containsAny(text, specials)) {
        message.strMessage = L"UM_ERROR_PW_SONDERZEICHEN";
        passes = false;
    }
    // Each branch sets passes instead of returning, so every outcome reaches this wipe. It must
    // stay after the last use of text, which points into the password.
    Platform::wipeChars(password.str(), static_cast<size_t>(length));
    return passes;
}

}  // namespace FSpace
