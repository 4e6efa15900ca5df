// What an automatic update does outside the window: the received program
// checked and put in place of the running one, the record that carries the
// form to the restarted client, and that client's wait for its predecessor.
// Every reader here takes outside bytes: each bounds what it reads and
// reports a clear error instead of failing on it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace FSpace::Client {

// The record a client writes before it restarts as its update.
struct UpdateRestartRecord {
    std::string appPath;      // "AppPath": the program to start
    long long processId = 0;  // "ProcessId": the client that wrote it
    bool joinMode = false;    // "JoinMode": joined rather than created
    int32_t createType = 0;   // "CreateType": 1 support, 3 conference
    std::string clientName;   // "ClientName"
    std::string clientId;     // "ClientId": the session number's text
    // "ClientPassword": never written, taken when a record holds one.
    std::optional<std::string> clientPassword;
};

// The largest record a restarted client reads.
constexpr size_t MaxUpdateRestartRecordSize = 64 * 1024;

// The record as an XML property list.
std::string writeUpdateRestartRecord(const UpdateRestartRecord& record);
// A record from property-list bytes; none, with the reason in error, when
// the bytes are no dictionary, are larger than the bound, or lack
// "AppPath" or "ProcessId".
std::optional<UpdateRestartRecord> parseUpdateRestartRecord(const char* data, size_t length, std::string* error);

// Stores the record text for the restarted client: "kalmo/info.xml" in
// $XDG_RUNTIME_DIR (folder 0700, file 0600, made new, no link followed),
// else a file in a folder of its own made by mkdtemp under the temporary
// folder; a fixed shared name would let another user plant or read it.
// The path, or none with the reason in error.
std::optional<std::string> storeUpdateRestartRecord(const std::string& text, std::string* error);
// Reads a stored record once: a regular file of this user, not a link, at
// most MaxUpdateRestartRecordSize bytes; the file goes once read (also when
// its content is refused). The bytes, or none with the reason in error.
std::optional<std::string> takeUpdateRestartRecord(const std::string& path, std::string* error);

// Whether bytes are an ELF program of the running program's class and
// machine (what the running client requires of its replacement). The reason
// in why when not.
bool isProgramForThisMachine(const char* data, size_t length, std::string* why);
// Puts the bytes in place of the program file: a new file beside it with
// the old one's mode, synced and renamed over it (the running program keeps
// its old file). False, the old file unchanged, with the reason in error.
bool replaceProgramFile(const std::string& program, const char* data, size_t length, std::string* error);

// Waits until the process ends, at most limit; true when it has (or never
// ran).
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);

}  // namespace FSpace::Client
