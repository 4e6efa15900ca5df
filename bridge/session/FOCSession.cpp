#include "FOCSession.h"

namespace FSpace {

FOCSession::~FOCSession() = default;

int FOCSession::getSessionType() const
{
    return 0;
}

unsigned FOCSession::getLocalClientId() const
{
    return 0;
}

bool FOCSession::isClientMaster(unsigned) const
{
    return false;
}

long FOCSession::numberOfClients() const
{
    return 0;
}

}  // namespace FSpace
