#pragma once

// Message records of the session protocol: the two shared bases.
//
// Every message header is one record written as XML. The wire name of a
// record is its class name; a nested record takes its member's name
// instead. Member names are wire names: keep them exactly as they are, type
// prefixes and all, and keep the member order, which is the wire order.
// Members the server may omit keep the initial value given here.

#include "FTypeGuid.h"
#include "FTypeString.h"
#include "FTypeTime.h"
#include "FTypeValue.h"

namespace FSpace {
namespace Structs {

// The outcome carried as `base` by every reply.
struct ReplyBase : F_RECORD(ReplyBase) {
    F_MEMBER(bool, bSuccess);
    F_MEMBER(FGStr<wchar_t>, strError);
    F_MEMBER(int, iErrorCode);
    F_RECORD_END;
};

// The sender's identity in the session, carried as `base` by every request
// sent from inside a session; the session fills it just before writing.
struct SessionConnectedBase : F_RECORD(SessionConnectedBase) {
    F_MEMBER(int, iSession);
    F_MEMBER(int, iSessionKey);
    F_MEMBER(int, iClientId);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
