/*
 * Declares records built from F_RECORD, F_MEMBER and F_RECORD_END, with some members carrying a
 * third argument that holds a value. Session draws on the others: it nests one
 * SessionConnectedBase and holds an array of Client beside an array of int.
 */
#pragma once

// Records shared by the typed-value, text and XML tests.

#include "FTypeValue.h"

namespace Structs {

using FSpace::FArrayOf;
using FSpace::FGStr;
using FSpace::FGUID;
using FSpace::FTime;

struct SessionConnectedBase : F_RECORD(SessionConnectedBase) {
    F_MEMBER(int, iSession);
    F_MEMBER(int, iSessionKey);
    F_MEMBER(int, iClientId);
    F_RECORD_END;
};

struct Client : F_RECORD(Client) {
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sName);
    F_MEMBER(bool, bPresenter);
    F_RECORD_END;
};

// Comments and blank lines between members are allowed.
struct Session : F_RECORD(Session) {
    F_MEMBER(unsigned int, iSessionId, 42);
    F_MEMBER(FGStr<wchar_t>, sTopic, L"Weekly");

    // nested record: carries the member's name
    F_MEMBER(SessionConnectedBase, connected);
    F_MEMBER(FArrayOf<Client>, clients);
    F_MEMBER(FArrayOf<int>, ranks);
    F_RECORD_END;
};

// iByte, iCount and iHuge lie beyond the signed type of the same width, and iBig beyond 32 bits:
// 200 is above 127, 4000000000 above 2147483647. Passing one through a signed or narrower type
// would change it.
struct Twelve : F_RECORD(Twelve) {
    F_MEMBER(bool, bFlag, true);
    F_MEMBER(unsigned char, iByte, 200);
    F_MEMBER(signed char, iSmall, -5);
    F_MEMBER(unsigned short, iPort, 8080);
    F_MEMBER(short, iDelta, -300);
    F_MEMBER(unsigned int, iCount, 4000000000u);
    F_MEMBER(long long, iBig, -9000000000LL);
    F_MEMBER(unsigned long long, iHuge, 18000000000000000000ULL);
    F_MEMBER(double, dRatio, 2.5);
    F_MEMBER(FGStr<char>, sAscii, "ascii");
    F_MEMBER(FGUID, gId, FGUID(0xa438add2, 1596, 19775, 43677, 175, 183, 240, 89, 92, 211));
    F_MEMBER(FTime, tWhen, FTime(2024, 2, 3, 4, 5, 6, 0));
    F_RECORD_END;
};

struct Empty : F_RECORD(Empty) {
    F_RECORD_END;
};

}  // namespace Structs
