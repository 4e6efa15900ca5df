// The bridge's session number and connection rates, as the facade's
// information table shows them.

#include "BridgeSession.h"

#include <algorithm>

namespace FSpace {

int32_t session::resolvedSessionId()
{
    const int32_t cached = m_sessionId.load();
    if (cached > 0) {
        return cached;
    }
    const FReference<FComExtendedSession> core = sessionRef();
    const int32_t number = core ? core->SessionId().iSessionId : 0;
    if (number > 0) {
        // Only the unknown number is replaced: a redirect may have stored
        // the new one meanwhile.
        int32_t expected = cached;
        m_sessionId.compare_exchange_strong(expected, number);
    }
    return number;
}

std::string session::get_bytes_received_per_sec()
{
    const FReference<FComExtendedSession> core = sessionRef();
    const uint64_t total = core ? static_cast<uint64_t>(std::max<long>(core->TotalBytesReceived(), 0)) : 0;
    std::lock_guard<std::mutex> guard(m_rateLock);
    return create_bytes_per_sec_string(m_receivedRate.sampleNow(total));
}

std::string session::get_bytes_sent_per_sec()
{
    const FReference<FComExtendedSession> core = sessionRef();
    const uint64_t total = core ? static_cast<uint64_t>(std::max<long>(core->TotalBytesSent(), 0)) : 0;
    std::lock_guard<std::mutex> guard(m_rateLock);
    return create_bytes_per_sec_string(m_sentRate.sampleNow(total));
}

}  // namespace FSpace
