/*
 * Defines the text of the pipe, element, attribute and command names, then two tables that pair
 * constant names with that text. The tables give the client side and the service side the same
 * vocabulary as plain data. They spell the text out again instead of pointing at the constants, so
 * a changed name may need the same change in both tables. Everything here is constant-initialized
 * and never written, so other units can read it even during their own static initialization.
 */
#include "KRSCtrl.h"

namespace FSpace::KRSCtrl {

// A const object at namespace scope has internal linkage unless it was declared extern before, so
// the header's declarations are what let other units link to these definitions. The tables below
// repeat the pipe names in 8-bit form, and the spellings must stay equal.
const wchar_t* const Pipe_RemoteClient = L"Kmo30RemoteClient";
const wchar_t* const Pipe_RemoteServer = L"Kmo30RemoteServer";

const char* const Tag_GetStatus = "GetStatus";
const char* const Tag_Status = "Status";
const char* const Tag_Proxy = "Proxy";
const char* const Tag_GetServerStatus = "GetServerStatus";
const char* const Tag_ServerStatus = "ServerStatus";
const char* const Tag_RegisterAgent = "RegisterAgent";
const char* const Tag_UnregisterAgent = "UnregisterAgent";
const char* const Tag_RequestResult = "RequestResult";
// The spelling is the wire's: the service knows this one.
const char* const Tag_ClientLauched = "ClientLauched";
// KRSAttributes keys its entries by pointer and not by characters, so add and look up attributes
// with the constant itself; an equal literal written elsewhere may have another address.
const char* const Attr_ProcessID = "ProcessID";
const char* const Tag_Pause = "Pause";
const char* const Tag_Continue = "Continue";
const char* const Tag_RebootSystem = "RebootSystem";
const char* const Attr_SessionID = "SessionID";
const char* const Attr_UserID = "UserID";
const char* const Attr_RequestData = "RequestData";
const char* const Attr_StatusCode = "StatusCode";
const char* const Attr_Name = "Name";
const char* const Attr_Value = "Value";
const char* const Attr_Server = "Server";
const char* const Attr_Version = "Version";
const char* const Attr_LastError = "LastError";
const char* const Attr_SubProcessSessions = "SubProcessSessions";
const char* const Attr_RemoteRegistrationName = "RemoteRegistrationName";
const char* const Attr_Time = "Time";
const char* const Attr_Priority = "Priority";
const char* const Tag_ServiceCommand = "ServiceCommand";
const char* const Attr_Command = "Command";
const char* const Attr_Parameters = "Parameters";
const char* const Attr_Executable = "Executable";

// The names from here through Cmd_ExecuteProcess have rows in ServiceNames but none in
// ClientNames.
const char* const Tag_RemoteAccess = "RemoteAccess";
// The wire text is shorter than the constant's name.
const char* const Attr_RemoteAccessIntervalEnabled = "RemoteIntervalEnabled";
const char* const Attr_RemoteAccessFrom = "RemoteAccessFrom";
const char* const Attr_RemoteAccessUntil = "RemoteAccessUntil";
const char* const Tag_LockedStatus = "LockedStatus";
const char* const Attr_Locked = "Locked";
const char* const Cmd_ExecuteProcess = "ExecuteProcess";
// Easily confused with Attr_Command, whose text is the shorter "Command"; a comparison of whole
// names does not match one with the other.
const char* const Attr_CommandLine = "CommandLine";

// Ends at Attr_Executable, before the names that belong to the service alone.
const NameRow ClientNames[] = {
    {"Pipe_RemoteClient", "Kmo30RemoteClient"},
    {"Pipe_RemoteServer", "Kmo30RemoteServer"},
    {"Tag_GetStatus", "GetStatus"},
    {"Tag_Status", "Status"},
    {"Tag_Proxy", "Proxy"},
    {"Tag_GetServerStatus", "GetServerStatus"},
    {"Tag_ServerStatus", "ServerStatus"},
    {"Tag_RegisterAgent", "RegisterAgent"},
    {"Tag_UnregisterAgent", "UnregisterAgent"},
    {"Tag_RequestResult", "RequestResult"},
    {"Tag_ClientLauched", "ClientLauched"},
    {"Attr_ProcessID", "ProcessID"},
    {"Tag_Pause", "Pause"},
    {"Tag_Continue", "Continue"},
    {"Tag_RebootSystem", "RebootSystem"},
    {"Attr_SessionID", "SessionID"},
    {"Attr_UserID", "UserID"},
    {"Attr_RequestData", "RequestData"},
    {"Attr_StatusCode", "StatusCode"},
    {"Attr_Name", "Name"},
    {"Attr_Value", "Value"},
    {"Attr_Server", "Server"},
    {"Attr_Version", "Version"},
    {"Attr_LastError", "LastError"},
    {"Attr_SubProcessSessions", "SubProcessSessions"},
    {"Attr_RemoteRegistrationName", "RemoteRegistrationName"},
    {"Attr_Time", "Time"},
    {"Attr_Priority", "Priority"},
    {"Tag_ServiceCommand", "ServiceCommand"},
    {"Attr_Command", "Command"},
    {"Attr_Parameters", "Parameters"},
    {"Attr_Executable", "Executable"},
};
// Taken from the array's size, 32 rows here, so it follows added or removed rows. It has to be
// computed in this unit, because the header declares the array without a bound and sizeof cannot
// be applied to that.
const std::size_t ClientNameCount = sizeof(ClientNames) / sizeof(ClientNames[0]);

// Lacks Pipe_RemoteServer, Tag_GetServerStatus and Tag_ServerStatus, which ClientNames has. The
// gaps shift the rows, so an index must not be carried from one table to the other: row 1 is
// Tag_GetStatus here and Pipe_RemoteServer there.
const NameRow ServiceNames[] = {
    {"Pipe_RemoteClient", "Kmo30RemoteClient"},
    {"Tag_GetStatus", "GetStatus"},
    {"Tag_Status", "Status"},
    {"Tag_Proxy", "Proxy"},
    {"Tag_RegisterAgent", "RegisterAgent"},
    {"Tag_UnregisterAgent", "UnregisterAgent"},
    {"Tag_RequestResult", "RequestResult"},
    {"Tag_ClientLauched", "ClientLauched"},
    {"Attr_ProcessID", "ProcessID"},
    {"Tag_Pause", "Pause"},
    {"Tag_Continue", "Continue"},
    {"Tag_RebootSystem", "RebootSystem"},
    {"Attr_SessionID", "SessionID"},
    {"Attr_UserID", "UserID"},
    {"Attr_RequestData", "RequestData"},
    {"Attr_StatusCode", "StatusCode"},
    {"Attr_Name", "Name"},
    {"Attr_Value", "Value"},
    {"Attr_Server", "Server"},
    {"Attr_Version", "Version"},
    {"Attr_LastError", "LastError"},
    {"Attr_SubProcessSessions", "SubProcessSessions"},
    {"Attr_RemoteRegistrationName", "RemoteRegistrationName"},
    {"Attr_Time", "Time"},
    {"Attr_Priority", "Priority"},
    {"Tag_ServiceCommand", "ServiceCommand"},
    {"Attr_Command", "Command"},
    {"Attr_Parameters", "Parameters"},
    {"Attr_Executable", "Executable"},
    {"Tag_RemoteAccess", "RemoteAccess"},
    {"Attr_RemoteAccessIntervalEnabled", "RemoteIntervalEnabled"},
    {"Attr_RemoteAccessFrom", "RemoteAccessFrom"},
    {"Attr_RemoteAccessUntil", "RemoteAccessUntil"},
    {"Tag_LockedStatus", "LockedStatus"},
    {"Attr_Locked", "Locked"},
    {"Cmd_ExecuteProcess", "ExecuteProcess"},
};
// 36 rows, of which 29 are shared with ClientNames. No null row closes the table, so a loop over
// it needs this count.
const std::size_t ServiceNameCount = sizeof(ServiceNames) / sizeof(ServiceNames[0]);

}  // namespace FSpace::KRSCtrl
