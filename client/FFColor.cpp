/*
 * Gives each participant a colour from one shared table, filled once and then only read, so the
 * same id gets the same colour throughout the client.
 */
#include "FFColor.h"

#include "FOCClient.h"
#include "ParticipantListRules.h"
#include "RemoteViewRules.h"

namespace FSpace::Client {

FFColor::FFColor()
{
    for (size_t slot = 0; slot < text_color.size(); ++slot) {
        const Rgb8 color = participantColors()[slot];
        text_color[slot] = QColor(color.red, color.green, color.blue);
    }
}

const FFColor& FFColor::shared()
{
    static const FFColor table;
    return table;
}

// The index is not checked here, so participantColorSlot must stay within 0 to 6. Ids 1 and 8
// share a colour.
QColor FFColor::colorOf(int32_t clientId) const { return text_color[participantColorSlot(clientId)]; }

QColor FFColor::colorForClientId(int32_t clientId) { return shared().colorOf(clientId); }

QColor FFColor::colorForClient(const FOCClient& client) { return colorForClientId(client.clientId()); }

}  // namespace FSpace::Client
