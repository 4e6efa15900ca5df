/*
 * Stands in for a real desktop-sharing adapter: calls made on it are logged with the calling
 * thread instead of sharing anything. The scope class hooks the adapter factory, builds a recorder
 * for each request and keeps a shared pointer to it, so a test can reach the adapter that the code
 * under test was given. Each class guards its lists with its own mutex and hands out copies, so a
 * test may read while other threads are still calling.
 */
#pragma once

// A desktop-sharing adapter that records every call with its thread, and a
// scope that registers it as the process's adapter factory. Header only:
// the session bridge sits above the testing library.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FOCDesktopSharingAdapter.h"

namespace FSpace::Testing {

class RecordingDesktopSharing : public FOCDesktopSharingAdapter {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };

    RecordingDesktopSharing(std::shared_ptr<FOCSession> session, ApplicationFilter filter)
        : m_session(std::move(session)), m_filter(std::move(filter))
    {
    }

    // Answers of the two queries.
    bool recordingAllowed = false;
    // Both answers are plain bools read outside m_lock, so set them before another thread can ask.
    bool elevationRequired = false;

    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void setDelegate(const std::shared_ptr<FOCDesktopSharingDelegate>& delegate) override
    {
        record(delegate ? "setDelegate" : "setDelegate(none)");
    }
    void setSession(const std::shared_ptr<FOCSession>& session) override
    {
        // record() takes m_lock itself and the mutex is not recursive, so it must return before
        // the guard below is made.
        record(session ? "setSession" : "setSession(none)");
        std::lock_guard<std::mutex> guard(m_lock);
        m_session = session;
    }
    bool isRecordingAllowed() override
    {
        record("isRecordingAllowed");
        return recordingAllowed;
    }
    bool remoteClientElevationRequired() override
    {
        record("remoteClientElevationRequired");
        return elevationRequired;
    }
    // Keeps the user; of the password only whether one came.
    void requestRemoteClientElevationAsUser_withPassword(const std::string& user, const std::string& password) override
    {
        // User "u1" with an empty password gives "requestRemoteClientElevation u1 (no password)".
        record("requestRemoteClientElevation " + user + (password.empty() ? " (no password)" : " (password)"));
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // Walks the copy made by calls(), so m_lock is not held while the names are collected.
        for (const Call& call : calls()) {
            out.push_back(call.name);
        }
        return out;
    }
    std::shared_ptr<FOCSession> session() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_session;
    }
    // Needs no lock, because m_filter is const and set once in the constructor.
    const ApplicationFilter& filter() const { return m_filter; }

private:
    void record(std::string name)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({std::move(name), std::this_thread::get_id()});
    }

    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    std::shared_ptr<FOCSession> m_session;
    const ApplicationFilter m_filter;
};

// While it lives, every adapter the factory makes is a recording one, kept
// here in the order made.
class RecordingDesktopSharingFactory {
public:
    // The registered lambda holds this, so the object must stay at its address and outlive the
    // registration.
    RecordingDesktopSharingFactory()
    {
        FOCDesktopSharingAdapter::registerFactory(
            [this](const std::shared_ptr<FOCSession>& session, const FOCDesktopSharingAdapter::ApplicationFilter& filter) {
                auto made = std::make_shared<RecordingDesktopSharing>(session, filter);
                std::lock_guard<std::mutex> guard(m_lock);
                m_made.push_back(made);
                return made;
            });
    }
    // Hands over an empty function, so the lambda holding this is not left registered.
    ~RecordingDesktopSharingFactory() { FOCDesktopSharingAdapter::registerFactory({}); }
    // A copy would share the one registration, and its destructor would end it early.
    RecordingDesktopSharingFactory(const RecordingDesktopSharingFactory&) = delete;
    RecordingDesktopSharingFactory& operator=(const RecordingDesktopSharingFactory&) = delete;

    std::vector<std::shared_ptr<RecordingDesktopSharing>> made() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_made;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<RecordingDesktopSharing>> m_made;
};

}  // namespace FSpace::Testing
