/*
 * Lists the machine's IPv4 addresses together with the hardware address of their interface.
 * getifaddrs reports these as separate records that share only the interface name, so
 * appendAdapters first walks the chain, gathering addresses and link records apart, and then joins
 * them by name. getNetworkIPAdapters fetches the chain, has it converted and frees it; the entries
 * hold converted text and do not point into it.
 */
#include "FSysInfoNetAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace FSpace {

namespace {

// Widens byte by byte; the step through unsigned char keeps bytes from 0x80 up from turning into
// negative values. Null gives an empty text.
FGStr<wchar_t> widened(const char* text)
{
    FGStr<wchar_t> out;
    for (const char* p = text; p != nullptr && *p != 0; ++p) {
        const wchar_t unit[2] = {static_cast<wchar_t>(static_cast<unsigned char>(*p)), 0};
        out.append(unit);
    }
    return out;
}

FGStr<wchar_t> dotted(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) {
        return FGStr<wchar_t>();
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return widened(text);
}

}  // namespace

void FSysInfoNetAdapters::appendAdapters(const ifaddrs* records, EntryList& list)
{
    EntryList found;
    std::map<std::string, std::string> macs;
    for (const ifaddrs* record = records; record != nullptr; record = record->ifa_next) {
        if (record->ifa_addr == nullptr || record->ifa_name == nullptr) {
            continue;
        }
        const int family = record->ifa_addr->sa_family;
        if (family == AF_INET) {
            const FGStr<wchar_t> ip = dotted(record->ifa_addr);
            if (ip == L"127.0.0.1") {
                continue;
            }
            // A record without a mask is no usable address.
            if (record->ifa_netmask == nullptr || record->ifa_netmask->sa_family != AF_INET) {
                continue;
            }
            const FGStr<wchar_t> mask = dotted(record->ifa_netmask);
            const FGStr<wchar_t> name = widened(record->ifa_name);
            found.add(FRef<IPAdapterEntry>(new IPAdapterEntry(ip.c_str(), mask.c_str(), L"", name.c_str(), L"")));
        } else if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(record->ifa_addr);
            // Bytes the hardware address lacks read 00: the text always
            // has six groups.
            unsigned char mac[6] = {};
            // The length is capped at six, so a longer hardware address is cut to its first six
            // bytes and cannot overrun mac.
            std::memcpy(mac, link->sll_addr, std::min<size_t>(link->sll_halen, sizeof mac));
            char text[255];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5]);
            // Keyed by interface name; a later link record of the same name replaces the earlier
            // one.
            macs[record->ifa_name] = text;
        }
    }
    // Filled after the walk: a link record may come after the addresses.
    for (FRef<IPAdapterEntry>& entry : found) {
        // Undoes widened, taking each unit back to its byte, so that the name matches the byte
        // string used as key in macs.
        const std::string name = [&] {
            std::string out;
            for (const wchar_t* p = entry->m_name.c_str(); p != nullptr && *p != 0; ++p) {
                out.push_back(static_cast<char>(*p & 0xFF));
            }
            return out;
        }();
        const auto mac = macs.find(name);
        if (mac != macs.end()) {
            entry->m_mac = widened(mac->second.c_str());
        }
        // The entry joins the caller's list even when no link record matched, and then keeps its
        // empty MAC.
        list.add(entry);
    }
}

unsigned int FSysInfoNetAdapters::getNetworkIPAdapters(EntryList& list)
{
    ifaddrs* records = nullptr;
    if (::getifaddrs(&records) != 0) {
        return ErrorNoList;
    }
    appendAdapters(records, list);
    ::freeifaddrs(records);
    return 0;
}

}  // namespace FSpace
