#pragma once

// Join-V2 texts: the short invitation text that names a session number, a
// reservation or a participant text, and may mark its holder as moderator.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

class FComJoinEvaluator {
public:
    struct sReservation {
        enum Kind : int32_t { None = 0, SessionNumber = 1, Reservation = 2, Participant = 3 };

        bool bModerator = false;
        int32_t iKind = None;
        // Kind 1: the session number as text; kind 2: the reservation id,
        // its leading r included; kind 3: the whole join-V2 text.
        FGStr<wchar_t> strReservationId;
        // The second field of a kind 1 or 2 text, kept as it stands.
        FGStr<wchar_t> strSecondField;
    };

    // Reads a join-V2 text into the record; true when it gave a non-empty
    // reservation id. A null or empty text leaves the record as it was; any
    // other failure leaves it reset (kind 1 or 2, empty texts). Throws
    // nothing, logs nothing; safe on any thread.
    static bool getJoinV2DataFromString(const wchar_t* text, sReservation& reservation);
};

}  // namespace FSpace
