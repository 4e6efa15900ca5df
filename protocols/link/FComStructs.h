#pragma once

// Every message record of the session protocol, declared once and shared by
// the client, the background service and the loopback session server.

#include "FComStructsAdmin.h"
#include "FComStructsBase.h"
#include "FComStructsClient.h"
#include "FComStructsLog.h"
#include "FComStructsSession.h"
#include "FComStructsUser.h"
