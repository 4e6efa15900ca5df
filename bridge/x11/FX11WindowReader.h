#pragma once

// Reads the window descriptions from the X server over its own XCB
// connection and keeps them between reads: the connection listens to the
// root's structure and client lists and to the structure and properties of
// every window it describes (and of the windows between a client and the
// root), so a read asks the server again only for what changed since the
// last one, after one round trip that brings in every event sent before it.
// A read gives the same list as reading everything afresh would. Too many
// events between two reads make the next read start from nothing again.
// A lost server makes it answer empty; nothing here ends the process.
// One thread at a time (the window list holds its query mutex around it).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FOCWindowDescription.h"

struct xcb_connection_t;
struct xcb_get_property_reply_t;
struct xcb_res_query_client_ids_reply_t;

namespace FSpace {

// A property as a GetProperty reply holds it, whatever its owner wrote:
// 8-bit items as bytes, 32-bit ones as items, others as type and format
// only; nothing at all when the value announced does not fit in the reply.
FX11Property propertyOfReply(const xcb_get_property_reply_t& reply);

// The first local client process id (1 to 2^31 - 1) a QueryClientIds reply
// of the X-Resource extension names, 0 when none does; only the ids the
// reply's bytes hold count (32 bytes and its length in 4-byte units).
int32_t serverPidOfReply(const xcb_res_query_client_ids_reply_t& reply);

class FX11WindowReader {
public:
    FX11WindowReader() = default;
    ~FX11WindowReader();
    FX11WindowReader(const FX11WindowReader&) = delete;
    FX11WindowReader& operator=(const FX11WindowReader&) = delete;

    bool open(const std::string& displayName);
    bool alive() const;

    // Front to back: the root's children reversed, a manager's frame standing
    // for its client, mapped override-redirect windows as themselves,
    // InputOnly ones skipped; the on-screen ones, then (unless onScreenOnly)
    // the managed clients that are not on screen in reverse stacking order.
    // At most kFOCMaxWindows; tooMany tells when more were there.
    // usePrepared: the read's round trip may be the one prepareRead sent
    // (every event sent before that request then counts); any other read
    // drops a prepared request.
    std::vector<FOCWindowDescription> read(bool onScreenOnly, int32_t ownPid, bool& tooMany,
                                           bool usePrepared = false);

    // Sends the round trip of the next read without waiting for it, so that
    // its answer can travel while the caller waits for something else.
    void prepareRead();

    // Forgets everything kept: the next read asks for all of it.
    void forget();

    // Takes in, without waiting, the events that have arrived: between
    // reads (the X event thread calls it now and then) they are noted
    // instead of piling up in the server. False once the connection is lost.
    bool takeEvents();

    // What the reads asked the server so far (tests and benchmarks).
    struct Counters {
        uint64_t reads = 0;
        uint64_t windowsRead = 0;  // windows of which something was asked again
        uint64_t fullReads = 0;    // reads that started from nothing
        uint64_t treeQueries = 0;  // windows asked for their parent
    };
    const Counters& counters() const { return m_counters; }

    // Events queued at most between two reads before the next starts afresh.
    static constexpr size_t kMaxQueuedEvents = 65536;

private:
    // What is kept of one described window (a managed client, or a mapped
    // override-redirect top-level standing for itself).
    struct Client {
        FOCRawWindow raw;
        uint32_t stale = ~0u;  // items to ask again (bits below)
        bool inputOnly = false;
        bool walked = false;                // ancestors known
        std::vector<uint32_t> ancestors;    // parents below the root, nearest first
        bool described = false;             // description is up to date
        FOCWindowDescription description;
    };
    // A child of the root as its attributes tell.
    struct TopLevel {
        bool stale = true;
        bool known = false;
        bool overrideRedirect = false;
        bool viewable = false;
        bool inputOnly = false;
    };

    void drainEvents(bool readSocket);
    void apply(const void* event);  // an xcb_generic_event_t
    void markClient(uint32_t window, uint32_t items);
    void markDependents(uint32_t window, uint32_t items);
    // The window itself and the clients below it.
    void markWindow(uint32_t window, uint32_t items);
    void addTopLevel(uint32_t window);
    void removeTopLevel(uint32_t window);
    void select(uint32_t window, uint32_t mask);
    void dropClient(uint32_t window, bool exists);
    void setAncestors(uint32_t client, std::vector<uint32_t> ancestors);
    void release(uint32_t window);
    void releaseAll(const std::vector<uint32_t>& windows);
    void walkAncestors(const std::vector<uint32_t>& clients);
    void readTopLevels(const std::vector<uint32_t>& tops);
    bool readClients(const std::vector<uint32_t>& clients);
    std::vector<FOCWindowDescription> answer(bool onScreenOnly, bool& tooMany) const;

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    bool m_hasClientIds = false;
    FOCKnownAtoms m_atoms;
    uint32_t m_netClientList = 0, m_netClientStacking = 0;
    // The properties read of each window, in the order of kProperties.
    uint32_t m_propertyAtoms[9] = {};

    // The root's state as last read.
    bool m_treeStale = true, m_clientsStale = true, m_stackingStale = true;
    std::vector<uint32_t> m_topLevels;  // bottom to top, as the server lists them
    std::vector<uint32_t> m_clientList;
    std::vector<uint32_t> m_stacking;  // bottom to top

    std::unordered_map<uint32_t, Client> m_clients;
    std::unordered_map<uint32_t, TopLevel> m_tops;
    std::unordered_map<uint32_t, std::vector<uint32_t>> m_dependents;  // ancestor -> clients below it
    std::unordered_map<uint32_t, uint32_t> m_selected;                 // window -> event mask we asked for
    std::unordered_set<uint32_t> m_absent;  // listed clients found not to exist, until the list changes
    bool m_walking = false;                 // releases wait for the walk under way
    std::vector<uint32_t> m_unreleased;
    size_t m_queuedEvents = 0;
    bool m_overflowed = false;
    int32_t m_describedFor = 0;  // ownPid the descriptions were made for
    // The last answer, and whether nothing happened since that changes it.
    std::vector<FOCWindowDescription> m_onScreen, m_offScreen;
    bool m_tooManyOnScreen = false, m_tooManyOffScreen = false;
    bool m_unchanged = false;
    // The sequence number of prepareRead's request, while its reply is unclaimed.
    std::optional<unsigned int> m_prepared;
    Counters m_counters;
};

}  // namespace FSpace
