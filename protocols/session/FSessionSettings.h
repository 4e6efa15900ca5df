#pragma once

// The construction settings of a client session: filled by the session
// bridge from the module configuration and its start parameters, copied by
// the session core. A plain value; a new record is all zero with an empty
// signing-key text.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

struct FSessionSettings {
    // Bits of iDisabledProtocols; 0 and all three both mean none disabled.
    enum : int32_t { DisabledHttp = 1, DisabledHttps = 2, DisabledTcp = 4 };

    bool bMediaServerOff = false;
    bool bUseOpusCodec = false;
    // Handed to the product permission policy.
    bool bRemoteClient = false;
    int32_t iOpusFrameSize = 0;
    int32_t iG722FrameSize = 0;
    int32_t iDisabledProtocols = 0;
    int32_t iMonitor = 0;
    bool bAudioControls = false;
    bool bAudioControlsExternal = false;
    bool bSendFastPackets = false;
    // Sent with the join request; points at a text of static lifetime.
    const wchar_t* strJoinValue = nullptr;
    bool bServerRecording = false;
    bool bMultipleTransporters = false;
    bool bFastHttp = false;
    bool bFastHttps = false;
    bool bMultiChannelsWithHttp = false;
    bool bVerboseTransporterLog = false;
    // Replaces the built-in signer key when not empty.
    FGStr<wchar_t> strSigningKey;
};

}  // namespace FSpace
