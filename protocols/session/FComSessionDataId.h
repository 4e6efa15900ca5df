#pragma once

// The id of one data channel of one participant: channel, client, data type
// and flags. Received channel data use type 4 and flags 0 with the sender's
// client id; the send buffers use type 1 with the priority as flags. The
// default id (channel 0, client 0, type 1, flags 0) is a placeholder.
//
// Threads: a plain value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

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

// Peers choose channel ids, so ids are kept in hashed maps: a peer that
// spreads data over many ids costs a lookup, not a walk.
struct FComSessionDataIdHash {
    size_t operator()(const FComSessionDataId& id) const noexcept
    {
        const uint64_t high = (static_cast<uint64_t>(static_cast<uint32_t>(id.ChannelId())) << 32) |
                              static_cast<uint32_t>(id.ClientId());
        const uint64_t low = (static_cast<uint64_t>(static_cast<uint32_t>(id.Type())) << 32) | id.Flags();
        return std::hash<uint64_t>()(high ^ (low * 0x9E3779B97F4A7C15ULL));
    }
};

template <class V>
using FComSessionDataIdMap = std::unordered_map<FComSessionDataId, V, FComSessionDataIdHash>;

}  // namespace FSpace
