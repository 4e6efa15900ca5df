/*
 * Turns the callbacks of a search into plain records that a test can wait for and inspect
 * afterwards. attach subscribes one handler per event; the handlers copy their arguments into an
 * Event, and push stores it under the lock, runs the after hook and wakes the waiters. The
 * search's delegates keep a raw pointer to the Events object, so it has to outlive the search.
 * Fill in after and retryOnRequirement before the search starts, because they are read without the
 * lock.
 */
#pragma once

// Records every event of a quickest-server search, in the order raised.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FComHttpSearch.h"

namespace searchtest {

using namespace FSpace;

// An upper limit, not a delay: a wait returns as soon as its condition holds.
inline constexpr auto kWait = std::chrono::seconds(30);

// Keeps the low byte of each character, so only ASCII text survives unchanged.
inline std::string narrow(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

inline std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Every event of a search in the order raised, awaitable.
class Events {
public:
    struct Event {
        Event() = default;
        explicit Event(std::string kind) : kind(std::move(kind)) {}
        std::string kind;
        int code = 0;
        int nativeError = 0;
        std::string source;
        std::string description;
        std::string host;
        std::string content;
        // The meaning depends on the kind: the result for Completed, the initial cancel flag for
        // Requirement, and for Succeeded whether the content is owned or empty.
        bool found = false;
        bool busyAtRaise = false;
    };

    void attach(FComSearchQuickestHttp& search)
    {
        m_search = &search;
        search.Canceled.add(new FComSearch::SearchCanceledDelegate<Events>(this, &Events::onCanceled));
        search.Requirement.add(new FComSearch::SearchRequirementDelegate<Events>(this, &Events::onRequirement));
        search.Warning.add(new FComSearch::SearchWarningDelegate<Events>(this, &Events::onWarning));
        search.Succeeded.add(new FComSearch::SearchSucceededDelegate<Events>(this, &Events::onSucceeded));
        search.Failed.add(new FComSearch::SearchFailedDelegate<Events>(this, &Events::onFailed));
        search.Completed.add(new FComSearch::SearchCompletedDelegate<Events>(this, &Events::onCompleted));
    }

    // Called on the raising thread after each event is recorded; set
    // before the search starts.
    std::function<void(const Event&)> after;

    // Answers to Requirement in turn: true clears cancel (send again).
    std::vector<bool> retryOnRequirement;

    void onCanceled(FComSearch*, int& arg)
    {
        Event e("Canceled");
        e.code = arg;
        push(e);
    }
    void onRequirement(FComSearch*, FComSearch::SearchRequirementArg& arg)
    {
        Event e("Requirement");
        e.source = narrow(arg.requirement);
        // Read before the answer below can clear it, so the record shows the value the search
        // passed in.
        e.found = arg.cancel;
        bool retry = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // With answers {true, true, false} the first two calls clear cancel and the third
            // leaves it set. Calls past the end of the list leave it set too.
            if (m_requirements < retryOnRequirement.size()) {
                retry = retryOnRequirement[m_requirements];
            }
            ++m_requirements;
        }
        if (retry) {
            arg.cancel = false;
        }
        push(e);
    }
    void onWarning(FComSearch*, FComSearch::SearchWarningArg& arg) { push(failure("Warning", arg)); }
    void onFailed(FComSearch*, FComSearch::SearchWarningArg& arg) { push(failure("Failed", arg)); }
    void onSucceeded(FComSearch*, FComSearch::SearchSucceededArg& arg)
    {
        Event e("Succeeded");
        e.host = narrow(arg.host);
        // Copies by size rather than up to a terminator, so null bytes in the content are kept.
        e.content.assign(reinterpret_cast<const char*>(arg.content.Data()), static_cast<size_t>(arg.content.Size()));
        e.found = arg.content.OwnsData() || arg.content.Size() == 0;
        push(e);
    }
    void onCompleted(FComSearch*, bool& found)
    {
        Event e("Completed");
        e.found = found;
        push(e);
    }

    // Waits for count final events (Completed or Canceled).
    bool waitForEnd(size_t count = 1, std::chrono::seconds within = kWait)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The count runs over the whole life of this object, so a second search on it needs count
        // 2. Ends recorded before the call are included, and false means the time ran out.
        return m_changed.wait_for(guard, within, [&] { return m_ends >= count; });
    }

    std::vector<Event> all()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Returns a copy, so callers can loop over it while the search threads go on recording.
        return m_events;
    }
    std::vector<Event> of(const std::string& kind)
    {
        std::vector<Event> out;
        for (const Event& e : all()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        for (const Event& e : all()) {
            out.push_back(e.kind);
        }
        return out;
    }

private:
    static Event failure(const char* kind, FComSearch::SearchWarningArg& arg)
    {
        Event e(kind);
        e.code = arg.code;
        e.nativeError = arg.nativeError;
        e.source = narrow(arg.source);
        e.description = narrow(arg.description);
        return e;
    }
    void push(Event e)
    {
        if (m_search != nullptr) {
            // Asked before the lock is taken, so no call into the search is made while m_lock is
            // held.
            e.busyAtRaise = m_search->Busy();
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(e);
            if (e.kind == "Completed" || e.kind == "Canceled") {
                ++m_ends;
            }
        }
        // Runs outside the lock, because a hook that calls all() or of() would otherwise block on
        // the non-recursive mutex. The event is already stored by then, so a waiter may see it
        // while the hook is still running.
        if (after) {
            after(e);
        }
        m_changed.notify_all();
    }

    FComSearchQuickestHttp* m_search = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    size_t m_ends = 0;
    size_t m_requirements = 0;
};

}  // namespace searchtest
