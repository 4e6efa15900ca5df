#pragma once

// The id of one data channel of one participant: channel, client, data type
// and flags. Received channel data use type 4 and flags 0 with the sender's
// client id; the send buffers use type 1 with the priority as flags. The
// default id (channel 0, client 0, type 1, flags 0) is a placeholder.
//
// Threads: a plain value.

#include <cstdint>

namespace FSpace {

class FComSessionDataId {
public:
    enum DataType : int32_t { DataSend = 1, DataReceived = 4 };

    FComSessionDataId() = default;
    FComSessionDataId(int channelId, int clientId, DataType type, unsigned flags)
        : m_channelId(channelId), m_clientId(clientId), m_type(type), m_flags(flags)
    {
    }

    int ChannelId() const noexcept { return m_channelId; }
    int ClientId() const noexcept { return m_clientId; }
    DataType Type() const noexcept { return m_type; }
    unsigned Flags() const noexcept { return m_flags; }

    bool operator==(const FComSessionDataId& other) const noexcept
    {
        return m_channelId == other.m_channelId && m_clientId == other.m_clientId && m_type == other.m_type &&
               m_flags == other.m_flags;
    }

private:
    int32_t m_channelId = 0;
    int32_t m_clientId = 0;
    DataType m_type = DataSend;
    uint32_t m_flags = 0;
};

}  // namespace FSpace
