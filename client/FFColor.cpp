#include "FFColor.h"

#include "FOCClient.h"
#include "RemoteViewRules.h"

namespace FSpace::Client {

QColor FFColor::colorForClientId(int32_t clientId)
{
    const Rgb8 color = participantColor(clientId);
    return QColor(color.red, color.green, color.blue);
}

QColor FFColor::colorForClient(const FOCClient& client) { return colorForClientId(client.clientId()); }

}  // namespace FSpace::Client
