// The session settings record starts zeroed with an empty signing key.

#include "FSessionSettings.h"

#include <gtest/gtest.h>

using namespace FSpace;

TEST(SessionSettings, NewRecordIsZeroed)
{
    // No initializer is given, so this const object compiles only if its class supplies a
    // constructor or member defaults.
    const FSessionSettings s;
    EXPECT_FALSE(s.bMediaServerOff || s.bUseOpusCodec || s.bRemoteClient || s.bAudioControls ||
                 s.bAudioControlsExternal || s.bSendFastPackets || s.bServerRecording || s.bMultipleTransporters ||
                 s.bFastHttp || s.bFastHttps || s.bMultiChannelsWithHttp || s.bVerboseTransporterLog);
    // The OR is zero only if all four are; unlike a sum, 5 and -5 cannot cancel.
    EXPECT_EQ(s.iOpusFrameSize | s.iG722FrameSize | s.iDisabledProtocols | s.iMonitor, 0);
    // A pointer to an empty string would fail here.
    EXPECT_EQ(s.strJoinValue, nullptr);
    EXPECT_TRUE(s.strSigningKey.isEmpty());
}
