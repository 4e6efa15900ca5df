#pragma once

// The IPv4 addresses of the machine's interfaces, each with its mask, the
// interface name and the interface's hardware (MAC) address.

#include <cstdint>

#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"

struct ifaddrs;

namespace FSpace {

class FSysInfoNetAdapters {
public:
    class IPAdapterEntry {
    public:
        IPAdapterEntry(const wchar_t* ip, const wchar_t* mask, const wchar_t* third, const wchar_t* name,
                       const wchar_t* mac)
            : m_ip(ip), m_mask(mask), m_third(third), m_name(name), m_mac(mac)
        {
        }
        FGStr<wchar_t> IP() const { return m_ip; }
        FGStr<wchar_t> Mask() const { return m_mask; }
        FGStr<wchar_t> Name() const { return m_name; }
        FGStr<wchar_t> MAC() const { return m_mac; }

    private:
        friend class FSysInfoNetAdapters;
        FGStr<wchar_t> m_ip;
        FGStr<wchar_t> m_mask;
        FGStr<wchar_t> m_third;
        FGStr<wchar_t> m_name;
        FGStr<wchar_t> m_mac;
    };
    using EntryList = FList<FRef<IPAdapterEntry>>;

    static constexpr unsigned int ErrorNoList = 0x80000000u;

    // Appends one entry per IPv4 address but 127.0.0.1, in the system's
    // order; each gets the MAC of the AF_PACKET record of its interface's
    // name (empty without one; bytes a short hardware address lacks read
    // 00). Records without an address or an IPv4 mask are passed over. 0,
    // or ErrorNoList with the list unchanged.
    static unsigned int getNetworkIPAdapters(EntryList& list);
    // The same over a record chain (getifaddrs' or a test's).
    static void appendAdapters(const ifaddrs* records, EntryList& list);
};

}  // namespace FSpace
