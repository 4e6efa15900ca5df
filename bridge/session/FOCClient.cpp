#include "FOCClient.h"

#include "FOCAccessRequest.h"
#include "FOCTypes.h"

namespace FSpace {

std::shared_ptr<FOCClient> FOCFactory::createFOCClientWithId_session(int32_t clientId,
                                                                     const FReference<FComSession>& session)
{
    if (!session) {
        return nullptr;
    }
    const FRef<FComSession::Client> client = session->getClient(clientId);
    if (!client) {
        return nullptr;
    }
    return std::make_shared<FOCClient>(client->ClientId(), client->hasPermission(FComSession::PermissionMaster),
                                       focText(client->Username().c_str()));
}

std::shared_ptr<FOCAccessRequest> FOCFactory::createFOCAccessRequestWithKey_name_accessControl(
    uint32_t key, const std::string& name, const FReference<FComAccessControl>& accessControl)
{
    return std::make_shared<FOCAccessRequest>(key, name, accessControl);
}

}  // namespace FSpace
