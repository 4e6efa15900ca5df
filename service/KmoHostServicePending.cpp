// The least forms of the stages that their own parts build: no server is
// found, no connection stands, nothing is sent. Each part
// moves its members out of this file.

#include "KmoHostService.h"

namespace FSpace {

bool KmoHostService::runConnection(const FList<FGStr<wchar_t>>&, bool)
{
    return false;
}

bool KmoHostService::updateServiceState(FGUID, bool, const wchar_t*, const wchar_t*)
{
    return false;
}

void KmoHostService::onPackagerConnecting(IFComPackager*) {}
void KmoHostService::onPackagerConnectionOpen(IFComPackager*) {}
void KmoHostService::onPackagerConnected(IFComPackager*) {}
void KmoHostService::onPackagerConnectFailed(IFComPackager*, unsigned int) {}
void KmoHostService::onPackagerConnectionFailure(IFComPackager*, unsigned int) {}
void KmoHostService::onPackagerDisconnecting(IFComPackager*) {}
void KmoHostService::onPackagerDisconnected(IFComPackager*, bool) {}
void KmoHostService::onPackagerReconnecting(IFComPackager*) {}
void KmoHostService::onPackagerReconnected(IFComPackager*) {}
void KmoHostService::onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty, bool&) {}
void KmoHostService::onPackageReceived(IFComPackager*, int) {}
void KmoHostService::onPackageSent(IFComPackager*, int) {}
void KmoHostService::onPackagerProtocolError(IFComPackager*, unsigned int) {}
void KmoHostService::onFastPackageReceived(IFComPackager*, FComFastPackage*) {}
void KmoHostService::onProcessQueuedPackages(IFComPackager*) {}
void KmoHostService::onFastPackageSent(IFComPackager*, FComFastPackage*) {}
void KmoHostService::onTransporterSent(IFComPackager*) {}

void KmoHostService::onRegisterService(bool, int, const wchar_t*, FGUID) {}
void KmoHostService::onUnregisterService(bool, int, const wchar_t*) {}
void KmoHostService::onUpdateServiceState(bool, int, const wchar_t*, const wchar_t*) {}
void KmoHostService::onUpdateServiceRegistration(bool, int) {}
void KmoHostService::onServiceConnect(const wchar_t*, const wchar_t*) {}
void KmoHostService::onServiceAutoUpdateNotification(const wchar_t*) {}
void KmoHostService::onServiceWOLNotification(const wchar_t*) {}
void KmoHostService::onOnline() {}

}  // namespace FSpace
