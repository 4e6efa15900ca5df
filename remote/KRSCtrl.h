#pragma once

// The vocabulary of the service pipe: pipe names, element and attribute
// names, and the one command word. The pipe names are wide (they name
// messengers); every other name is 8-bit text as it travels.

#include <cstddef>

namespace FSpace::KRSCtrl {

extern const wchar_t* const Pipe_RemoteClient;
extern const wchar_t* const Pipe_RemoteServer;

extern const char* const Tag_GetStatus;
extern const char* const Tag_Status;
extern const char* const Tag_Proxy;
extern const char* const Tag_GetServerStatus;
extern const char* const Tag_ServerStatus;
extern const char* const Tag_RegisterAgent;
extern const char* const Tag_UnregisterAgent;
extern const char* const Tag_RequestResult;
extern const char* const Tag_ClientLauched;
extern const char* const Attr_ProcessID;
extern const char* const Tag_Pause;
extern const char* const Tag_Continue;
extern const char* const Tag_RebootSystem;
extern const char* const Attr_SessionID;
extern const char* const Attr_UserID;
extern const char* const Attr_RequestData;
extern const char* const Attr_StatusCode;
extern const char* const Attr_Name;
extern const char* const Attr_Value;
extern const char* const Attr_Server;
extern const char* const Attr_Version;
extern const char* const Attr_LastError;
extern const char* const Attr_SubProcessSessions;
extern const char* const Attr_RemoteRegistrationName;
extern const char* const Attr_Time;
extern const char* const Attr_Priority;
extern const char* const Tag_ServiceCommand;
extern const char* const Attr_Command;
extern const char* const Attr_Parameters;
extern const char* const Attr_Executable;

// The service's own names.
extern const char* const Tag_RemoteAccess;
extern const char* const Attr_RemoteAccessIntervalEnabled;
extern const char* const Attr_RemoteAccessFrom;
extern const char* const Attr_RemoteAccessUntil;
extern const char* const Tag_LockedStatus;
extern const char* const Attr_Locked;
extern const char* const Cmd_ExecuteProcess;

// Ours, in no name table: the command line a reboot request hands the
// service for the client it starts afterwards.
extern const char* const Attr_CommandLine;

// One row of a name table: the constant's name and its text (a pipe name
// narrowed to its bytes).
struct NameRow {
    const char* constant;
    const char* text;
};

// The client library's table and the service's, each in its own order.
extern const NameRow ClientNames[];
extern const std::size_t ClientNameCount;
extern const NameRow ServiceNames[];
extern const std::size_t ServiceNameCount;

}  // namespace FSpace::KRSCtrl
