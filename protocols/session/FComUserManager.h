#pragma once

// The client's copy of the server's user database: users, groups, roles and
// folders as objects made from the server's records (FUserManagerDataLayer),
// and FUserManager, which collects them from the session's user-manager
// events and checks passwords against the server's policy.
//
// Threads: the data layer has no lock. FUserManager's handlers run on the
// session's receive path, one message at a time, and are the only writers;
// its destructor removes its subscriptions first, which waits for a handler
// in progress. Readers of the data layer on another thread must order
// themselves after the writes they read (through an event of the manager).
// TestPWStrength may run on any thread.

#include <atomic>
#include <cstdint>

#include "FComLoginManager.h"
#include "FComStructsUser.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeTime.h"

namespace FSpace {

class FComSession;

// The most objects of one kind that a user manager keeps: the environment
// variable "KMO_USER_MANAGER_MAX_OBJECTS" (a decimal count, at least 1), else
// 100,000; a set value (0 restores the default) takes precedence.
inline constexpr uint32_t FComUserManagerDefaultMaxObjects = 100000u;
uint32_t FComGetUserManagerMaxObjects();
void FComSetUserManagerMaxObjects(uint32_t count);

class FUserManagerDataLayer {
public:
    // Holds a secret: strPassword, overwritten when the record ends.
    struct FUserData {
        FGUID guidUser;
        bool bFixed = false;
        FGStr<wchar_t> strUsername;
        FGStr<wchar_t> strPassword;
        FGStr<wchar_t> strRealname;
        FGStr<wchar_t> strDirectoryID;
        FGUID guidGroup;
        bool bCanLogon = false;
        bool bValidSet = false;
        FTime dtCreated;
        FTime dtLastLogin;
        FTime dtValid;

        FUserData() = default;
        FUserData(const FUserData&) = default;
        FUserData& operator=(const FUserData& other);
        ~FUserData();
    };

    struct FGroupData {
        FGUID guidGroup;
        FGStr<wchar_t> strGroupname;
        FGUID guidRole;
        bool bCanLogon = false;
        bool bRestrictedAccess = false;
        FTime dtStart;
        FTime dtEnd;
        FGUID* guidRootnodes = nullptr;  // owned, iRootnodeCount entries
        long iRootnodeCount = 0;
        bool bFixed = false;

        FGroupData() = default;
        FGroupData(const FGroupData& other);
        FGroupData& operator=(const FGroupData& other);
        ~FGroupData();
        // Replaces the root nodes with count entries, allocated once.
        void setRootnodes(const FGUID* nodes, long count);
    };

    struct FRoleData {
        FGUID guidRole;
        bool bFixed = false;
        FGStr<wchar_t> strRolename;
        bool bAllowUseUsermanager = false;
        bool bAllowCreateUser = false;
        bool bAllowEditUser = false;
        bool bAllowDeleteUser = false;
        bool bAllowChangePassword = false;
        bool bAllowChangeGlobalSettings = false;
        bool bAllowMoveRemoteComputers = false;
        bool bAllowChangeRemoteComputers = false;
        bool bAllowDeleteRemoteComputers = false;
        bool bAllowSupport = false;
        bool bAllowPresentation = false;
        bool bAllowConference = false;
        bool bAllowRemote = false;
        bool bMaxParallelSessionsSet = false;
        int32_t iMaxParallelSessions = 0;
        bool bAllowShowConferencesOfOtherUsers = false;
        bool bAllowEditFolder = false;
        bool bAllowCreateFolder = false;
        bool bAllowMoveFolder = false;
        bool bAllowDeleteFolder = false;
    };

    struct FFolderData {
        FGUID guidFolder;
        FGStr<wchar_t> strFoldername;
        FGUID guidParentFolder;
    };

    // The data of an object and the number it was created with (-1 in an
    // event's objects and after clear).
    template <class T>
    class FNamedObject : public T {
    public:
        explicit FNamedObject(int32_t id = -1) : iId(id) {}
        virtual ~FNamedObject() = default;
        FNamedObject(const FNamedObject&) = default;
        FNamedObject& operator=(const FNamedObject&) = default;

        virtual FGStr<wchar_t> onGetDisplayName() const = 0;
        virtual void clear() { iId = -1; }
        virtual bool isValid() const { return !onGetObjectGUID().isCleared(); }
        virtual FGUID onGetObjectGUID() const = 0;

        int32_t iId;
    };

    class FUser : public FNamedObject<FUserData> {
    public:
        using FNamedObject::FNamedObject;
        // The full name, never the user name.
        FGStr<wchar_t> onGetDisplayName() const override { return strRealname; }
        void clear() override;
        FGUID onGetObjectGUID() const override { return guidUser; }
        // Every field from the member of the same name; guidAgent is not kept.
        bool FillSelf(const Structs::User& record);
    };

    class FGroup : public FNamedObject<FGroupData> {
    public:
        using FNamedObject::FNamedObject;
        FGStr<wchar_t> onGetDisplayName() const override { return strGroupname; }
        void clear() override;
        FGUID onGetObjectGUID() const override { return guidGroup; }
        // The times are read from the server's texts; an unreadable one
        // leaves a cleared time.
        bool FillSelf(Structs::Group& record);
    };

    class FRole : public FNamedObject<FRoleData> {
    public:
        using FNamedObject::FNamedObject;
        FGStr<wchar_t> onGetDisplayName() const override { return strRolename; }
        void clear() override;
        FGUID onGetObjectGUID() const override { return guidRole; }
        // bMaxParallelSessionsSet when the maximum is 0 or more; the
        // record's log-on, update, mapping and wake flags are not kept.
        bool FillSelf(Structs::Role& record);
    };

    class FFolder : public FNamedObject<FFolderData> {
    public:
        using FNamedObject::FNamedObject;
        FGStr<wchar_t> onGetDisplayName() const override { return strFoldername; }
        // Only the number: the folder keeps its data.
        void clear() override { FNamedObject::clear(); }
        FGUID onGetObjectGUID() const override { return guidFolder; }
    };

    FUserManagerDataLayer() = default;
    FUserManagerDataLayer(const FUserManagerDataLayer&) = delete;
    FUserManagerDataLayer& operator=(const FUserManagerDataLayer&) = delete;
    ~FUserManagerDataLayer();

    // An empty object numbered id; with add the data layer keeps it (the
    // address stays valid while it does), else the caller owns it.
    FUser* CreateUser(bool add, unsigned int id);
    FGroup* CreateGroup(bool add, unsigned int id);
    FRole* CreateRole(bool add, unsigned int id);
    FFolder* CreateFolder(unsigned int id);
    void ClearGroups();

    const FList<FUser>& Users() const { return m_lstUsers; }
    const FList<FGroup>& Groups() const { return m_lstGroups; }
    const FList<FRole>& Roles() const { return m_lstRoles; }
    const FList<FFolder>& Folders() const { return m_lstFolders; }

private:
    // The lists grow geometrically and keep their order.
    FList<FUser> m_lstUsers;
    FList<FGroup> m_lstGroups;
    FList<FRole> m_lstRoles;
    FList<FFolder> m_lstFolders;
};

// The argument of the session's GetUsersChunk, SaveUser, SaveGroup and
// SaveRole events (the session names it GetUsersChunkArg).
struct FComSessionGetUsersChunkArg {
    int32_t iNumUsersSent = 0;
    int32_t iNumUsersTotal = 0;
    FUserManagerDataLayer::FUser user;
    int32_t iNumGroupsSent = 0;
    int32_t iNumGroupsTotal = 0;
    FUserManagerDataLayer::FGroup group;
    int32_t iNumRolesSent = 0;
    int32_t iNumRolesTotal = 0;
    FUserManagerDataLayer::FRole role;
    int32_t iNumFoldersSent = 0;
    int32_t iNumFoldersTotal = 0;
    FUserManagerDataLayer::FFolder folder;
};

// The outcome of a password check: a message key and a value for it.
struct FUserInfoMsg {
    FGStr<wchar_t> strMessage;
    FGStr<wchar_t> strValue;
};

class FUserManager {
public:
    using ReplyArg = FComSessionUserLoginReplyArg;
    using ChunkArg = FComSessionGetUsersChunkArg;
    using SettingsArg = FComLoginManager::UserManagerSettingsArg;

    // Subscribes to the session's user-manager events.
    explicit FUserManager(FReference<FComSession> session);
    // Unsubscribes first, so no handler runs on a destroyed manager.
    ~FUserManager();
    FUserManager(const FUserManager&) = delete;
    FUserManager& operator=(const FUserManager&) = delete;

    void eventhandler_GetUsersChunk(FComSession* session, ChunkArg& arg);
    void eventhandler_GetUsersReply(FComSession* session, ReplyArg& arg);
    void eventhandler_GetUMSettings(FComSession* session, SettingsArg& arg);
    void eventhandler_SaveUMSettingsReply(FComSession* session, ReplyArg& arg);

    // Checks a password against the session's current policy; the first
    // text is not read. False with the key of the first rule broken.
    bool TestPWStrength(FGStr<wchar_t> unused, FGStr<wchar_t> password, FUserInfoMsg& message);

    // 0, or 2 after a successful end of a transfer.
    int32_t TransferState() const { return m_iTransferState.load(); }
    FRef<FUserManagerDataLayer> DataLayer() const { return m_refData; }

    FEvent<FUserManager, ReplyArg> GetUsersReply{true};
    FEvent<FUserManager, ReplyArg> UMSettingsReceived{true};
    FEvent<FUserManager, ReplyArg> SaveUMSettingsReply{true};

private:
    void subscribe(bool add);
    // True when one more object of a kind holding count fits; logs the
    // first refusal of a transfer.
    bool admits(long count);

    FRef<FUserManagerDataLayer> m_refData;
    FReference<FComSession> m_refSession;
    // Touched only by the handlers, one message at a time.
    int32_t m_iUsers = 0;
    int32_t m_iGroups = 0;
    int32_t m_iRoles = 0;
    int32_t m_iFolders = 0;
    bool m_bDropLogged = false;
    std::atomic<int32_t> m_iTransferState{0};
};

}  // namespace FSpace
