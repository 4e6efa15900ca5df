/*
 * Keeps a table of named values for each session, as its members write them, and passes accepted
 * changes on to the other members. handle() reads a slot record under m_lock, changes the table
 * and collects the outgoing records in a list, which is pushed once m_lock is free. Entry points
 * that push hold m_turn from before the change until after the push, and take m_lock inside it, so
 * batches leave in the order the tables changed. The meetings object tells this one who joined or
 * left and which session closed; a joiner is handed the table as it stands. The setters bend
 * replies and relays for tests, and the logs and counters record what passed through.
 */
#include "LoopbackSessionSlots.h"

#include <algorithm>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionServices.h"

namespace FSpace::Server {

namespace {

template <class Record>
bool readSlotRecord(const std::string& header, Record& record)
{
    return FEncXmlTools<char>::deserializeStructure(record, header.c_str());
}

bool isBinary(int dataType)
{
    return dataType == LoopbackSessionSlots::Binary || dataType == LoopbackSessionSlots::BinaryUnpaced ||
           dataType == LoopbackSessionSlots::BinaryLocal;
}

// A lone "*" counts too: its pattern is then empty and matches all slots of the client it is used
// for.
bool isWildcard(const std::wstring& name)
{
    return !name.empty() && name.back() == L'*';
}

// The name as a malformed "map:" name; others unchanged.
std::wstring mapFault(const std::wstring& name, LoopbackSessionSlots::MapFault fault)
{
    // Only names that start with "map:" are bent, so other slots pass unharmed while a fault is
    // switched on.
    if (fault == LoopbackSessionSlots::MapFault::None || name.rfind(L"map:", 0) != 0) {
        return name;
    }
    std::vector<size_t> colons;
    // The search starts at 4, behind the colon of "map:" itself, and needs no more than three
    // further colons.
    for (size_t i = 4; i < name.size() && colons.size() < 3; ++i) {
        if (name[i] == L':') {
            colons.push_back(i);
        }
    }
    if (fault == LoopbackSessionSlots::MapFault::MissingPart) {
        // Cuts from the third further colon on: "map:a:b:c:d" becomes "map:a:b:c". A name with
        // fewer colons is left as it is.
        return colons.size() == 3 ? name.substr(0, colons[2]) : name;
    }
    if (colons.empty()) {
        return name + L"x";
    }
    // Replaces what stands between the first and second further colon: in "map:a:b:c" these are at
    // 5 and 7, which gives "map:a:x:c". With one colon the rest of the name is replaced, so
    // "map:a:b" becomes "map:a:x".
    const size_t end = colons.size() > 1 ? colons[1] : name.size();
    return name.substr(0, colons[0] + 1) + L"x" + name.substr(end);
}

}  // namespace

LoopbackSessionSlots::LoopbackSessionSlots(LoopbackSessionMeetings& meetings) : m_meetings(meetings)
{
    // The meetings object holds a plain pointer to this one until the destructor takes it back, so
    // it has to outlive this object.
    m_meetings.watch(this);
}

LoopbackSessionSlots::~LoopbackSessionSlots()
{
    m_meetings.watch(nullptr);
}

// Call with m_lock held. Once the list is full, further texts are dropped, so the earliest
// violations are the ones kept.
void LoopbackSessionSlots::violation(std::string text)
{
    if (m_violations.size() < LoopbackSessionLayer::ViolationsKept) {
        m_violations.push_back(std::move(text));
    }
}

void LoopbackSessionSlots::handle(size_t link, const std::string& root, const std::string& header,
                                  const std::string& content)
{
    const bool slotRecord = root == "SessionUpdateSlot" || root == "SessionClearSlot" ||
                            root == "SessionRequestManualSlot" || root == "SessionBeginUpdateSlots" ||
                            root == "SessionEndUpdateSlots";
    if (!slotRecord) {
        return;
    }
    // Taken before m_lock and held through the push at the end. Without it two reader threads
    // could change a table in one order and push in the other, leaving viewers with an older value
    // than the table holds.
    FLockGuard<FMutex> turn(m_turn);
    std::vector<Outgoing> out;
    {
        FLockGuard<FMutex> guard(m_lock);
        auto found = m_members.find(link);
        if (found == m_members.end()) {
            violation("link " + std::to_string(link) + ": " + root + " outside a session");
        } else if (root == "SessionUpdateSlot") {
            onUpdate(link, found->second, header, content, out);
        } else if (root == "SessionClearSlot") {
            onClear(link, found->second, header, out);
        } else if (root == "SessionRequestManualSlot") {
            onRequest(link, found->second, header, out);
        } else {
            // Begin and end are only logged. Updates between them are stored and relayed as they
            // arrive; nothing is held back until the group ends.
            Group group;
            group.clientId = found->second.clientId;
            group.begin = root == "SessionBeginUpdateSlots";
            Structs::SessionBeginUpdateSlots begin;
            Structs::SessionEndUpdateSlots end;
            const bool readable = group.begin ? readSlotRecord(header, begin) : readSlotRecord(header, end);
            if (!readable) {
                violation("link " + std::to_string(link) + ": unreadable " + root);
            } else {
                group.prefix = wideOf(group.begin ? begin.strPrefix.Value() : end.strPrefix.Value());
                if (m_groups.size() >= GroupsKept) {
                    // A full log loses its older half at once, so unlike the other logs here this
                    // one keeps the latest entries.
                    m_groups.erase(m_groups.begin(), m_groups.begin() + static_cast<std::ptrdiff_t>(GroupsKept / 2));
                }
                m_groups.push_back(group);
                // The viewers draw what the group brought once they hear it is complete.
                if (!group.begin && m_flushNotices) {
                    const std::string flushed = flushNotice();
                    for (const auto& [other, member] : m_members) {
                        if (other != link && member.sessionId == found->second.sessionId) {
                            // Goes straight into the list and not through send(), which would
                            // count it as a clear notice.
                            out.push_back(Outgoing{other, flushed, std::string()});
                        }
                    }
                }
            }
        }
    }
    m_meetings.pushBatch(out);
}

// Builds a slot from the record, tests it against the limits, stores and relays it if it passes,
// and prepares a reply either way. The slot is filed under the client id in the record; the
// sender's own id goes only into the logs. An unreadable record gets no reply.
void LoopbackSessionSlots::onUpdate(size_t link, const Membership& member, const std::string& header,
                                    const std::string& content, std::vector<Outgoing>& out)
{
    Structs::SessionUpdateSlot update;
    if (!readSlotRecord(header, update)) {
        violation("link " + std::to_string(link) + ": unreadable SessionUpdateSlot");
        return;
    }
    // Counted before the limits are tested, so refused updates are in these numbers too.
    ++m_stats.updates;
    m_stats.contentBytes += content.size();
    m_stats.largestContent = std::max(m_stats.largestContent, content.size());
    const Structs::SessionSlotData& sd = update.sd.Value();
    Slot slot;
    slot.clientId = sd.iClientId.Value();
    slot.name = wideOf(sd.sKey.Value());
    slot.dataType = sd.dataType.Value();
    slot.boolValue = sd.bBoolValue.Value();
    slot.intValue = sd.iIntValue.Value();
    slot.doubleValue = sd.dDecimalValue.Value();
    slot.text = wideOf(sd.sStringValue.Value());
    slot.binaryLength = sd.iBinaryDataLength.Value();
    // Content stays with binary types only. For another type it is noted and dropped, but the
    // value itself still goes on to the tests below.
    if (isBinary(slot.dataType)) {
        slot.content = content;
    } else if (!content.empty()) {
        violation("client " + std::to_string(member.clientId) + ": " + std::to_string(content.size()) +
                  " content bytes behind a value of type " + std::to_string(slot.dataType));
    }

    Structs::SessionUpdateSlotReply reply;
    // The size received is reported in refusals as well.
    reply.iSlotRecvSize = static_cast<int>(content.size());
    Table& table = m_tables[member.sessionId];
    // The refusals come first and store nothing, so a refused value never reaches the table or the
    // other members.
    if (m_replyFailure != 0) {
        reply.base.Value().bSuccess = false;
        reply.base.Value().iErrorCode = m_replyFailure;
        // Only a new name can exceed the slot count. A full table still takes overwrites and
        // patterns, because neither adds an entry.
        reply.base.Value().strError = FGStr<wchar_t>(L"slot update refused");
    } else if (!isWildcard(slot.name) && table.index.count(Key(slot.clientId, slot.name)) == 0 &&
               table.order.size() >= MaxSlotsPerSession) {
        violation("session " + std::to_string(member.sessionId) + ": more than " +
                  std::to_string(MaxSlotsPerSession) + " slots");
        reply.base.Value().bSuccess = false;
        reply.base.Value().iErrorCode = 1;
    } else if (bytesAfter(table, slot) > m_maxBytes) {
        violation("session " + std::to_string(member.sessionId) + ": more than " + std::to_string(m_maxBytes) +
                  " bytes of values");
        reply.base.Value().bSuccess = false;
        reply.base.Value().iErrorCode = 1;
    } else {
        reply.base.Value().bSuccess = true;
        accept(link, member, slot, out);
    }
    // Made after accept() has queued the relays, so the reply follows them in the batch. With echo
    // on, the writer sees its own slot before the reply.
    Outgoing answer{link, LoopbackSessionServices::headerOf(reply), std::string()};
    // Only the reply is held back: the value is already stored and its relays go out now.
    if (!m_withholdReplies) {
        ++m_stats.replies;
        out.push_back(std::move(answer));
    } else if (m_withheld.size() < MaxWithheldReplies) {
        m_withheld.push_back(std::move(answer));
        m_stats.withheld = m_withheld.size();
    } else {
        violation("more than " + std::to_string(MaxWithheldReplies) + " withheld replies");
    }
}

// Stores, logs and relays a slot without testing any limit; onUpdate() does that beforehand, while
// writeAs() comes here directly. Call with m_lock held.
void LoopbackSessionSlots::accept(size_t link, const Membership& member, const Slot& slot,
                                  std::vector<Outgoing>& out)
{
    store(m_tables[member.sessionId], slot);
    std::vector<Relayed>& log = m_relayed[member.sessionId];
    if (log.size() < MaxRelayedLogged) {
        log.push_back(Relayed{member.clientId, slot});
    }
    // The relay carries the name as written, so a pattern goes out as one record, even if it
    // matched nothing. Link 0 is a placeholder that toMembers() replaces for each receiver.
    toMembers(member.sessionId, relayRecord(0, slot, false), m_echo ? std::nullopt : std::optional<size_t>(link),
              out);
}

void LoopbackSessionSlots::onClear(size_t link, const Membership& member, const std::string& header,
                                   std::vector<Outgoing>& out)
{
    Structs::SessionClearSlot clear;
    if (!readSlotRecord(header, clear)) {
        violation("link " + std::to_string(link) + ": unreadable SessionClearSlot");
        return;
    }
    ++m_stats.clears;
    const int clientId = clear.iClientId.Value();
    const std::wstring name = wideOf(clear.sKey.Value());
    // The result is ignored on purpose of no one else: the notice below goes out even when no slot
    // was removed.
    remove(m_tables[member.sessionId], clientId, name);
    std::vector<Cleared>& log = m_cleared[member.sessionId];
    if (log.size() < MaxRelayedLogged) {
        log.push_back(Cleared{member.clientId, clientId, name});
    }
    Structs::SessionClearSlotNotification notice;
    notice.iClientId = clientId;
    // Only the notice loses its name; the removal and the log above use the real one.
    notice.sKey = FGStr<wchar_t>(m_namelessClears ? L"" : name.c_str());
    toMembers(member.sessionId, Outgoing{0, LoopbackSessionServices::headerOf(notice), std::string()},
              m_echo ? std::nullopt : std::optional<size_t>(link), out);
}

// Sends a stored slot to the asking link alone. If the table lacks it, nothing is sent and the
// request is just logged.
void LoopbackSessionSlots::onRequest(size_t link, const Membership& member, const std::string& header,
                                     std::vector<Outgoing>& out)
{
    Structs::SessionRequestManualSlot request;
    if (!readSlotRecord(header, request)) {
        violation("link " + std::to_string(link) + ": unreadable SessionRequestManualSlot");
        return;
    }
    Request entry;
    entry.requester = member.clientId;
    entry.clientId = request.iClientId.Value();
    entry.name = wideOf(request.sKey.Value());
    entry.type = request.type.Value();
    Table& table = m_tables[member.sessionId];
    // An exact look-up: store() never files a name ending in "*", so a request with a pattern
    // finds nothing.
    auto found = table.index.find(Key(entry.clientId, entry.name));
    if (found != table.index.end()) {
        entry.answered = true;
        // Marked as asked, so the content goes along even when relays only announce it.
        send(relayRecord(link, *found->second, true), out);
    }
    // A member that asks without end must not grow the log with it.
    if (m_requests.size() < MaxRelayedLogged) {
        m_requests.push_back(entry);
    }
}

// Keeps the three parts of a table in step: the list in order of first write, the index of list
// iterators by client and name, and the byte total. List iterators stay valid while other entries
// come and go, which the index relies on. Returns whether any slot took the value.
bool LoopbackSessionSlots::store(Table& table, const Slot& slot)
{
    if (!isWildcard(slot.name)) {
        auto found = table.index.find(Key(slot.clientId, slot.name));
        table.bytes += slot.content.size();
        if (found != table.index.end()) {
            // The old size must be taken off before the slot is overwritten. The overwrite happens
            // in place, so the slot keeps its position in the list.
            table.bytes -= found->second->content.size();
            *found->second = slot;
        } else {
            table.order.push_back(slot);
            table.index.emplace(Key(slot.clientId, slot.name), std::prev(table.order.end()));
        }
        return true;
    }
    // Every slot of the writer whose name begins with the pattern takes the
    // value and keeps its own name.
    const std::wstring pattern = slot.name.substr(0, slot.name.size() - 1);
    bool changed = false;
    // Keys sort by client and then name, so names sharing a prefix lie side by side. For "a*" the
    // walk starts at the first name not below "a", passes "a1" and "ab", and ends at "b" or at the
    // next client.
    for (auto it = table.index.lower_bound(Key(slot.clientId, pattern));
         it != table.index.end() && it->first.first == slot.clientId && it->first.second.rfind(pattern, 0) == 0;
         ++it) {
        Slot& stored = *it->second;
        // The assignment below would put the pattern in place of the slot's name, and the slot
        // would no longer agree with its index key.
        const std::wstring name = stored.name;
        table.bytes += slot.content.size() - stored.content.size();
        stored = slot;
        stored.name = name;
        changed = true;
    }
    return changed;
}

bool LoopbackSessionSlots::remove(Table& table, int clientId, const std::wstring& name)
{
    if (!isWildcard(name)) {
        auto found = table.index.find(Key(clientId, name));
        if (found == table.index.end()) {
            return false;
        }
        erase(table, found);
        return true;
    }
    const std::wstring pattern = name.substr(0, name.size() - 1);
    bool removed = false;
    auto it = table.index.lower_bound(Key(clientId, pattern));
    while (it != table.index.end() && it->first.first == clientId && it->first.second.rfind(pattern, 0) == 0) {
        // Erasing invalidates the iterator, so the walk goes on from the one returned.
        it = erase(table, it);
        removed = true;
    }
    return removed;
}

std::map<std::pair<int, std::wstring>, std::list<LoopbackSessionSlots::Slot>::iterator>::iterator
LoopbackSessionSlots::erase(Table& table, std::map<Key, std::list<Slot>::iterator>::iterator entry)
{
    // The size and the list entry are both reached through the index entry, which therefore goes
    // last.
    table.bytes -= entry->second->content.size();
    table.order.erase(entry->second);
    return table.index.erase(entry);
}

// Works out the total that store() would leave, without changing anything. It has to select the
// same slots as store(), or the limit would be tested against a wrong sum.
uint64_t LoopbackSessionSlots::bytesAfter(const Table& table, const Slot& slot)
{
    uint64_t bytes = table.bytes;
    if (!isWildcard(slot.name)) {
        auto found = table.index.find(Key(slot.clientId, slot.name));
        return bytes + slot.content.size() - (found == table.index.end() ? 0 : found->second->content.size());
    }
    const std::wstring pattern = slot.name.substr(0, slot.name.size() - 1);
    for (auto it = table.index.lower_bound(Key(slot.clientId, pattern));
         it != table.index.end() && it->first.first == slot.clientId && it->first.second.rfind(pattern, 0) == 0;
         ++it) {
        // A pattern puts its content into each slot it matches: 10 bytes written over three slots
        // of 4 bytes raise the total by 18.
        bytes += slot.content.size() - it->second->content.size();
    }
    return bytes;
}

// Copies the slot unaltered. The test switches are applied in relayRecord(), so pushSlot(), which
// uses this directly, is not affected by them.
Structs::SessionSlotData LoopbackSessionSlots::recordOf(const Slot& slot)
{
    Structs::SessionSlotData record;
    record.iClientId = slot.clientId;
    record.sKey = FGStr<wchar_t>(slot.name.c_str());
    record.dataType = slot.dataType;
    record.bBoolValue = slot.boolValue;
    record.iIntValue = slot.intValue;
    record.dDecimalValue = slot.doubleValue;
    record.sStringValue = FGStr<wchar_t>(slot.text.c_str());
    record.iBinaryDataLength = slot.binaryLength;
    return record;
}

// Builds the record a member receives, with the switched-on faults applied to the copy and not to
// the stored slot. The flag asked tells an answer to a request from a relay or a joiner's copy.
LoopbackSessionSlots::Outgoing LoopbackSessionSlots::relayRecord(size_t link, const Slot& slot, bool asked) const
{
    Structs::SessionSlotData record = recordOf(slot);
    record.sKey = FGStr<wchar_t>(mapFault(slot.name, m_mapFault).c_str());
    if (m_foreignDataType != 0) {
        record.dataType = m_foreignDataType;
    }
    std::string content;
    // Goes by the slot's own type, so a foreign type in the record does not change whether content
    // follows.
    if (isBinary(slot.dataType)) {
        if (m_plainBinary) {
            // The length is the announced one, not that of the stored content; a negative length
            // gives no bytes.
            content.assign(static_cast<size_t>(std::max(slot.binaryLength, 0)), static_cast<char>(PlainByte));
        } else {
            content = slot.content;
        }
        // The first record announces the value as local, with its length but no bytes. A member
        // that then requests the slot gets the content under the stored type. A foreign type, if
        // set, stays in place in both.
        if (slot.dataType == BinaryUnpaced && m_unpaced == Unpaced::AnnounceFirst && !asked) {
            if (m_foreignDataType == 0) {
                record.dataType = BinaryLocal;
            }
            content.clear();
        }
    }
    return Outgoing{link, LoopbackSessionServices::headerOf(record), std::move(content)};
}

// The record is serialised once and copied for each member. Without a link to skip, the writer
// receives it too.
void LoopbackSessionSlots::toMembers(int sessionId, const Outgoing& record, std::optional<size_t> skipLink,
                                     std::vector<Outgoing>& out)
{
    for (const auto& [link, member] : m_members) {
        if (member.sessionId == sessionId && (!skipLink || link != *skipLink)) {
            send(Outgoing{link, record.header, record.content}, out);
        }
    }
}

std::string LoopbackSessionSlots::flushNotice()
{
    Structs::SessionNotification notice;
    notice.code = 10;
    return LoopbackSessionServices::headerOf(notice);
}

void LoopbackSessionSlots::setFlushNotices(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_flushNotices = on;
}

// Counts a record for its link and queues it, so the numbers mean queued, not delivered. The kind
// is told from the header text: whatever does not begin as slot data counts as a clear notice, so
// replies and flush notices must not come through here.
void LoopbackSessionSlots::send(Outgoing record, std::vector<Outgoing>& out)
{
    Sent& sent = m_sent[record.link];
    if (record.header.rfind("<SessionSlotData", 0) == 0) {
        ++m_stats.relayed;
        ++sent.slotData;
        if (record.header.find("<sKey>map:") != std::string::npos) {
            ++sent.mapSlotData;
        }
    } else {
        ++m_stats.clearNotices;
        ++sent.clearNotices;
    }
    out.push_back(std::move(record));
}

std::vector<LoopbackSessionSlots::Outgoing> LoopbackSessionSlots::admitted(int sessionId, size_t link, int clientId)
{
    std::vector<Outgoing> out;
    {
        FLockGuard<FMutex> guard(m_lock);
        // Membership and the copy of the table are made under one hold of m_lock. A write is
        // therefore either in the copy or relayed to the new member, not missed between the two.
        m_members[link] = Membership{sessionId, clientId};
        auto found = m_tables.find(sessionId);
        if (found != m_tables.end()) {
            // Slots go out in the order they were first written; later overwrites do not move
            // them.
            for (const Slot& slot : found->second.order) {
                send(relayRecord(link, slot, false), out);
            }
        }
        // The table the joiner got is complete: its pictures may be drawn.
        if (m_flushNotices) {
            out.push_back(Outgoing{link, flushNotice(), std::string()});
        }
    }
    return out;
}

void LoopbackSessionSlots::left(int sessionId, size_t link, int clientId)
{
    {
        FLockGuard<FMutex> guard(m_lock);
        auto member = m_members.find(link);
        // A link already dropped by closed() or forgetLink() ends here, and the table is left
        // alone.
        if (member == m_members.end()) {
            return;
        }
        m_members.erase(member);
        auto found = m_tables.find(sessionId);
        if (found != m_tables.end()) {
            Table& table = found->second;
            // The empty name sorts before all others, so this finds the client's first slot. The
            // slots go without clear notices to the remaining members.
            auto it = table.index.lower_bound(Key(clientId, std::wstring()));
            while (it != table.index.end() && it->first.first == clientId) {
                it = erase(table, it);
            }
        }
    }
}

// Drops what is kept by link, not the client's slots. left() removes those and needs the
// membership to do it, so it has to run before this.
void LoopbackSessionSlots::forgetLink(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_members.erase(link);
    m_sent.erase(link);
}

size_t LoopbackSessionSlots::linkEntries() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_members.size() + m_sent.size();
}

// Drops the table and the memberships. The relay and clear logs stay readable, and a slot record
// that still arrives from such a link is noted as a violation.
void LoopbackSessionSlots::closed(int sessionId)
{
    {
        FLockGuard<FMutex> guard(m_lock);
        m_tables.erase(sessionId);
        for (auto it = m_members.begin(); it != m_members.end();) {
            it = it->second.sessionId == sessionId ? m_members.erase(it) : std::next(it);
        }
    }
}

// Like the other relay switches, this acts when a record is built. Slots already stored are sent
// in the new way from then on, to joiners as well.
void LoopbackSessionSlots::setUnpaced(Unpaced mode)
{
    FLockGuard<FMutex> guard(m_lock);
    m_unpaced = mode;
}

void LoopbackSessionSlots::setEcho(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_echo = on;
}

// Zero switches the failure off.
void LoopbackSessionSlots::setReplyFailure(int code)
{
    FLockGuard<FMutex> guard(m_lock);
    m_replyFailure = code;
}

void LoopbackSessionSlots::withholdReplies(bool on)
{
    {
        FLockGuard<FMutex> guard(m_lock);
        m_withholdReplies = on;
    }
    // m_lock must be free by now: releaseReplies() takes m_turn first and then m_lock itself.
    if (!on) {
        releaseReplies();
    }
}

// May also be called while replies are still withheld: it lets out those collected so far, and
// later ones are collected anew.
void LoopbackSessionSlots::releaseReplies()
{
    FLockGuard<FMutex> turn(m_turn);
    std::vector<Outgoing> out;
    {
        FLockGuard<FMutex> guard(m_lock);
        out.swap(m_withheld);
        m_stats.replies += out.size();
        m_stats.withheld = 0;
    }
    m_meetings.pushBatch(out);
}

void LoopbackSessionSlots::setNamelessClears(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_namelessClears = on;
}

void LoopbackSessionSlots::setMapFault(MapFault fault)
{
    FLockGuard<FMutex> guard(m_lock);
    m_mapFault = fault;
}

void LoopbackSessionSlots::setForeignDataType(int dataType)
{
    FLockGuard<FMutex> guard(m_lock);
    m_foreignDataType = dataType;
}

void LoopbackSessionSlots::setPlainBinary(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_plainBinary = on;
}

// Lowering the limit removes nothing. While the total is above it, even a write that shrinks a
// value is refused unless the result fits.
void LoopbackSessionSlots::setMaxBytes(uint64_t bytes)
{
    FLockGuard<FMutex> guard(m_lock);
    m_maxBytes = bytes;
}

// Sends the slot to the link only; the table, logs and counters do not change, and the link need
// not be in a session.
void LoopbackSessionSlots::pushSlot(size_t link, const Slot& slot)
{
    FLockGuard<FMutex> turn(m_turn);
    m_meetings.pushBatch({Outgoing{link, LoopbackSessionServices::headerOf(recordOf(slot)), slot.content}});
}

// Acts as if the member had written the slot, but without a reply or an entry in the update
// counters. Returns false if the link is in no session.
bool LoopbackSessionSlots::writeAs(size_t link, const Slot& slot)
{
    FLockGuard<FMutex> turn(m_turn);
    std::vector<Outgoing> out;
    {
        FLockGuard<FMutex> guard(m_lock);
        const auto found = m_members.find(link);
        if (found == m_members.end()) {
            return false;
        }
        accept(link, found->second, slot, out);
    }
    m_meetings.pushBatch(out);
    return true;
}

// Writes without a member behind it: logged under client 0 and relayed to everyone in the session.
// Returns false, with nothing stored or sent, when a limit would be exceeded.
bool LoopbackSessionSlots::writeForSession(int sessionId, const Slot& slot)
{
    FLockGuard<FMutex> turn(m_turn);
    std::vector<Outgoing> out;
    {
        FLockGuard<FMutex> guard(m_lock);
        Table& table = m_tables[sessionId];
        if ((table.index.count(Key(slot.clientId, slot.name)) == 0 && table.order.size() >= MaxSlotsPerSession) ||
            bytesAfter(table, slot) > m_maxBytes) {
            return false;
        }
        store(table, slot);
        std::vector<Relayed>& log = m_relayed[sessionId];
        if (log.size() < MaxRelayedLogged) {
            log.push_back(Relayed{0, slot});
        }
        toMembers(sessionId, relayRecord(0, slot, false), std::nullopt, out);
    }
    m_meetings.pushBatch(out);
    return true;
}

std::vector<LoopbackSessionSlots::Cleared> LoopbackSessionSlots::cleared(int sessionId) const
{
    FLockGuard<FMutex> guard(m_lock);
    const auto found = m_cleared.find(sessionId);
    return found == m_cleared.end() ? std::vector<Cleared>() : found->second;
}

std::vector<LoopbackSessionSlots::Relayed> LoopbackSessionSlots::relayed(int sessionId) const
{
    FLockGuard<FMutex> guard(m_lock);
    const auto found = m_relayed.find(sessionId);
    return found == m_relayed.end() ? std::vector<Relayed>() : found->second;
}

std::vector<LoopbackSessionSlots::Slot> LoopbackSessionSlots::table(int sessionId) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_tables.find(sessionId);
    return found == m_tables.end() ? std::vector<Slot>()
                                   : std::vector<Slot>(found->second.order.begin(), found->second.order.end());
}

std::optional<LoopbackSessionSlots::Slot> LoopbackSessionSlots::find(int sessionId, int clientId,
                                                                    const std::wstring& name) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto table = m_tables.find(sessionId);
    if (table == m_tables.end()) {
        return std::nullopt;
    }
    auto found = table->second.index.find(Key(clientId, name));
    return found == table->second.index.end() ? std::nullopt : std::optional<Slot>(*found->second);
}

std::vector<LoopbackSessionSlots::Group> LoopbackSessionSlots::groups() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_groups;
}

std::vector<LoopbackSessionSlots::Request> LoopbackSessionSlots::requests() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_requests;
}

LoopbackSessionSlots::Stats LoopbackSessionSlots::stats() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_stats;
}

// A link that was sent nothing, or was forgotten, gives zero counts.
LoopbackSessionSlots::Sent LoopbackSessionSlots::sentTo(size_t link) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_sent.find(link);
    return found == m_sent.end() ? Sent() : found->second;
}

std::vector<std::string> LoopbackSessionSlots::violations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_violations;
}

bool LoopbackSessionSlots::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    // No lock is taken here, so the condition may call the reading methods above, which lock
    // m_lock themselves.
    return m_meetings.waitFor(pred, timeoutMs);
}

}  // namespace FSpace::Server
