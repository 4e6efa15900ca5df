// The least forms of the stages that their own parts build: no pipe
// listens, and the server's commands do nothing. Each part moves its
// members out of this file.

#include "KmoHostService.h"

namespace FSpace {

bool KmoHostService::startMessenger()
{
    return true;
}

void KmoHostService::stopMessenger() {}

void KmoHostService::lockedStatusReceived(unsigned int, bool) {}
void KmoHostService::addStatusValues(FMap<FGStr<wchar_t>, FGStr<wchar_t>>&) {}
void KmoHostService::remoteAccessInfoReceived(bool, const FTime&, const FTime&) {}

void KmoHostService::onServiceConnect(const wchar_t*, const wchar_t*) {}
void KmoHostService::onServiceAutoUpdateNotification(const wchar_t*) {}
void KmoHostService::onServiceWOLNotification(const wchar_t*) {}

}  // namespace FSpace
