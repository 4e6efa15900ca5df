// The least forms of the stages that their own parts build: the server's
// commands do nothing. Each part moves its members out of this file.

#include "KmoHostService.h"

namespace FSpace {

void KmoHostService::onServiceConnect(const wchar_t*, const wchar_t*) {}
void KmoHostService::onServiceAutoUpdateNotification(const wchar_t*) {}
void KmoHostService::onServiceWOLNotification(const wchar_t*) {}

}  // namespace FSpace
