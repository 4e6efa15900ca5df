#pragma once

// Every record class of the session protocol, for tests and fuzzing that
// walk all of them. Listing them here is not a claim about their content:
// the expected content is in records_table.txt.

#include "FComStructs.h"

namespace kmo_records {

template <class... R>
struct RecordTypes {
    static constexpr size_t count = sizeof...(R);
};

namespace S = FSpace::Structs;

using AllRecords = RecordTypes<
    // shared bases
    S::ReplyBase, S::SessionConnectedBase,
    // session control
    S::SessionOpen, S::SessionOpenDelay, S::SessionOpenReply, S::Redirect, S::SessionConnect,
    S::SessionConnectReply, S::ClientRequestingJoin, S::ClientPermitJoin, S::SessionDisconnect,
    S::SessionDisconnectReply, S::SessionClose, S::SessionCloseReply, S::SessionTunnelConnected,
    S::RPCSetPresentator, S::RPCSetController, S::CapabilityHandshake, S::CapabilityHandshakeReply,
    // participants, data and slots
    S::Client, S::ClientUpdateNotification, S::ClientLeftNotification, S::SessionInfo, S::SessionSendData,
    S::SessionData, S::SessionNotification, S::ClientBufferInfo, S::SessionSendDataReply, S::SessionBufferInfo,
    S::SessionNoop, S::SessionSetRecording, S::SessionRecordingState, S::SessionSlotData,
    S::SessionBeginUpdateSlots, S::SessionEndUpdateSlots, S::SessionUpdateSlot, S::SessionUpdateSlotReply,
    S::SessionRequestManualSlot, S::SessionClearSlot, S::SessionClearSlotNotification,
    // administration, settings, reservations
    S::SessionSetPassword, S::SessionSetUsername, S::SessionLock, S::SessionDisconnectClient, S::SessionSetMaster,
    S::SessionSetPasswordReply, S::SessionSetUsernameReply, S::SessionLockReply, S::SessionDisconnectClientReply,
    S::SessionSetMasterReply, S::SessionSaveSettingReply, S::SaveLogInformation, S::SessionSaveSetting,
    S::SessionLoadSetting, S::SessionLoadSettingReply, S::LoadSetting, S::SaveSetting, S::Reservation,
    S::GetReservations, S::UpdateReservation, S::UseReservation, S::JoinReservation, S::JoinReservationInfo,
    // log, messages, service administration
    S::LogEntry, S::SendSessionLogEntry, S::Noop, S::Echo, S::EchoReply, S::SessionConnectGUIDToID,
    S::SessionConnectGUIDToIDReply, S::SessionSendMessage, S::SessionMessage, S::GetMyAgentUsers,
    S::ShortUserInfo, S::GetMyAgentUsersReply, S::XMLRPCGrantAccessPending, S::ServiceAdminService,
    S::ServiceAdminFolder, S::ServiceAdminGetServersReply, S::ServiceAdminGetCountReply,
    S::ServiceAdminCreateFolderReply, S::ServiceAdminSaveServiceReply, S::ServiceAdminSaveFolderReply,
    S::ServiceAdminAddOrDeleteFavoriteReply, S::ServiceAdminDeleteServiceOrFolderReply,
    S::ServiceAdminPerformWOLReply, S::ServiceConnectReply,
    // user manager
    S::Role, S::LoginUser, S::LoginUserReply, S::User, S::RootnodeEntry, S::Group, S::ReFolder, S::GetUsersChunk,
    S::GetUsersReply, S::ChangePasswordReply, S::SaveUserReply, S::SaveUserBulkReply, S::DeleteUserReply,
    S::SaveGroupReply, S::DeleteGroupReply, S::SaveRoleReply, S::DeleteRoleReply, S::UserManagerSaveSettingsReply,
    S::UserManagerSettings>;

// Calls f.template operator()<R>() for every record class R, in list order.
template <class F, class... R>
void forEachRecord(RecordTypes<R...>, F&& f)
{
    (f.template operator()<R>(), ...);
}

template <class F>
void forEachRecord(F&& f)
{
    forEachRecord(AllRecords{}, static_cast<F&&>(f));
}

// The member tables of every record class, in list order.
inline const FSpace::FRecordLayout* const* allLayouts()
{
    static const FSpace::FRecordLayout* const* layouts = [] {
        static const FSpace::FRecordLayout* table[AllRecords::count];
        size_t next = 0;
        forEachRecord([&]<class R>() { table[next++] = &FSpace::FRecordLayoutOf<R>(); });
        return table;
    }();
    return layouts;
}

}  // namespace kmo_records
