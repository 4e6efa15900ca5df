/*
 * Turns a scripted user database into the serialized records of one transfer and pushes them to a
 * link. transfer() copies the database, alters the copy as the switches ask, has fillKind() write
 * each kind's counts and record into chunk after chunk, and ends with the reply. stream() sends
 * these records in that order through the services. No state is kept between calls.
 */
#include "LoopbackSessionUsers.h"

#include <algorithm>

#include "LoopbackSessionServices.h"

namespace FSpace::Server {

namespace {

using Services = LoopbackSessionServices;

// The counts and the record of one kind in chunk k.
template <class Record>
void fillKind(const std::vector<Record>& items, size_t k, const LoopbackSessionUsers::Switches& switches,
              FValue<int, FTypeIdOf<int>::value>& sent, FValue<int, FTypeIdOf<int>::value>& total, Record& record)
{
    const int n = static_cast<int>(items.size());
    total.Value() = n;
    if (k < items.size()) {
        // With three users the chunks carry sent = 0, 1, 2, or 1, 2, 3 when oneBased is set.
        sent.Value() = static_cast<int>(k) + (switches.oneBased ? 1 : 0);
        Services::assignKeepingName(record, items[k]);
    } else {
        // This kind ran out in an earlier chunk, so sent stays at n, with oneBased too. An empty
        // kind has no last record to repeat, hence the check of n before back().
        sent.Value() = n;
        if (switches.repeatExhausted && n > 0) {
            Services::assignKeepingName(record, items.back());
        }
    }
}

}  // namespace

std::vector<std::string> LoopbackSessionUsers::transfer(const Database& source, const Switches& switches)
{
    Database database = source;
    if (switches.clearGuids) {
        for (auto& u : database.users) {
            u.guidUser.Value() = FGUID();
        }
        for (auto& g : database.groups) {
            g.guidGroup.Value() = FGUID();
        }
        for (auto& r : database.roles) {
            r.guidRole.Value() = FGUID();
        }
        for (auto& f : database.folders) {
            f.guidFolder.Value() = FGUID();
        }
    }
    for (auto& g : database.groups) {
        if (switches.unreadableTimes) {
            g.strStartTimeUTC.Value() = L"not a time";
            g.strEndTimeUTC.Value() = L"--:--";
        }
    }
    if (!database.groups.empty()) {
        for (long i = 0; i < switches.extraRootnodes; ++i) {
            Structs::RootnodeEntry entry;
            // The first field counts from 1, so the added nodes differ from one another and none
            // has a cleared GUID, even with clearGuids on.
            entry.guidRootnode.Value() = FGUID(static_cast<unsigned int>(i + 1), 0x7e57, 0, 0, 0, 0, 0, 0, 0, 1);
            database.groups.front().listRootnodes.ArrayAdd(
                FValue<Structs::RootnodeEntry, FTypeIdOf<Structs::RootnodeEntry>::value>("RootnodeEntry", entry));
        }
    }
    // The longest kind sets the number of chunks: 3 users and 1 group make 3, with the group
    // exhausted in the second and third. Four empty lists make none, and only the reply goes out.
    const size_t chunks = std::max({database.users.size(), database.groups.size(), database.roles.size(),
                                    database.folders.size()});
    std::vector<std::string> out;
    out.reserve(chunks + 1);
    for (size_t k = 0; k < chunks; ++k) {
        Structs::GetUsersChunk chunk;
        fillKind(database.users, k, switches, chunk.iNumUsersSent, chunk.iNumUsersTotal, chunk.user.Value());
        fillKind(database.groups, k, switches, chunk.iNumGroupsSent, chunk.iNumGroupsTotal, chunk.group.Value());
        fillKind(database.roles, k, switches, chunk.iNumRolesSent, chunk.iNumRolesTotal, chunk.role.Value());
        fillKind(database.folders, k, switches, chunk.iNumFoldersSent, chunk.iNumFoldersTotal, chunk.folder.Value());
        out.push_back(Services::headerOf(chunk));
    }
    Structs::GetUsersReply reply;
    // A scripted failure does not shorten the transfer: the chunks still come before the reply.
    reply.base.Value().bSuccess = switches.success;
    reply.base.Value().iErrorCode = switches.errorCode;
    out.push_back(Services::headerOf(reply));
    return out;
}

void LoopbackSessionUsers::stream(LoopbackSessionServices& services, size_t link, const Database& database,
                                  const Switches& switches)
{
    for (const std::string& header : transfer(database, switches)) {
        services.pushHeader(link, header);
    }
}

LoopbackSessionUsers::Database LoopbackSessionUsers::manyUsers(long n)
{
    Database database;
    // n must not be negative, as the cast would turn it into a huge size.
    database.users.resize(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        Structs::User& user = database.users[static_cast<size_t>(i)];
        user.guidUser.Value() = FGUID(static_cast<unsigned int>(i + 1), 0x05e7, 0, 0, 0, 0, 0, 0, 0, 2);
        user.strUsername.Value() = FGStr<wchar_t>((L"user" + std::to_wstring(i + 1)).c_str());
    }
    return database;
}

}  // namespace FSpace::Server
