/*
 * Drives a packager in tests from either end: by a scripted transporter whose bytes the test
 * writes and reads, or by a loopback server on a real port. ScriptedLink and LoopbackLink each
 * bundle shortened timing, a Listener, a log book and an InspectablePackager, and give the
 * packager a fixed key pair and an init vector before it connects. In the scripted case the
 * handshake request goes through keyReply back into the transporter, after which serverPackage and
 * splitPackages build and take apart the traffic. Listener callbacks store events under one mutex
 * and wake the test threads blocked in its wait methods.
 */
#pragma once

// Shared by the packager suites: a scripted transporter the test feeds and
// reads back, a recording listener, a packager whose state the test can see,
// and the key material of the tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComPackager.h"
#include "QuietPackagerListener.h"
#include "FComFeedTransporter.h"
#include "FComScriptedTransporter.h"
#include "FEncCryptRsa.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "TransportTestKit.h"

namespace PackagerTest {

using namespace FSpace;
using namespace FSpace::Server;
using FSpace::Server::Bytes;
using FSpace::Server::LoopbackSessionServer;
using FSpace::Server::WireHeader;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Waits until done() holds, checking every millisecond.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 20000)
{
    // The steady clock keeps the deadline unaffected by changes of the system time. Since done()
    // is tested before the deadline, it runs at least once even with a timeout of 0, and a
    // condition that comes true during the last sleep still counts as success.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The scripted transporter the test feeds and reads back (testing/).
using FTest::FeedTransporter;

// A packager whose inner state a test may read.
class InspectablePackager : public FComPackager {
public:
    using FComPackager::FComPackager;
    // A derived packager ends the link before its own part goes, so that no
    // transporter thread calls into an object under destruction.
    ~InspectablePackager() override
    {
        // This has to happen in the derived destructor: once its body is left, the object is only
        // a FComPackager and virtual calls no longer reach the derived class.
        shutdown();
        stopHandler(nullptr);
        stopEventHandler();
    }

    // The packager itself is the lock for its queues, guid, ids and crypto members, so these
    // readers guard on *this, while the transporter collections below use m_transporterLock. A
    // result is a snapshot that may be outdated once the guard is gone; poll with eventually()
    // when another thread is to change it.
    long queuedCount()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return static_cast<long>(m_sendQueue.size());
    }
    bool isQueued(int id)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_sendQueue.count(id) != 0;
    }
    long receiveQueueCount()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_receiveQueue.getCount();
    }
    FGUID guid()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_guidPackage;
    }
    int lastReceivedId()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_iLastReceivedId;
    }
    int nextPackageId()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_iNextPackageId;
    }
    bool hasKeyPair()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return static_cast<bool>(m_keyPair);
    }
    bool hasCryptors()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_encryptor && m_decryptor;
    }
    // The plain pointer leaves the lock behind, so use it only while the packager is sure to keep
    // this key pair.
    FEncCryptRsa* keyPair()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_keyPair.get();
    }
    // The channel transporter under that number; null when none is registered.
    FComTransporter* channel(int number)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_transporterLock);
        // Item() falls back to the empty reference passed as its second argument, which is how an
        // unknown number ends as null. The caller gets a plain pointer and holds no reference of
        // its own.
        return m_channels.Item(number, FRef<FComTransporter>()).get();
    }
    long channelCount()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_transporterLock);
        return m_channels.getCount();
    }
    long retiredCount()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_transporterLock);
        return m_retired.getCount();
    }
    // Naming the member through the derived class gives access to it, yet the pointer to member
    // applies to the base, so this works on any FComPackager and not just on an
    // InspectablePackager. No lock is taken here or in templateOf.
    static FEncProvider* verifierOf(FComPackager& packager) { return (packager.*(&InspectablePackager::m_verifier)).get(); }
    static FComTransporter* templateOf(FComPackager& packager)
    {
        return (packager.*(&InspectablePackager::m_template)).get();
    }
};

// One event as a listener saw it.
struct Seen {
    // The name is the short word its callback passes to add(), such as "open" or "failure";
    // waitFor(), count() and values() compare it exactly.
    std::string name;
    // Holds the package id, the error code or the property key, depending on the event; 0 where
    // the event has no number.
    unsigned int value = 0;
    // For "disconnected" the failure flag, for "requiresInfo" the cancel value as the packager
    // passed it in; false for other events.
    bool flag = false;
};

// Records every event; takes each received package at once when asked to.
class Listener : public FComPackagerEventHandler {
public:
    // With takePackages false the listener does not call getPackage, so "received" events are
    // recorded but packages() stays empty and waitForPackages() with a count above 0 runs into its
    // timeout.
    explicit Listener(bool takePackages = true) : m_take(takePackages) {}
    ~Listener() override { stopEventHandler(); }

    void onPackagerConnecting(IFComPackager*) override { add("connecting"); }
    void onPackagerConnectionOpen(IFComPackager*) override { add("open"); }
    void onPackagerConnected(IFComPackager* p) override
    {
        // The event is recorded before the callback runs, so waitFor("connected") can return while
        // onConnected is still busy. The callback runs without m_mutex held and may therefore use
        // the listener's own methods.
        add("connected");
        if (onConnected) {
            onConnected(p);
        }
    }
    void onPackagerConnectFailed(IFComPackager*, unsigned int error) override { add("connectFailed", error); }
    void onPackagerConnectionFailure(IFComPackager*, unsigned int error) override { add("failure", error); }
    void onPackagerDisconnecting(IFComPackager*) override { add("disconnecting"); }
    void onPackagerDisconnected(IFComPackager*, bool failure) override { add("disconnected", 0, failure); }
    void onPackagerReconnecting(IFComPackager*) override { add("reconnecting"); }
    void onPackagerReconnected(IFComPackager*) override { add("reconnected"); }
    void onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty key, bool& cancel) override
    {
        // Recorded before the assignment below, so the event keeps the incoming cancel value and
        // not the answer given.
        add("requiresInfo", key, cancel);
        cancel = cancelRequests;
    }
    void onPackageReceived(IFComPackager* packager, int id) override
    {
        FRef<FComPackage> package;
        // The package is fetched before m_mutex is taken, so the listener does not hold its own
        // lock while it calls into the packager.
        if (m_take) {
            package = packager->getPackage(0);
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // Event and package are stored under one lock, so a test woken by "received" also finds
        // the package. This is why add() is not used here. When getPackage gave nothing, the event
        // stands alone.
        m_events.push_back({"received", static_cast<unsigned int>(id), false});
        if (package) {
            Bytes content;
            if (package->ContentLength() > 0) {
                content.assign(package->content, package->content + package->ContentLength());
            }
            m_packages.push_back({id, package->answerToId, content});
        }
        m_changed.notify_all();
    }
    void onPackageSent(IFComPackager*, int id) override { add("sent", static_cast<unsigned int>(id)); }
    void onPackagerProtocolError(IFComPackager*, unsigned int code) override { add("protocolError", code); }
    void onTransporterSent(IFComPackager*) override { add("transporterSent"); }
    void onFastPackageReceived(IFComPackager*, FComFastPackage* package) override
    {
        // The fields and the content are copied during the call, so the test does not depend on
        // how long the packager keeps the package.
        Fast fast;
        fast.type = package->type;
        fast.length = package->length;
        fast.param = package->param;
        fast.debug = package->debug;
        fast.debug1 = package->debug1;
        fast.debug2 = package->debug2;
        if (package->content != nullptr && package->ContentLength() > 0) {
            fast.content.assign(package->content, package->content + package->ContentLength());
        }
        {
            // The inner scope must end before add() runs, because add() locks the same
            // non-recursive mutex. Storing the package first means that whoever waits for
            // "fastReceived" finds it in fastPackages().
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fast.push_back(fast);
        }
        add("fastReceived");
    }
    void onFastPackageSent(IFComPackager*, FComFastPackage*) override { add("fastSent"); }

    struct Package {
        int id = 0;
        int answerToId = 0;
        Bytes content;
    };
    // A delivered fast package as the listener saw it during the call.
    struct Fast {
        uint32_t type = 0;
        uint32_t length = 0;
        int32_t param = 0;
        bool debug = false;
        uint32_t debug1 = 0;
        uint32_t debug2 = 0;
        Bytes content;
    };
    std::vector<Fast> fastPackages() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_fast;
    }

    std::vector<Seen> events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    // Leaves out "sent" and "received", so that the order of the other events can be compared
    // whatever package traffic lies between them. The lock is taken inside events(), so it must
    // not be held here.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Seen& seen : events()) {
            if (seen.name != "sent" && seen.name != "received") {
                out.push_back(seen.name);
            }
        }
        return out;
    }
    size_t count(const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                  [&](const Seen& seen) { return seen.name == name; }));
    }
    // Values of the events of one name, in order.
    std::vector<unsigned int> values(const std::string& name) const
    {
        std::vector<unsigned int> out;
        for (const Seen& seen : events()) {
            if (seen.name == name) {
                out.push_back(seen.value);
            }
        }
        return out;
    }
    std::vector<Package> packages() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_packages;
    }
    size_t packageCount() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_packages.size();
    }
    // Counts the events recorded since the last clear(), not since this call: if "connected" is
    // already there once, waitFor("connected") returns at once, and waiting for a second one needs
    // a count of 2. Returns false on timeout.
    bool waitFor(const std::string& name, size_t count = 1, int timeoutMs = 20000) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const Seen& seen) {
                       return seen.name == name;
                   })) >= count;
        });
    }
    bool waitForPackages(size_t count, int timeoutMs = 60000) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_packages.size() >= count; });
    }
    // Empties the three lists in one step, so counts passed to the wait methods start again from
    // zero afterwards.
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.clear();
        m_packages.clear();
        m_fast.clear();
    }

    bool cancelRequests = false;
    // Read on the notifying thread without a lock, as cancelRequests is, so set both before the
    // packager connects.
    std::function<void(IFComPackager*)> onConnected;

private:
    // Must be called without m_mutex held. The lock is released before the notification, so a
    // woken waiter can take it straight away.
    void add(const char* name, unsigned int value = 0, bool flag = false)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back({name, value, flag});
        }
        m_changed.notify_all();
    }

    const bool m_take;
    // Mutable, like the condition variable, because the const readers and wait methods have to
    // lock it too.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Seen> m_events;
    std::vector<Package> m_packages;
    std::vector<Fast> m_fast;
};

// The server-side helpers of the tests (keys, replies, encryption), not
// listening: made once, its signer key generated once.
inline LoopbackSessionServer& wire()
{
    static LoopbackSessionServer server;
    return server;
}

inline FRef<FEncProvider> verifierFor(const Bytes& signerKey)
{
    FEncCryptRsa::PublicKeyType key;
    key.deserialize(signerKey.data(), static_cast<long>(signerKey.size()));
    return FRef<FEncProvider>(new FEncCryptRsaSigner(key));
}

// Uses the signer key of the same server object that keyReply() takes its content from, so the two
// fit together. A LoopbackLink has a server of its own and uses that one's key instead.
inline FRef<FEncProvider> testVerifier() { return verifierFor(wire().signerPublicKey()); }

// One key pair per test program: key generation is slow under the sanitizers.
inline const FEncCryptRsa& testKeyPair()
{
    static const FEncCryptRsa pair(1024);
    return pair;
}

// Each call of the generator makes a new heap copy, so a packager gets an object of its own and
// the shared pair stays untouched.
inline FComPackager::KeyGenerator fixedKeys()
{
    return [] { return new FEncCryptRsa(testKeyPair()); };
}

inline Bytes testIv() { return wire().iv(); }

// Call this before connecting. The init vector has to be the one that serverPackage() and
// clientPayload() use, or neither side could read the other's packages.
inline void useTestCrypto(FComPackager& packager)
{
    const Bytes iv = testIv();
    packager.setInitVector(iv.data(), static_cast<long>(iv.size()));
    packager.setKeyGenerator(fixedKeys());
}

// serverPackage() and serverCommand() write this guid every time, while keyReply() only has it as
// default; a test that gives keyReply another guid gets a link whose later packages carry a
// different one.
inline const uint8_t* testGuid()
{
    static const uint8_t guid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    return guid;
}

// A whole key reply for the public key of a handshake request.
inline Bytes keyReply(const Bytes& request, const Bytes& sessionKey,
                      LoopbackSessionServer::KeyReplyFault fault = LoopbackSessionServer::KeyReplyFault::None,
                      const uint8_t* guid = testGuid())
{
    // What follows the header in the request is taken as the client's public key. The request must
    // be at least WireHeader::Size bytes long, otherwise the range is invalid;
    // ScriptedLink::open() checks this first.
    const Bytes clientKey(request.begin() + WireHeader::Size, request.end());
    WireHeader header;
    std::memcpy(header.guid, guid, 16);
    int32_t answerTo = 0;
    // This call also fills in answerTo, so it has to come before the header field is set and the
    // package is put together.
    const Bytes content = wire().keyReplyContent(clientKey, sessionKey, fault, answerTo);
    header.answerToId = answerTo;
    return Server::wirePackage(header, content);
}

// A data package as the server writes it.
inline Bytes serverPackage(int32_t id, const Bytes& payload, const Bytes& key, int32_t confirmId = 0,
                           int32_t answerTo = 0, uint32_t prefix = 0x01020304u)
{
    WireHeader header;
    std::memcpy(header.guid, testGuid(), 16);
    header.id = id;
    header.confirmId = confirmId;
    header.answerToId = answerTo;
    // An empty payload is not encrypted: the package then has no content at all, and key and
    // prefix go unused.
    return Server::wirePackage(header, payload.empty() ? Bytes() : Server::serverEncrypt(key, testIv(), prefix, payload));
}

// A package that is nothing but a header, so it needs no session key and can be fed before a key
// exchange.
inline Bytes serverCommand(int32_t id, int32_t confirmId = 0)
{
    WireHeader header;
    std::memcpy(header.guid, testGuid(), 16);
    header.id = id;
    header.confirmId = confirmId;
    return header.encode();
}

// The packages of a byte stream the client wrote.
struct SentPackage {
    WireHeader header;
    Bytes content;
};

inline std::vector<SentPackage> splitPackages(const Bytes& bytes)
{
    std::vector<SentPackage> out;
    size_t at = 0;
    // The subtraction cannot wrap, because at moves forward only by lengths that were checked
    // against the remaining bytes.
    while (bytes.size() - at >= WireHeader::Size) {
        SentPackage package;
        WireHeader::decode(bytes.data() + at, bytes.size() - at, package.header);
        // The length includes the header. A smaller value would make the content range negative or
        // stop the loop from advancing, and a larger one means the package is incomplete. Either
        // way the rest is dropped silently, so tests should check how many packages came back.
        if (package.header.length < WireHeader::Size || package.header.length > bytes.size() - at) {
            break;
        }
        package.content.assign(bytes.begin() + static_cast<long>(at + WireHeader::Size),
                               bytes.begin() + static_cast<long>(at + package.header.length));
        out.push_back(package);
        // With packages of Size + 16 and Size bytes, at goes from 0 to Size + 16 to 2 * Size + 16,
        // and the second package gets empty content.
        at += package.header.length;
    }
    return out;
}

// The payload of an encrypted client package, checked.
inline Bytes clientPayload(const SentPackage& package, const Bytes& key)
{
    Bytes payload;
    std::string why;
    // A failed decryption marks the test as failed but does not end it; the caller still gets
    // whatever is in payload.
    EXPECT_TRUE(Server::serverDecrypt(key, testIv(), package.content.data(), package.content.size(), payload, why))
        << why;
    return payload;
}

// Shortened waits for every suite of the packager.
struct FastTiming {
    FastTiming()
    {
        FComPackagerTiming timing;
        timing.pollMs = 5;
        FComSetPackagerTiming(timing);
    }
    // Puts back the default timing, not the one in force before, so of two overlapping objects the
    // first to go ends the short packager waits for both.
    ~FastTiming() { FComSetPackagerTiming(FComPackagerTiming()); }
    FTest::FScopedTransportTiming transport{FTest::FFastTransportTiming()};
};

// A packager over a FeedTransporter, connected by the script and brought to
// state 4 with a test-chosen session key.
struct ScriptedLink {
    using MakeTransporter = std::function<FeedTransporter*(FRef<FTest::FComTransporterScript>)>;

    // multi: with channel transporters 1 and 2 (clones of the template, as
    // the main transporter is); name: what the transporters call themselves.
    explicit ScriptedLink(FRef<FEncProvider> verifier = testVerifier(), bool multi = false,
                          const MakeTransporter& make = nullptr, const char* name = "TCP Socket")
        : script(new FTest::FComTransporterScript(name, true)),
          book(new FTest::FTestLogBook),
          packager(make ? make(script) : new FeedTransporter(script), verifier, multi)
    {
        packager.registerEventHandler(&listener);
        packager.attachLogBook(FRef<FLogBook>(book));
        useTestCrypto(packager);
    }

    // Null before a main transporter exists, or when it is not a FeedTransporter.
    FeedTransporter* main() { return dynamic_cast<FeedTransporter*>(packager.Transporter()); }
    FeedTransporter* channel(int number) { return dynamic_cast<FeedTransporter*>(packager.channel(number)); }

    // Connects and returns the handshake request.
    Bytes connect()
    {
        EXPECT_EQ(packager.connect(L"server"), 1);
        EXPECT_TRUE(listener.waitFor("open"));
        FeedTransporter* transporter = main();
        EXPECT_NE(transporter, nullptr);
        // One byte more than a header shows that some content of the request has arrived. The
        // expectations above do not stop the test, so null is handled here, and an empty result
        // tells the caller that the handshake did not start.
        if (transporter == nullptr || !transporter->waitSent(WireHeader::Size + 1)) {
            return Bytes();
        }
        return transporter->takeSent();
    }

    // Connects and completes the key exchange with the given session key.
    bool open(const Bytes& sessionKey)
    {
        // Kept so that a test can pass the same key to serverPackage() and clientPayload() later.
        key = sessionKey;
        const Bytes request = connect();
        if (request.size() <= WireHeader::Size) {
            return false;
        }
        main()->feed(keyReply(request, sessionKey));
        // The state is read straight after feed() with no wait, so this counts on the reply being
        // handled within that call.
        return packager.State() == FComPackager::STATE_CONNECTED;
    }

    // State 4 without any key: the main transporter made by a property, a
    // connecting event and a reply without key (no request was sent).
    bool openPlain()
    {
        packager.setUpCommunication(9, TFValueBase<FTypeId>(true));
        FeedTransporter* transporter = main();
        if (transporter == nullptr) {
            return false;
        }
        // The event is raised by hand because connect() is not called on this path. It must
        // precede the fed header, as the packager would otherwise get a reply before any
        // connecting event.
        transporter->onTransporterConnecting(transporter);
        transporter->feed(serverCommand(0));
        return packager.State() == FComPackager::STATE_CONNECTED;
    }

    // Needs a main transporter, so call it only after a successful connect(), open() or
    // openPlain().
    std::vector<SentPackage> sent() { return splitPackages(main()->takeSent()); }

    FastTiming timing;
    FRef<FTest::FComTransporterScript> script;
    Listener listener;
    FRef<FTest::FTestLogBook> book;
    InspectablePackager packager;
    Bytes key;
};

// The bytes 0, 1, 2 up to 15: a fixed key, so that runs can be repeated.
inline Bytes key16()
{
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    return key;
}

// A packager as the session builds it (aggregator over two TCP transporters)
// against a started loopback server.
struct LoopbackLink {
    // transporter: the packager's template (null: the session's, aimed at
    // the server); multi: with channel transporters 1 and 2.
    explicit LoopbackLink(const LoopbackSessionServer::Options& options = LoopbackSessionServer::Options(),
                          bool multi = false, const std::function<FComTransporter*(unsigned short)>& transporter = nullptr)
        : server(options), book(new FTest::FTestLogBook)
    {
        // The server starts first because its port goes into the transporter built next. A failed
        // start is only remembered here and makes open() return false without trying to connect.
        started = server.start();
        packager.reset(new InspectablePackager(
            transporter ? transporter(server.port()) : Testing::sessionTransporter(server.port()),
            verifierFor(server.signerPublicKey()), multi));
        packager->registerEventHandler(&listener);
        packager->attachLogBook(FRef<FLogBook>(book));
        const Bytes iv = server.iv();
        packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        packager->setKeyGenerator(fixedKeys());
    }
    // The packager ends its link while the server and the listener still exist. Being the last
    // member it would go first anyway; the reset keeps this true if members are moved.
    ~LoopbackLink() { packager.reset(); }

    bool open()
    {
        return started && packager->connect(L"127.0.0.1") == 1 && listener.waitFor("connected") &&
               packager->State() == FComPackager::STATE_CONNECTED;
    }

    std::vector<std::string> violations() const { return server.violations(); }

    FastTiming timing;
    LoopbackSessionServer server;
    bool started = false;
    Listener listener;
    FRef<FTest::FTestLogBook> book;
    std::unique_ptr<InspectablePackager> packager;
};

using FTest::QuietPackagerListener;

}  // namespace PackagerTest
