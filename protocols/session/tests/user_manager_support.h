/*
 * Turns small numbers into the XML a server would send, and turns the events that XML causes back
 * into text that a test can compare. A record's number yields its GUID and its names, so a test
 * can recognise a record by its number alone. Record texts go into a ChunkSpec, chunkXml wraps
 * them with their counts, and the test delivers the result through its session. On the way back,
 * UserManagerListener writes one line for each event it hears and keeps the last saved argument.
 */
#pragma once

// User-manager records as the server writes them, and a listener of a
// user manager's and its session's user-database events.

#include <string>
#include <vector>

#include "FComSession.h"
#include "FComUserManager.h"
#include "chat_command_support.h"

namespace FSpace::Testing {

// The GUID {n000000n-0000-0000-0000-00000000000n} of a small number.
inline FGUID numberedGuid(unsigned int n)
{
    // The last byte holds only the low eight bits of n, so 300 ends in 44. The first field holds n
    // whole and keeps such numbers distinct.
    return FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(n));
}

inline std::string guidXml(const char* name, const FGUID& guid)
{
    return std::string("<") + name + ">" + guid.toCString().c_str() + "</" + name + ">";
}

// The extra text goes in unescaped after the standard elements, so it must itself be well-formed
// XML.
inline std::string userXml(unsigned int n, const std::string& extra = std::string())
{
    return "<user>" + guidXml("guidUser", numberedGuid(n)) + "<strUsername>user" + std::to_string(n) +
           "</strUsername><strRealname>User " + std::to_string(n) + "</strRealname>" + extra + "</user>";
}
inline std::string groupXml(unsigned int n, const std::string& extra = std::string())
{
    return "<group>" + guidXml("guidGroup", numberedGuid(n)) + "<strGroupname>group" + std::to_string(n) +
           "</strGroupname>" + extra + "</group>";
}
inline std::string roleXml(unsigned int n, const std::string& extra = std::string())
{
    return "<role>" + guidXml("guidRole", numberedGuid(n)) + "<strRolename>role" + std::to_string(n) +
           "</strRolename>" + extra + "</role>";
}
inline std::string folderXml(unsigned int n)
{
    // The parent's number is n + 100, so folder 32 names parent 132, which cannot be mistaken for
    // a folder numbered below 100.
    return "<folder>" + guidXml("guidFolder", numberedGuid(n)) + "<strFoldername>folder" + std::to_string(n) +
           "</strFoldername>" + guidXml("guidParentFolder", numberedGuid(n + 100)) + "</folder>";
}

inline std::string countsXml(const char* kind, int sent, int total)
{
    // The kind is spliced into the element names: "Users", 0, 3 gives iNumUsersSent with 0 and
    // iNumUsersTotal with 3.
    return std::string("<iNum") + kind + "Sent>" + std::to_string(sent) + "</iNum" + kind + "Sent><iNum" + kind +
           "Total>" + std::to_string(total) + "</iNum" + kind + "Total>";
}

// A chunk with an item of each kind given (empty text: none) and its counts.
struct ChunkSpec {
    // Tests fill this struct by position, so the member order is part of its use. Swapping a sent
    // and a total would still compile and would change the meaning of every such list.
    int usersSent = 0, usersTotal = 0;
    std::string user;
    int groupsSent = 0, groupsTotal = 0;
    std::string group;
    int rolesSent = 0, rolesTotal = 0;
    std::string role;
    int foldersSent = 0, foldersTotal = 0;
    std::string folder;
};

inline std::string chunkXml(const ChunkSpec& c)
{
    // Counts are written even for a kind without an item, so a test can announce records that the
    // chunk does not carry.
    return "<GetUsersChunk>" + countsXml("Users", c.usersSent, c.usersTotal) + c.user +
           countsXml("Groups", c.groupsSent, c.groupsTotal) + c.group + countsXml("Roles", c.rolesSent, c.rolesTotal) +
           c.role + countsXml("Folders", c.foldersSent, c.foldersTotal) + c.folder + "</GetUsersChunk>";
}

inline std::string replyXml(const char* name, bool success, int code = 0)
{
    // The code is written on success too, as 0 unless the caller gives another.
    return std::string("<") + name + "><base><bSuccess>" + (success ? "true" : "false") +
           "</bSuccess><iErrorCode>" + std::to_string(code) + "</iErrorCode></base></" + name + ">";
}

// The ids and display names of one kind, as "id:name".
template <class Object>
std::vector<std::string> idsAndNames(const FList<Object>& list)
{
    std::vector<std::string> out;
    for (long i = 0; i < list.getCount(); ++i) {
        out.push_back(std::to_string(list[i].iId) + ":" + narrowOf(list[i].onGetDisplayName().c_str()));
    }
    return out;
}

// The manager's events and the session's save notices, as text lines.
class UserManagerListener {
public:
    // Only references are kept, so the manager and the session must outlive the listener, whose
    // destructor still reaches into both.
    UserManagerListener(FUserManager& manager, FComSession& session) : m_manager(manager), m_session(session)
    {
        subscribe(true);
    }
    ~UserManagerListener() { subscribe(false); }
    UserManagerListener(const UserManagerListener&) = delete;
    UserManagerListener& operator=(const UserManagerListener&) = delete;

    // The six events share one list, so a test checks their order across kinds as well as their
    // text.
    Heard<std::string> lines;
    // The last SaveUser, SaveGroup or SaveRole argument.
    FComSession::GetUsersChunkArg lastSaved;

private:
    using Self = UserManagerListener;
    using Reply = FComSessionUserLoginReplyArg;
    using Chunk = FComSession::GetUsersChunkArg;

    void subscribe(bool add)
    {
        // Adding and removing run through the same list of events, so the two cannot drift apart.
        // Removal passes a newly made delegate, not the pointer added earlier, and so depends on
        // the event matching delegates by what they call.
        auto change = [add](auto& event, auto* delegate) {
            if (add) {
                event.add(delegate);
            } else {
                event.remove(delegate);
            }
        };
        change(m_manager.GetUsersReply, new FEventDelegate<Self, FUserManager, Reply>(this, &Self::onReply));
        change(m_manager.UMSettingsReceived, new FEventDelegate<Self, FUserManager, Reply>(this, &Self::onSettings));
        change(m_manager.SaveUMSettingsReply, new FEventDelegate<Self, FUserManager, Reply>(this, &Self::onSaved));
        change(m_session.SaveUser, new FEventDelegate<Self, FComSession, Chunk>(this, &Self::onSaveUser));
        change(m_session.SaveGroup, new FEventDelegate<Self, FComSession, Chunk>(this, &Self::onSaveGroup));
        change(m_session.SaveRole, new FEventDelegate<Self, FComSession, Chunk>(this, &Self::onSaveRole));
    }
    void onReply(FUserManager*, Reply& arg)
    {
        // The bool prints as 1 or 0, so a failed reply with code 9 reads "GetUsersReply 0 9".
        lines.add("GetUsersReply " + std::to_string(arg.bSuccess) + " " + std::to_string(arg.iErrorCode));
    }
    void onSettings(FUserManager*, Reply& arg)
    {
        lines.add("UMSettingsReceived " + std::to_string(arg.bSuccess) + " " + std::to_string(arg.iErrorCode));
    }
    void onSaved(FUserManager*, Reply& arg)
    {
        lines.add("SaveUMSettingsReply " + std::to_string(arg.bSuccess) + " " + std::to_string(arg.iErrorCode));
    }
    void saved(const char* name, Chunk& arg)
    {
        // The copy lets a test read the record after the handler has returned. A later save
        // overwrites it, while the lines keep the history.
        lastSaved = arg;
        lines.add(std::string(name) + " " + std::to_string(arg.iNumUsersSent) + "/" +
                  std::to_string(arg.iNumUsersTotal) + " " + std::to_string(arg.iNumGroupsSent) + "/" +
                  std::to_string(arg.iNumGroupsTotal) + " " + std::to_string(arg.iNumRolesSent) + "/" +
                  std::to_string(arg.iNumRolesTotal) + " " + std::to_string(arg.iNumFoldersSent) + "/" +
                  std::to_string(arg.iNumFoldersTotal));
    }
    void onSaveUser(FComSession*, Chunk& arg) { saved("SaveUser", arg); }
    void onSaveGroup(FComSession*, Chunk& arg) { saved("SaveGroup", arg); }
    void onSaveRole(FComSession*, Chunk& arg) { saved("SaveRole", arg); }

    FUserManager& m_manager;
    FComSession& m_session;
};

}  // namespace FSpace::Testing
