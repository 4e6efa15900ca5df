#pragma once

// A participant of the loopback session server reduced to what it sends: the
// client's package link on loopback TCP and the records a client would send
// (capability handshake, join, channel data, slots, fast packages), with the
// records and fast packages it receives kept for the test. The benchmarks
// join many of them; the tests of the server's meeting behaviour read what
// each one heard.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuietPackagerListener.h"

namespace FSpace::Structs {
struct SessionConnectedBase;
}

namespace FSpace::Testing {

class ScriptedParticipant : public FTest::QuietPackagerListener {
public:
    using Bytes = std::vector<uint8_t>;

    struct Record {
        std::string root;
        std::string header;
        std::string content;
    };
    struct Fast {
        int channel = 0;
        int32_t param = 0;
        std::string content;
    };

    ScriptedParticipant();
    ~ScriptedParticipant() override;
    ScriptedParticipant(const ScriptedParticipant&) = delete;
    ScriptedParticipant& operator=(const ScriptedParticipant&) = delete;

    // Connects to the server's link at address and port, checked with its
    // signing key (DER) and keyed with its IV, and sends the capability
    // handshake; false without a link within the time.
    bool connect(const std::string& address, unsigned short port, const Bytes& signer, const Bytes& iv,
                 int timeoutMs = 60000);
    // Joins the session (the server holds its key); the client id, 0 when the
    // join was refused or no reply came.
    int join(int session, const std::string& password, const std::string& name, int timeoutMs = 60000);
    int clientId() const { return m_clientId; }
    int sessionKey() const { return m_key; }
    // "<base>" of the joined member, for the records that carry it.
    std::string base() const;

    // One record with content; false when the link did not take it.
    bool send(const std::string& header, const std::string& content = std::string());
    bool sendData(int target, int channel, const std::string& bytes);
    // Sends channel data and waits for the server's reply to it, which returns
    // the send credit: a sender paced by the server. Clears what was kept.
    bool sendDataAnswered(int target, int channel, const std::string& bytes, int timeoutMs = 30000);
    // Sends an echo with this id; true once its reply came within the time.
    bool echoAnswered(int echoId, int timeoutMs = 30000);
    // The link drops a fast package it cannot send yet: false only without a link.
    bool sendFast(int channel, const std::string& bytes);
    void leave();
    // Ends the link without a word, as a killed client does.
    void drop();

    // Off: nothing is kept, only counted (a benchmark's many members).
    void keep(bool on) { m_keep = on; }
    // Forgets what was kept so far.
    void clear();
    std::vector<Record> records() const;
    std::vector<Record> recordsOf(const std::string& root) const;
    std::vector<Fast> fast() const;
    size_t received() const { return m_received.load(); }
    // Waits until pred holds; pred runs under no lock of this object.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) const;

    // The key pair every scripted participant joins with (made once: slow
    // under the sanitizers).
    static std::string publicKeyHex();

    void onPackagerConnected(IFComPackager*) override;
    void onPackageReceived(IFComPackager* packager, int) override;
    void onFastPackageReceived(IFComPackager*, FComFastPackage* package) override;

private:
    void fillBase(Structs::SessionConnectedBase& base) const;
    void touch();  // something arrived: waiters look again

    std::unique_ptr<FComPackager> m_packager;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_keep{true};
    std::atomic<size_t> m_received{0};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Record> m_records;
    std::vector<Fast> m_fast;
    uint64_t m_version = 0;  // m_lock: moves with every arrival
    int m_session = 0;
    int m_key = 0;
    int m_clientId = 0;
};

}  // namespace FSpace::Testing
