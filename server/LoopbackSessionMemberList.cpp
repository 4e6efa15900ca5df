// The participant list of the loopback server's meetings: each member as one
// "Client" item, and a session's "SessionInfo" with every admitted member,
// made from the items kept so far.

#include "LoopbackSessionMeetings.h"

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"

namespace FSpace::Server {

std::string LoopbackSessionMeetings::clientHeader(const Member& member) const
{
    Structs::ClientUpdateNotification update;
    fillClient(member, update.client.Value());
    return headerOf(update);
}

// Reads m_profiles and m_layers without taking a lock, so the caller must see to it. A link with
// no profile is filled from a default LinkProfile, and without a first handshake the capabilities,
// platform and OS fields are left as they were.
void LoopbackSessionMeetings::fillClient(const Member& member, Structs::Client& client) const
{
    const auto profile = m_profiles.find(member.link);
    const LinkProfile linkProfile = profile == m_profiles.end() ? LinkProfile() : profile->second;
    client.iClientId = member.clientId;
    client.sVersion = textOf(member.version);
    client.sUsername = textOf(member.username);
    client.bIsMaster = member.master;
    client.sIpExt = textOf(linkProfile.externalIp);
    client.sIpInt = textOf(linkProfile.internalIp);
    client.tsConnected = member.connected;
    client.connType = linkProfile.connectionType;
    client.bAudioControls = linkProfile.audioControls;
    auto layer = m_layers.find(member.link);
    LoopbackSessionLayer::Handshake handshake;
    if (layer != m_layers.end() && layer->second->firstHandshake(handshake)) {
        auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
        client.strCapabilities = textOf(wide(handshake.capabilities));
        client.strPlatform = textOf(wide(handshake.platform));
        client.strOSDescription = textOf(wide(handshake.osDescription));
    }
}

namespace {

bool sameTime(const FTime& a, const FTime& b)
{
    return a.Year() == b.Year() && a.Month() == b.Month() && a.Day() == b.Day() && a.Hour() == b.Hour() &&
           a.Minute() == b.Minute() && a.Second() == b.Second() && a.MilliSeconds() == b.MilliSeconds();
}

}  // namespace

// Returns the member's item from m_clientItems, made anew unless the kept one still fits. The
// reference points into that entry, so it must not be used after forgetItem erased the link or a
// later call rewrote the item.
const std::string& LoopbackSessionMeetings::clientItem(const Member& member, bool* kept) const
{
    const auto layer = m_layers.find(member.link);
    // A layer's first handshake never changes once it came: only an item
    // made with one is kept.
    const LoopbackSessionLayer* withHandshake = nullptr;
    LoopbackSessionLayer::Handshake unused;
    // A link seen for the first time gets an empty entry here; its empty xml fails the test below,
    // so the item is then made.
    ClientItem& item = m_clientItems[member.link];
    // An item made before the handshake has a null layer, which matches no real one, so it is made
    // again at each call until the handshake is there. The id and time comparison catches a link
    // that became a member anew.
    if (layer != m_layers.end() && item.layer == layer->second && !item.xml.empty() &&
        item.clientId == member.clientId && sameTime(item.connected, member.connected)) {
        if (kept != nullptr) {
            *kept = true;
        }
        return item.xml;
    }
    // Asked before the item is written: a handshake that comes in between only means the item is
    // made once more. Asked afterwards, an item lacking the handshake could be marked as kept.
    if (layer != m_layers.end() && layer->second->firstHandshake(unused)) {
        withHandshake = layer->second;
    }
    // The list with this member alone, cut down to its item, so that the
    // item is written exactly as the whole list would write it.
    Structs::SessionInfo one;
    fillClient(member, one.clients.ArrayAdd(Structs::Client())->Value());
    const std::string text = headerOf(one);
    static const std::string open = "<clients>", close = "</clients>";
    const size_t from = text.find(open);
    const size_t to = text.rfind(close);
    // The opening tag has 9 characters: with it found at 20 and the closing tag at 129, the item
    // starts at 29 and is 100 long. If either tag is missing the item is empty, which sends
    // sessionInfoHeader to its slow way.
    item.xml = from == std::string::npos || to == std::string::npos || to < from + open.size()
                   ? std::string()
                   : text.substr(from + open.size(), to - from - open.size());
    item.layer = withHandshake;
    item.clientId = member.clientId;
    item.connected = member.connected;
    if (kept != nullptr) {
        *kept = withHandshake != nullptr && !item.xml.empty();
    }
    return item.xml;
}

std::string LoopbackSessionMeetings::sessionInfoHeader(const Session& session) const
{
    Structs::SessionInfo info;
    info.iSession = session.id;
    info.bLocked = session.locked;
    info.iMaxClients = session.maxClients;
    std::vector<const Member*> joined;
    joined.reserve(session.members.size());
    for (const Member& member : session.members) {
        if (member.joined) {
            joined.push_back(&member);
        }
    }
    // The list so far holds the first of them, or starts anew.
    ListSoFar& list = m_lists[session.id];
    // The list can be continued only if no item was forgotten since and its links are the first
    // joined members in the same order. Links 3, 5 against members 3, 5, 9 hold, and just 9 is
    // added; against 3, 9 they differ at the second place and the list starts anew.
    bool holds = list.epoch == m_itemsEpoch && list.links.size() <= joined.size();
    for (size_t at = 0; holds && at < list.links.size(); ++at) {
        holds = list.links[at] == joined[at]->link;
    }
    if (!holds) {
        list = ListSoFar{m_itemsEpoch, {}, {}};
    }
    size_t itemBytes = 0;
    std::vector<const std::string*> items;  // after the list's
    for (size_t at = list.links.size(); at < joined.size(); ++at) {
        bool kept = false;
        const std::string& item = clientItem(*joined[at], &kept);
        // Once one item could not be kept, those after it stay out of the list too, or the order
        // would break. With A kept, B not and C kept, the list ends after A, and B and C are
        // written from their own items this time.
        if (items.empty() && kept) {
            list.links.push_back(joined[at]->link);
            list.items += item;
        } else {
            items.push_back(&item);
            itemBytes += item.size();
        }
    }
    const int count = static_cast<int>(joined.size());
    info.iNumClients = count;
    // The list is the record's last member: written after the others, in
    // front of the record's closing tag.
    std::string text = headerOf(info);
    static const std::string end = "</SessionInfo>";
    const bool itemsMade =
        std::none_of(items.begin(), items.end(), [](const std::string* item) { return item->empty(); });
    // If an item came out empty or the record doesn't end with the expected tag, the text can't be
    // put together from pieces: the whole list is then filled and written in one go.
    if (count == 0 || !itemsMade || text.size() < end.size() ||
        text.compare(text.size() - end.size(), end.size(), end) != 0) {
        if (count > 0) {
            for (const Member& member : session.members) {
                if (member.joined) {
                    fillClient(member, info.clients.ArrayAdd(Structs::Client())->Value());
                }
            }
            text = headerOf(info);
        }
        return text;
    }
    text.resize(text.size() - end.size());
    // The spare 32 bytes cover the two list tags, 9 and 10 characters long, so the appends below
    // need no second allocation.
    text.reserve(text.size() + list.items.size() + itemBytes + 32 + end.size());
    text += "<clients>";
    text += list.items;
    for (const std::string* item : items) {
        text += *item;
    }
    text += "</clients>";
    text += end;
    return text;
}

void LoopbackSessionMeetings::forgetItem(size_t link)
{
    m_clientItems.erase(link);
    // The lists hold the item's text already joined, so it can't be taken out of them. The new
    // epoch makes the list of every session stale, and each is rebuilt at its next use.
    ++m_itemsEpoch;
}

}  // namespace FSpace::Server
