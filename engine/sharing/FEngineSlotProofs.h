#pragma once

// Who wrote an engine slot. A slot carries the id its writer chose and the
// session server relays it unchanged, while an engine channel message carries
// the sender id the server sets. So each engine says on the channel, before
// it writes them, which values its engine slots get (a digest per name), and a
// receiver believes another participant's engine slot only when the value it
// holds is one its owner said so of. Receivers that predate this ignore the
// notices (the channel reader drops message types it does not know).
//
// Payload of a notice: entries of a 2-byte little-endian name length, the
// name's characters as bytes (names are ASCII), and a 16-byte digest.
//
// Thread-safe: a leaf lock guards the tables, no call-out is made under it.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FComSessionSlot.h"
#include "FTypeBinary.h"

namespace FSpace {

class FEngineSlotProofs {
public:
    using Digest = std::array<unsigned char, 16>;
    struct Entry {
        std::wstring name;
        Digest digest{};
    };

    // Names remembered per owner, proven and held alike; the oldest go first.
    static constexpr size_t MaxNamesPerOwner = 4096;
    // Largest payload of one notice.
    static constexpr size_t MaxPayload = 32 * 1024;
    // Asks for an owner's notices while none comes.
    static constexpr int MaxAsks = 5;

    // The digest of a slot's value; a slot that is not there or holds
    // nothing digests as empty.
    static Digest digestOf(const TFComSessionSlot<FComSessionSlotKey>* slot);
    static Digest digestOfEmpty() { return digestOf(nullptr); }
    // The digest of a binary slot holding these bytes.
    static Digest digestOfBytes(const TFBinary<unsigned char>& bytes);

    // Payloads of at most MaxPayload bytes holding the entries; names longer
    // than a notice can carry are left out.
    static std::vector<TFBinary<unsigned char>> encode(const std::vector<Entry>& entries);
    // False when the payload does not end on an entry; the entries before
    // the fault are kept.
    static bool decode(const unsigned char* data, size_t size, std::vector<Entry>& entries);

    // --- the receiving side ---------------------------------------------------
    // An owner's notice. Returns the names held unproven so far that it
    // speaks of; an answer to this client's ask also drops every name held
    // that it leaves out (the owner never wrote them) and returns those in
    // dropped.
    std::vector<std::wstring> prove(int owner, const std::vector<Entry>& entries, bool answer,
                                    std::vector<std::wstring>* dropped = nullptr);
    // Whether the owner said name gets this value. A consumed proof counts
    // once: the value it proves was taken.
    bool proven(int owner, const std::wstring& name, const Digest& digest, bool consume);
    // The writer among candidates that proved this value, 0 when none did.
    int provenBy(const std::vector<int>& candidates, const std::wstring& name, const Digest& digest, bool consume);
    // Keeps an unproven name of owner until a notice speaks of it. True the
    // first time the owner has one (for a single log line).
    bool hold(int owner, const std::wstring& name);
    // Whether the owner should be asked for its notices now; counts the ask.
    bool shouldAsk(int owner, long long nowMs, long long intervalMs);
    // Owners that hold names and may be asked again now.
    std::vector<int> owners();
    void forget(int owner);
    size_t heldCount(int owner);

    // --- the writing side -----------------------------------------------------
    // Records the own slot's digest; false when it was recorded already, so
    // that an unchanged value needs no notice.
    bool recordOwn(const std::wstring& name, const Digest& digest);
    void forgetOwn(const std::wstring& prefix);
    // Whether the own slot name was last given this value here.
    bool isOwn(const std::wstring& name, const Digest& digest);
    // Every own value recorded, for a participant that asks.
    std::vector<Entry> own();

private:
    struct Owner {
        std::map<std::wstring, Digest> proven;
        std::deque<std::wstring> provenOrder;
        std::set<std::wstring> held;
        std::deque<std::wstring> heldOrder;
        bool heldLogged = false;
        int asks = 0;
        long long lastAskMs = -1000000000LL;
    };
    static void bound(std::map<std::wstring, Digest>& map, std::deque<std::wstring>& order);

    std::mutex m_lock;
    std::map<int, Owner> m_owners;
    std::map<std::wstring, Digest> m_own;
    std::deque<std::wstring> m_ownOrder;
};

}  // namespace FSpace
