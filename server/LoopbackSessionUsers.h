#pragma once

// The loopback server's user database: a scripted set of users, groups,
// roles and folders streamed to a link as the server does it, one item of
// each kind per "GetUsersChunk" with its sent and total counts, then one
// "GetUsersReply". The counts are the server's: sent is the number of items
// of that kind sent before the chunk, so the last arrives with sent =
// total - 1, and a kind already exhausted carries sent = total with an
// empty record (or, by switch, its last record again).
//
// Threads: stream() on any thread; it pushes through the services.

#include <string>
#include <vector>

#include "FComStructs.h"

namespace FSpace::Server {

class LoopbackSessionServices;

class LoopbackSessionUsers {
public:
    struct Database {
        std::vector<Structs::User> users;
        std::vector<Structs::Group> groups;
        std::vector<Structs::Role> roles;
        std::vector<Structs::ReFolder> folders;
    };

    struct Switches {
        bool oneBased = false;         // sent counts from 1: the last item arrives with sent = total
        bool repeatExhausted = false;  // an exhausted kind repeats its last record
        bool clearGuids = false;       // every item's own GUID cleared
        bool unreadableTimes = false;  // group times that are no time
        long extraRootnodes = 0;       // root nodes added to the first group
        bool success = true;           // the closing reply's outcome
        int errorCode = 0;
    };

    // The records of one transfer, in order: the chunks, then the reply.
    static std::vector<std::string> transfer(const Database& database, const Switches& switches);
    // Pushes them to the link.
    static void stream(LoopbackSessionServices& services, size_t link, const Database& database,
                       const Switches& switches);
    // A database of n users (and nothing else), user i named "user<i>".
    static Database manyUsers(long n);
};

}  // namespace FSpace::Server
