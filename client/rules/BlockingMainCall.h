// A question that must be asked on the main thread, put by whatever thread
// needs the answer. A caller off the main thread posts the question through
// PlatMainLoop and waits for the answer on a std::promise; a caller on the
// main thread asks at once, since waiting there would block the loop that
// answers. One question runs at a time: later callers wait for the answer
// before theirs is posted, because one dialog cannot run twice.
//
// Once closed (its dialog's owner or the application is ending), waiting and
// later callers get no answer at once: a blocked session worker would hold
// up the quit, which waits for the session workers.
//
// Threads: call() from any thread; the question runs on the main loop's
// thread; close() from any thread. The gate's state lives in a shared block
// that every posted question and every caller hold, so a caller may still be
// waiting when the gate's owner goes (the owner closes it first).
#pragma once
#include "CNSLog.h"
#include "PlatMainLoop.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace FSpace::Client {

template <class Answer>
class BlockingMainCall {
public:
    using Result = std::optional<Answer>;
    using Clock = std::chrono::steady_clock;
    // Hands over the answer; only the first reply of a question counts.
    using Reply = std::function<void(Result)>;
    // The question, run on the main thread. A modal dialog replies before it
    // returns; a question asked on the main thread must. One asked for a
    // caller off the main thread may also reply later from the loop.
    using Question = std::function<void(const Reply&)>;

    // `name` only names the gate in the log.
    explicit BlockingMainCall(std::string name) : m_shared(std::make_shared<Shared>(std::move(name))) {}
    ~BlockingMainCall() { close(); }
    BlockingMainCall(const BlockingMainCall&) = delete;
    BlockingMainCall& operator=(const BlockingMainCall&) = delete;

    // Asks `question` on the main thread and returns its answer; none when
    // the gate is closed, when the question cannot run (the loop refused or
    // dropped it), or when `limit` passes first (the question then no longer
    // starts, and one already running replies into nothing). On the main
    // thread, while another question of this gate is in progress, none at
    // once. The caller must hold no lock the main thread may need.
    Result call(Question question, std::optional<Clock::duration> limit = std::nullopt) const
    {
        std::shared_ptr<Shared> shared = m_shared;
        if (Platform::PlatMainLoop::isMainThread())
            return callHere(shared, question);
        return callFromWorker(shared, std::move(question), limit);
    }

    // Every waiting and later caller gets none; a question in progress is
    // answered with none now (its dialog is ended by its owner).
    void close() const
    {
        std::shared_ptr<Shared> shared = m_shared;
        // Held past the unlock: its last owner going answers under the lock.
        std::shared_ptr<Pending> pending;
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->closed)
            return;
        shared->closed = true;
        pending = shared->current.lock();
        if (pending)
            answerLocked(*pending, std::nullopt);
        guard.unlock();
        shared->changed.notify_all();
    }

    bool isClosed() const
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        return m_shared->closed;
    }

private:
    struct Pending;
    struct Shared {
        explicit Shared(std::string gateName) : name(std::move(gateName)) {}
        const std::string name;
        mutable std::mutex lock;
        std::condition_variable changed;   // turn given back, question ended, or closed
        bool closed = false;
        bool turnTaken = false;            // a caller's question is posted or running
        bool running = false;              // a question runs and has not replied
        std::weak_ptr<Pending> current;
    };

    // One posted question; the posted job and its reply hold it. Going
    // unanswered (the job dropped, the reply lost) answers none.
    struct Pending {
        explicit Pending(std::shared_ptr<Shared> owner) : shared(std::move(owner)) {}
        ~Pending()
        {
            std::unique_lock<std::mutex> guard(shared->lock);
            if (started && !ended)
                shared->running = false;
            answerLocked(*this, std::nullopt);
            guard.unlock();
            shared->changed.notify_all();
        }
        std::shared_ptr<Shared> shared;
        std::promise<Result> promise;
        bool answered = false;   // under shared->lock
        bool started = false;
        bool ended = false;
    };

    static void answerLocked(Pending& pending, Result result)
    {
        if (pending.answered)
            return;
        pending.answered = true;
        pending.promise.set_value(std::move(result));
    }

    static Result callHere(const std::shared_ptr<Shared>& shared, const Question& question)
    {
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            if (shared->closed) {
                CNSLog("%s: not asked, the dialog is ending", shared->name.c_str());
                return std::nullopt;
            }
            if (shared->turnTaken || shared->running) {
                CNSLog("%s: not asked, the dialog is already in use", shared->name.c_str());
                return std::nullopt;
            }
            shared->turnTaken = true;
            shared->running = true;
        }
        auto answer = std::make_shared<std::optional<Result>>();
        question([answer](Result result) {
            if (!answer->has_value())
                *answer = std::move(result);
        });
        Result result = answer->has_value() ? std::move(**answer) : std::nullopt;
        // A late reply lands in the shared slot nobody reads any more.
        *answer = Result();
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->turnTaken = false;
            shared->running = false;
        }
        shared->changed.notify_all();
        return result;
    }

    static Result callFromWorker(const std::shared_ptr<Shared>& shared, Question question,
                                 std::optional<Clock::duration> limit)
    {
        std::future<Result> answer;
        std::weak_ptr<Pending> posted;
        {
            std::unique_lock<std::mutex> guard(shared->lock);
            shared->changed.wait(guard, [&] { return shared->closed || (!shared->turnTaken && !shared->running); });
            if (shared->closed) {
                CNSLog("%s: not asked, the dialog is ending", shared->name.c_str());
                return std::nullopt;
            }
            shared->turnTaken = true;
            auto pending = std::make_shared<Pending>(shared);
            answer = pending->promise.get_future();
            shared->current = pending;
            posted = pending;
            guard.unlock();
            // The job owns the question from here: dropped unrun, it answers none.
            const bool queued = Platform::PlatMainLoop::post([pending, question = std::move(question)]() mutable {
                std::shared_ptr<Pending> self = std::move(pending);
                {
                    std::lock_guard<std::mutex> inner(self->shared->lock);
                    if (self->answered || self->shared->closed)
                        return;
                    self->started = true;
                    self->shared->running = true;
                }
                question([self](Result result) {
                    {
                        std::lock_guard<std::mutex> inner(self->shared->lock);
                        if (self->ended)
                            return;
                        self->ended = true;
                        self->shared->running = false;
                        answerLocked(*self, std::move(result));
                    }
                    self->shared->changed.notify_all();
                });
            });
            if (!queued)
                CNSLog("%s: not asked, the main loop has stopped", shared->name.c_str());
        }
        bool timedOut = false;
        if (limit && answer.wait_for(*limit) != std::future_status::ready) {
            timedOut = true;
            std::shared_ptr<Pending> pending = posted.lock();   // outlives the guard below
            std::lock_guard<std::mutex> guard(shared->lock);
            if (pending)
                answerLocked(*pending, std::nullopt);
        }
        Result result = answer.get();
        if (timedOut)
            CNSLog("%s: no answer in time", shared->name.c_str());
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->turnTaken = false;
        }
        shared->changed.notify_all();
        return result;
    }

    std::shared_ptr<Shared> m_shared;
};

}  // namespace FSpace::Client
