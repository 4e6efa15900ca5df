#include "FOCClient.h"

#include <cwchar>

#include "FCrossThreadBlockPool.h"

#include "FOCAccessRequest.h"
#include "FOCApplicationFilter.h"
#include "FOCGUID.h"
#include "FOCReservation.h"
#include "FOCTypes.h"
#include "SessionQueries.h"

namespace FSpace {

namespace {

// focText's conversion into an existing string: a null text gives "".
void assignNarrowed(std::string& out, const wchar_t* text)
{
    out.clear();
    if (text == nullptr) {
        return;
    }
    out.resize(std::wcslen(text));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(text[i]);
    }
}

}  // namespace

int32_t FOCClient::mapConnectionType_ofConnector(int32_t coreType, const wchar_t* connector)
{
    // Only a connector that begins with the text counts: it names this
    // computer's own transport.
    static constexpr wchar_t Fast[] = L"Fast HTTP";
    const bool fast = connector != nullptr && std::wcsncmp(connector, Fast, std::wcslen(Fast)) == 0;
    switch (coreType) {
    case 2:
        return fast ? 5 : 3;
    case 3:
        return fast ? 4 : 2;
    case 4:
        return 6;
    default:
        return 1;
    }
}

std::shared_ptr<FOCClient> FOCClient::initWithClient_session(const FRef<FComSession::Client>& client,
                                                             const FReference<FComSession>& session)
{
    if (!client || !session) {
        return nullptr;
    }
    const FRef<FComSession::Client> local = session->LocalClient();
    if (!local) {
        return nullptr;
    }
    return snapshotOf(*client, *session, local->ClientId());
}

std::shared_ptr<FOCClient> FOCClient::snapshotOf(const FComSession::Client& client, FComSession& session,
                                                 int localId)
{
    // Made here on a core thread and mostly dropped on the main loop's: the
    // pool hands the blocks back without the allocator's arena lock.
    auto snapshot = std::allocate_shared<FOCClient>(FCrossThreadAllocator<FOCClient>());
    int coreType = 0;
    bool moderator = false;
    bool named = false;
    // One lock for every field; the texts go straight into the snapshot's
    // strings (one byte per wide unit, as focText does) without a copy.
    client.readFields([&](const FComSession::Client::Fields& fields) {
        snapshot->m_clientId = fields.id;
        coreType = fields.connectionType;
        moderator = fields.master;
        named = fields.username != nullptr && fields.username[0] != 0;
        if (named) {
            assignNarrowed(snapshot->m_userName, fields.username);
            snapshot->m_name = snapshot->m_userName;
        }
        assignNarrowed(snapshot->m_telephoneNumber, fields.telephoneNo);
        snapshot->m_isViewerOnly = fields.viewerOnly;
        snapshot->m_hasAudioControls = fields.audioControls;
        snapshot->m_isAlive = !fields.dead;
    });
    if (!named) {
        // Rare: the core makes up the shown name.
        snapshot->m_name = focText(client.Displayname().c_str());
    }
    // Only types 2 and 3 depend on the connector, whose text is built anew
    // from the transporter's name on each call: read it for them alone.
    if (coreType == 2 || coreType == 3) {
        const FGStr<wchar_t> connector(session.Connector().c_str());
        snapshot->m_connectionType = mapConnectionType_ofConnector(coreType, connector.c_str());
    } else {
        snapshot->m_connectionType = mapConnectionType_ofConnector(coreType, nullptr);
    }
    snapshot->m_isLocalClient = snapshot->m_clientId == localId;
    // One reading serves both flags, so they never disagree.
    const int state = FUserListHelper::permissionStateOfFound(session, snapshot->m_clientId, moderator);
    snapshot->m_isMaster = state == FUserListHelper::Moderator;
    snapshot->m_isActive = state == FUserListHelper::ActiveUser;
    snapshot->m_canBeControlled = client.testCapability(L"kmo.engine.cancontrolled", !snapshot->m_isViewerOnly);
    snapshot->m_canBeModerator = snapshot->m_connectionType != 6;
    return snapshot;
}

std::string FOCClient::description() const
{
    return "FOCClient(" + m_userName + ", id: " + std::to_string(m_clientId) + ")";
}

std::shared_ptr<FOCClient> FOCFactory::createFOCClientWithId_session(int32_t clientId,
                                                                     const FReference<FComSession>& session)
{
    if (!session) {
        return nullptr;
    }
    // One look-up of the session for both participants.
    int localId = 0;
    const FRef<FComSession::Client> client = session->getClientBesideLocal(clientId, localId);
    return client ? FOCClient::snapshotOf(*client, *session, localId) : nullptr;
}

std::shared_ptr<FOCClient> FOCFactory::createAliveFOCClientWithId_session(int32_t clientId,
                                                                          const FReference<FComSession>& session)
{
    std::shared_ptr<FOCClient> client = createFOCClientWithId_session(clientId, session);
    return client && client->isAlive() ? client : nullptr;
}

std::shared_ptr<FOCAccessRequest> FOCFactory::createFOCAccessRequestWithKey_name_accessControl(
    uint32_t key, const std::string& name, const std::shared_ptr<FOCAccessControlLink>& accessControl)
{
    return FOCAccessRequest::initWithKey_name_accessControl(key, name, accessControl);
}

std::shared_ptr<FOCReservation> FOCFactory::createFOCReservationWith_session(
    const FComSession::ReservationType* reservation, const std::shared_ptr<FOCReservationLink>& session)
{
    return reservation != nullptr ? std::make_shared<FOCReservation>(*reservation, session) : nullptr;
}

std::shared_ptr<FOCAppData> FOCFactory::createFOCAppDataWithName_processId_windowElements(
    const std::string& name, int32_t processId, const std::shared_ptr<FOCWindowElements>& windowElements)
{
    return std::make_shared<FOCAppData>(name, processId, windowElements);
}

std::shared_ptr<FOCAppWindowData>
FOCFactory::createFOCAppWindowDataWithName_processName_windowId_processId_windowElements(
    const std::string& name, const std::string& processName, uint32_t windowId, int32_t processId,
    const std::shared_ptr<FOCWindowElements>& windowElements)
{
    return std::make_shared<FOCAppWindowData>(name, processName, windowId, processId, windowElements);
}

std::shared_ptr<FOCGUID> FOCFactory::createFOCGUIDWith(const FGUID* guid)
{
    return guid != nullptr ? std::make_shared<FOCGUID>(*guid) : nullptr;
}

}  // namespace FSpace
