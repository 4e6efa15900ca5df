/*
 * Imitates a transporter without any wire: a shared script decides whether connecting works, when
 * the receive loop ends and which clone is held up, and it counts what the clones do. The test
 * thread changes the script under its mutex, and the transporter hooks read it from the threads
 * that run them. Clones share the script of their prototype, so one script object steers and
 * observes them all.
 */
#include "FComScriptedTransporter.h"

#include <chrono>

namespace FTest {

using namespace FSpace;

void FComTransporterScript::endReceiving(int result, unsigned int error)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_endResult = result;
        // A result of 0 ends nothing, since thread_event takes it as no order. A second call
        // before a loop has picked up the first replaces it.
        m_endError = error;
    }
    m_changed.notify_all();
}

std::vector<int> FComTransporterScript::executed() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_executed;
}

FComScriptedTransporter::FComScriptedTransporter(FRef<FComTransporterScript> script) : m_script(script) {}

// The base is default-constructed, not copied, so a clone takes over only the properties and the
// script.
FComScriptedTransporter::FComScriptedTransporter(const FComScriptedTransporter& other)
    : FComTransporterBase(), m_script(other.m_script)
{
    m_properties = other.m_properties;
    // The first clone gets 1; a prototype keeps 0, which tagged lets through.
    m_cloneNumber = ++m_script->m_clones;
}

void FComTransporterScript::holdTagOfClone(int n)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdClone = n;
}

bool FComTransporterScript::waitHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held; });
}

void FComTransporterScript::release()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

void FComTransporterScript::tagged(int clone)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (clone == 0 || clone != m_holdClone) {
        return;
    }
    // Set before the wait, which gives up the mutex, so that waitHeld can see it and release can
    // get in.
    m_held = true;
    m_changed.notify_all();
    // m_released stays true after release, so a clone held later passes straight through.
    m_changed.wait(lock, [&] { return m_released; });
}

void FComScriptedTransporter::LogTag(const char* tag)
{
    m_script->tagged(m_cloneNumber);
    FComTransporterBase::LogTag(tag);
}

// Waits here because m_script and the thread_ overrides still exist; in the base destructor they
// would be gone.
FComScriptedTransporter::~FComScriptedTransporter() { waitForDisconnection(); }

FComTransporter* FComScriptedTransporter::clone() const { return new FComScriptedTransporter(*this); }

FGStr<char> FComScriptedTransporter::Name() const { return FGStr<char>(m_script->name.c_str()); }

int FComScriptedTransporter::execute(int code, void*)
{
    std::lock_guard<std::mutex> guard(m_script->m_mutex);
    m_script->m_executed.push_back(code);
    return code;
}

int FComScriptedTransporter::thread_connect(unsigned int& error)
{
    ++m_script->m_attempts;
    if (m_script->connects) {
        // 0 reports success and leaves error untouched; 1 reports failure with the scripted error.
        return 0;
    }
    error = m_script->connectError;
    return 1;
}

int FComScriptedTransporter::thread_send(unsigned int&)
{
    long count = 0;
    unsigned char* bytes = m_sendQueue.takeAll(count);
    delete[] bytes;
    // An empty queue reports nothing as sent.
    if (count > 0) {
        onTransmissionSent(this, static_cast<unsigned int>(count));
    }
    return 0;
}

int FComScriptedTransporter::thread_event(unsigned int& error)
{
    FComTransporterScript& script = *m_script;
    std::unique_lock<std::mutex> guard(script.m_mutex);
    while (isConnected()) {
        if (script.m_endResult != 0) {
            const int result = script.m_endResult;
            error = script.m_endError;
            // Consumes the order, so one endReceiving ends one loop and other clones keep running.
            script.m_endResult = 0;
            return result;
        }
        // Short waits: a disconnection does not signal the script.
        script.m_changed.wait_for(guard, std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace FTest
