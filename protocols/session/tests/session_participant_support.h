#pragma once

// Shared pieces of the participant, data and direct-attempt suites: records
// written as the server writes them, and delivery of one message through
// the session's receive path on the caller's thread.

#include <string>
#include <vector>

#include "FEncStruct.h"
#include "session_support.h"

namespace FSpace::Testing {

// The record as XML text, empty members left out, narrowed as on the wire.
template <class Record>
std::string xmlOf(const Record& record)
{
    FMStr<wchar_t> text;
    FEncXmlTools<wchar_t>::serializeStructure(record, text, true);
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        out.push_back(static_cast<char>(text.c_str()[i] & 0xFF));
    }
    return out;
}

struct ClientSpec {
    ClientSpec(int id_ = 0, std::wstring name_ = {}, bool master_ = false, int connType_ = 1,
               std::wstring ipExt_ = {}, std::wstring ipInt_ = {}, std::wstring capabilities_ = {},
               std::wstring platform_ = {}, std::wstring telephone_ = {}, bool audio_ = false)
        : id(id_), name(std::move(name_)), master(master_), connType(connType_), ipExt(std::move(ipExt_)),
          ipInt(std::move(ipInt_)), capabilities(std::move(capabilities_)), platform(std::move(platform_)),
          telephone(std::move(telephone_)), audio(audio_)
    {
    }
    int id;
    std::wstring name;
    bool master;
    int connType;
    std::wstring ipExt;
    std::wstring ipInt;
    std::wstring capabilities;
    std::wstring platform;
    std::wstring telephone;
    bool audio;
};

inline Structs::Client clientRecord(const ClientSpec& spec)
{
    Structs::Client record;
    record.iClientId = spec.id;
    record.sUsername = FGStr<wchar_t>(spec.name.c_str());
    record.bIsMaster = spec.master;
    record.connType = spec.connType;
    record.sIpExt = FGStr<wchar_t>(spec.ipExt.c_str());
    record.sIpInt = FGStr<wchar_t>(spec.ipInt.c_str());
    record.strCapabilities = FGStr<wchar_t>(spec.capabilities.c_str());
    record.strPlatform = FGStr<wchar_t>(spec.platform.c_str());
    record.strTelephoneNo = FGStr<wchar_t>(spec.telephone.c_str());
    record.bAudioControls = spec.audio;
    return record;
}

// The nested participant is the member "client" (the list's items are
// "Client" elements).
inline std::string updateXml(const ClientSpec& spec)
{
    std::string inner = xmlOf(clientRecord(spec));
    inner = "<client>" + inner.substr(8, inner.size() - 8 - 9) + "</client>";
    return "<ClientUpdateNotification>" + inner + "</ClientUpdateNotification>";
}

inline std::string infoXml(const std::vector<ClientSpec>& specs)
{
    Structs::SessionInfo record;
    record.iSession = 12345;
    for (const ClientSpec& spec : specs) {
        record.clients.ArrayAdd(clientRecord(spec));
    }
    return xmlOf(record);
}

inline std::string leftXml(int id)
{
    return "<ClientLeftNotification><idClient>" + std::to_string(id) + "</idClient></ClientLeftNotification>";
}

// One message through onPackageReceived, on the caller's thread.
inline void receive(ScriptedSession& s, const std::string& header, const std::string& content = std::string())
{
    s.packager->enqueue(makeFrame(header, content));
    s.session->onPackageReceived(s.packager, 0);
}

inline std::vector<std::string> eventsOf(const FComSessionTestDriver& session, const std::string& prefix)
{
    return session.recordsWithPrefix(prefix);
}

inline std::vector<int> ids(const FComSession::ClientList& list)
{
    std::vector<int> out;
    for (long i = 0; i < list.getCount(); ++i) {
        out.push_back(const_cast<FComSession::ClientList&>(list)[i]->ClientId());
    }
    return out;
}

inline ScriptedSession quietScriptedSession()
{
    return makeScriptedSession(shortTiming(600000));
}

}  // namespace FSpace::Testing
