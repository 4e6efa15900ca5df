#pragma once

// A transporter for the aggregator's tests: it carries no bytes over any
// wire; it connects or fails as its script says, and its receive loop ends
// when the test tells it how.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FComTransporterBase.h"

namespace FTest {

// Shared by a prototype and all of its clones.
class FComTransporterScript {
public:
    FComTransporterScript(const char* name, bool connects, unsigned int connectError = 111)
        : name(name), connects(connects), connectError(connectError)
    {
    }
    virtual ~FComTransporterScript() = default;

    // Makes the next running receive loop of a clone return result with error.
    void endReceiving(int result, unsigned int error);
    // Clones made so far, connect hooks run so far.
    int clones() const { return m_clones.load(); }
    int attempts() const { return m_attempts.load(); }
    // Codes given to execute, in order.
    std::vector<int> executed() const;
    // The clone made as number n (1 the first) waits in LogTag, where the
    // aggregator adopts it on the thread that chose it, until release().
    void holdTagOfClone(int n);
    bool waitHeld(int timeoutMs);
    void release();

    const std::string name;
    const bool connects;
    const unsigned int connectError;

private:
    friend class FComScriptedTransporter;

    std::atomic<int> m_clones{0};
    std::atomic<int> m_attempts{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_endResult = 0;
    unsigned int m_endError = 0;
    std::vector<int> m_executed;
    int m_holdClone = 0;  // m_mutex
    bool m_held = false;  // m_mutex
    bool m_released = false;  // m_mutex
    void tagged(int clone);
};

class FComScriptedTransporter : public FSpace::FComTransporterBase {
public:
    explicit FComScriptedTransporter(FSpace::FRef<FComTransporterScript> script);
    // Shares the script, copies the properties.
    FComScriptedTransporter(const FComScriptedTransporter& other);
    ~FComScriptedTransporter() override;

    FSpace::FComTransporter* clone() const override;
    FSpace::FGStr<char> Name() const override;
    void LogTag(const char* tag) override;
    int execute(int code, void* data) override;
    int thread_connect(unsigned int& error) override;
    // Hands every queued byte over as sent.
    int thread_send(unsigned int& error) override;
    int thread_event(unsigned int& error) override;

    FComTransporterScript& script() { return *m_script; }

private:
    FSpace::FRef<FComTransporterScript> m_script;
    int m_cloneNumber = 0;  // 0 for a prototype
};

}  // namespace FTest
