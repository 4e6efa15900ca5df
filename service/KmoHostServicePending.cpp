// The least forms of the stages that their own parts build. Each part moves
// its members out of this file.

#include "KmoHostService.h"

namespace FSpace {

void KmoHostService::onServiceAutoUpdateNotification(const wchar_t*) {}

}  // namespace FSpace
