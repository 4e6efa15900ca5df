// The server's wake-on-LAN command: one magic packet per well-formed address
// of the list, to the configured destination, never a fallback to broadcast.

#include "CNSLog.h"
#include "KmoHostService.h"
#include "WakeOnLan.h"

namespace FSpace {

void KmoHostService::onServiceWOLNotification(const wchar_t* addresses)
{
    const FGStr<wchar_t> text(addresses);
    const FGStr<wchar_t>::Parts pieces = text.split(FStrToken<wchar_t>(L";"), -1);
    sockaddr_in to {};
    bool destinationRead = false;
    bool destinationValid = false;
    for (long i = 0; i < pieces.getCount(); ++i) {
        const FGStr<wchar_t>& piece = pieces[i];
        {
            FLogRecord record;
            record << "RemoteService" << " MAC Address" << piece;
            addUserLogRecord(record);
        }
        if (piece.length() != 12) {
            continue;
        }
        if (!destinationRead) {
            destinationRead = true;
            const std::string setting = WakeOnLan::destinationSetting();
            destinationValid = WakeOnLan::parseDestination(setting, to);
            if (!destinationValid) {
                CNSLog("onServiceWOLNotification: %s is not a.b.c.d:port, nothing is sent",
                       WakeOnLan::DestinationVariable);
            }
        }
        // Without a destination nothing went out, so no record says it did.
        if (!destinationValid) {
            continue;
        }
        WakeOnLan::sendTo(piece.c_str(), to, m_platform.wakeOnLanSender());
        m_platform.clock().sleep(m_timing.wakeOnLanPause);
        FLogRecord record;
        record << "RemoteService" << " Sent magic packet" << piece;
        addUserLogRecord(record);
    }
}

}  // namespace FSpace
