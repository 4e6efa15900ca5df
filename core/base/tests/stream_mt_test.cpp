// Asynchronous file reads and writes, and the locked FIFO between two
// threads: these also run under ThreadSanitizer.

#include "FSysFile.h"
#include "FTypeBinary.h"
#include "FTypeStream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;

namespace {

using File = FIOGFile<FILE*, char, FStreamTransaction>;
using Async = FStreamAsync<char, FStreamTransaction>;
using Data = FRef<FArray<char, FAllocation<char>>>;
using ReadCallback = FDelegate5<void, Async*, int, long, const char*, long>;
using WriteCallback = FDelegate4<void, Async*, int, Data, long>;

// An upper limit for waits, not an expected time. A passing wait ends as soon as its condition
// holds, so only a failure costs the full 20 seconds.
constexpr auto kPatience = std::chrono::seconds(20);

// Blocks callbacks, or their destruction, until the test lets them go.
class Gate {
public:
    // Returns at once if the gate was opened earlier. The predicate covers that case as well as
    // spurious wakeups, and since nothing closes a gate again, one opening serves all waiters.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so a waiter that has just found the gate closed cannot miss the
            // notification before it goes to sleep.
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Opens gates when a test ends early, so that no worker is left waiting on them.
class GateOpener {
public:
    explicit GateOpener(std::initializer_list<Gate*> gates) : m_gates(gates) {}
    ~GateOpener()
    {
        for (Gate* gate : m_gates)
            gate->open();
    }

private:
    // Not owned: the gates must be declared before the opener, so that they are still there when
    // its destructor opens them.
    std::vector<Gate*> m_gates;
};

// A delegate around a function object; counts its own destruction, which
// may first wait at a gate: the worker is then held after the callback has
// returned and before the callback is gone.
template <class Interface, class... A>
class FnDelegate : public Interface {
public:
    using Fn = std::function<void(A...)>;

    explicit FnDelegate(Fn fn, std::atomic<int>* destroyed = nullptr, Gate* holdDestruction = nullptr)
        : m_fn(std::move(fn)), m_destroyed(destroyed), m_holdDestruction(holdDestruction)
    {
    }
    ~FnDelegate() override
    {
        // The wait comes before the count, so a raised counter means that the gate has let this
        // callback go. m_fn is destroyed only after this body, and its captures stay valid while
        // the worker is held here.
        if (m_holdDestruction != nullptr)
            m_holdDestruction->wait();
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }

    int ParamCount() const override { return static_cast<int>(sizeof...(A)); }
    bool operator!() const override { return !m_fn; }
    void* Object() const override { return nullptr; }
    void operator()(A... args) const override { m_fn(args...); }
    // A clone carries the function only. Without the counter and the gate, its destruction neither
    // counts nor waits.
    FnDelegate* clone() const override { return new FnDelegate(m_fn); }
    // Equality is identity, so even a clone compares unequal to its source.
    bool operator==(const Interface& other) const override { return &other == this; }

private:
    Fn m_fn;
    std::atomic<int>* m_destroyed;
    Gate* m_holdDestruction;
};

using ReadFn = FnDelegate<ReadCallback, Async*, int, long, const char*, long>;
using WriteFn = FnDelegate<WriteCallback, Async*, int, Data, long>;

// What the callbacks saw.
struct Outcome {
    // Guards the fields below, which a worker writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    // No test expects -100, so a field the callback never filled cannot pass for a result.
    int result = -100;
    long length = -100;
    std::string bytes;
    long count = -100;
    Async* stream = nullptr;
    // Takes a share of the written array, which keeps it alive after the callback until the test
    // lets it go.
    Data data;
    std::thread::id thread;

    // Copies the bytes instead of keeping the pointer, so that the test can compare them after the
    // callback has returned. The notification is sent with the lock held: a waiter cannot leave
    // waitCalls, and perhaps destroy this object, before notify_all is done.
    void record(Async* s, int r, long len, const char* b, long c, const Data& d = Data())
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        stream = s;
        result = r;
        length = len;
        bytes = b != nullptr && c > 0 ? std::string(b, static_cast<size_t>(c)) : std::string();
        count = c;
        data = d;
        thread = std::this_thread::get_id();
        cv.notify_all();
    }

    // Returns false if n calls have not come within the time limit. Fields read afterwards still
    // need the lock, because it is released on return.
    bool waitCalls(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kPatience, [&] { return calls >= n; });
    }

    int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// The two gates hold the worker at different points: gate before the read is recorded,
// holdDestruction after the callback has returned. The caller owns the result until readAsync
// accepts it, and the outcome must outlive the callback, which refers to it.
ReadFn* readInto(Outcome& outcome, std::atomic<int>* destroyed = nullptr, Gate* gate = nullptr,
                 Gate* holdDestruction = nullptr)
{
    return new ReadFn(
        [&outcome, gate](Async* s, int r, long len, const char* b, long c) {
            if (gate != nullptr)
                gate->wait();
            outcome.record(s, r, len, b, c);
        },
        destroyed, holdDestruction);
}

// Unlike a read callback, this one is never deleted by the stream, so the tests keep it in a
// unique_ptr.
WriteFn* writeInto(Outcome& outcome, std::atomic<int>* destroyed = nullptr, Gate* gate = nullptr)
{
    return new WriteFn(
        [&outcome, gate](Async* s, int r, Data d, long c) {
            if (gate != nullptr)
                gate->wait();
            // An empty Data has no array to ask for its count, so its length is recorded as 0.
            outcome.record(s, r, d ? d->getCount() : 0, nullptr, c, d);
        },
        destroyed);
}

Data arrayOf(const std::string& text)
{
    Data data(new FArray<char, FAllocation<char>>);
    char* items = data->getBuffer(static_cast<long>(text.size()));
    std::copy(text.begin(), text.end(), items);
    return data;
}

// The previous request's thread ends just after its callback has returned
// (and, for a read, been destroyed); until then a new request is refused, so
// tests that chain requests retry.
template <class F>
bool acceptedWithin(F request)
{
    // The request is tried at least once and then again on every pass, so it must have no effect
    // when refused. Tests also use this loop to poll a plain condition, such as a counter reaching
    // 2.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!request()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Offers one read callback until the stream takes it. A refused callback
// stays the caller's, so the same one is offered again, never a new one
// whose destruction would pass for the stream's; one never taken is deleted.
bool readTaken(File& f, ReadFn* callback, long length)
{
    if (acceptedWithin([&] { return f.readAsync(callback, length); }))
        return true;
    delete callback;
    return false;
}

class AsyncFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmo_async_XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so pattern holds the real
        // directory name only after this call. Each test thus gets a directory of its own.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(const char* name) const { return (m_dir / name).string(); }
    std::string withContent(const std::string& content) const
    {
        const std::string name = path("file");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its name is returned.
        std::ofstream(name, std::ios::binary) << content;
        return name;
    }
    static std::string get(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_dir;
};

// The caller sees a read inside its callback; the worker destroys the
// callback only after that and stays busy until it has. Each worker here is
// held between the two, so what the caller may rely on shows on any machine.
TEST_F(AsyncFile, ReadRunsOnWorkerAndDeletesTheCallback)
{
    // The counter and the gates outlive the stream, whose destruction waits
    // for its workers.
    std::atomic<int> destroyed{0};
    Gate firstHeld;
    Gate nextHeld;
    File f;
    // Declared after f and so destroyed before it. If an assertion fails, the gates open first,
    // and the destructor of f does not wait forever for a worker held at one of them.
    const GateOpener onEarlyEnd{&firstHeld, &nextHeld};
    ASSERT_EQ(f.open(withContent("0123456789").c_str(), 2), 0);
    Outcome outcome;
    // The callback itself runs freely; only its destruction is held. The stream therefore stays
    // busy after the outcome has been recorded.
    ASSERT_TRUE(f.readAsync(readInto(outcome, &destroyed, nullptr, &firstHeld), 4));
    ASSERT_TRUE(outcome.waitCalls(1));
    {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.stream, static_cast<Async*>(&f));
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.length, 4);
        EXPECT_EQ(outcome.count, 4);
        EXPECT_EQ(outcome.bytes, "0123");
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
    }
    // Called, not yet destroyed: the worker is still busy, and a request now
    // is refused and leaves its callback with the caller.
    Outcome next;
    ReadFn* nextCallback = readInto(next, &destroyed, nullptr, &nextHeld);
    // The first worker is stuck in the destructor of its callback, so this refusal does not depend
    // on timing.
    ASSERT_FALSE(f.readAsync(nextCallback, 100));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(next.Calls(), 0);
    firstHeld.open();
    // Taken once the first worker has ended, by which time its callback is
    // gone; the read continues from the position.
    if (!acceptedWithin([&] { return f.readAsync(nextCallback, 100); })) {
        // The gate has to open before the delete, because the destructor of this callback waits at
        // it and would block the test thread itself.
        nextHeld.open();
        delete nextCallback;
        FAIL() << "the second read was never taken";
    }
    // Needs no waiting: the second request is accepted only once the first worker has ended, and
    // that worker destroyed its callback before ending.
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_TRUE(next.waitCalls(1));
    {
        std::lock_guard<std::mutex> lock(next.mutex);
        EXPECT_EQ(next.bytes, "456789");
        // The length passed on is the one asked for, 100, although only six bytes were left. The
        // shortfall shows in the bytes, not in the result.
        EXPECT_EQ(next.length, 100);
        EXPECT_EQ(next.result, 0);
    }
    EXPECT_EQ(destroyed.load(), 1) << "seeing the read is not seeing its callback gone";
    nextHeld.open();
    // The destruction runs on the worker some time after the gate opens, and nothing signals it,
    // so the counter is polled.
    ASSERT_TRUE(acceptedWithin([&] { return destroyed.load() == 2; }));
}

TEST_F(AsyncFile, ReadWhileBusyIsRefusedAndNeverCalled)
{
    File f;
    ASSERT_EQ(f.open(withContent("abcdef").c_str(), 2), 0);
    Gate gate;
    Outcome first;
    Outcome second;
    std::atomic<int> destroyed{0};
    // The gate holds the first callback before it records anything, so the stream is certain to be
    // busy when the second request comes.
    ASSERT_TRUE(f.readAsync(readInto(first, &destroyed, &gate), 3));
    ReadFn* refused = readInto(second, &destroyed);
    EXPECT_FALSE(f.readAsync(refused, 3));
    gate.open();
    ASSERT_TRUE(first.waitCalls(1));
    EXPECT_EQ(second.Calls(), 0);
    // A refused callback stays with the caller.
    delete refused;
    // One destruction is the delete above, the other is done by the worker after the first
    // callback has returned.
    ASSERT_TRUE(acceptedWithin([&] { return destroyed.load() == 2; }));
    EXPECT_EQ(second.Calls(), 0);
}

TEST_F(AsyncFile, ReadRefusesWhatItCannotRun)
{
    File f;
    ASSERT_EQ(f.open(withContent("abc").c_str(), 2), 0);
    Outcome outcome;
    // The stream takes neither request below, so the callback still belongs to the test and is
    // freed here.
    std::unique_ptr<ReadFn> cb(readInto(outcome));
    EXPECT_FALSE(f.readAsync(cb.get(), -1));
    EXPECT_FALSE(f.readAsync(nullptr, 3));
    EXPECT_EQ(outcome.Calls(), 0);
}

TEST_F(AsyncFile, ReadOnClosedStreamReportsTheError)
{
    File f;
    Outcome outcome;
    // The stream was never opened, yet the request is accepted. The error arrives later through
    // the callback, as -1 with no bytes.
    ASSERT_TRUE(f.readAsync(readInto(outcome), 8));
    ASSERT_TRUE(outcome.waitCalls(1));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.count, 0);
}

TEST_F(AsyncFile, WriteWritesTheWholeArrayAndKeepsTheCallback)
{
    const std::string name = path("out");
    // One MiB of repeating letters, so that a part lost or written out of order changes the file's
    // content.
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const Data data = arrayOf(text);
    File f;
    ASSERT_EQ(f.open(name.c_str(), 4), 0);
    Outcome outcome;
    std::atomic<int> destroyed{0};
    // Still owned by the test after the write; the counter must stay at 0 until the end to prove
    // that the stream did not delete it.
    std::unique_ptr<WriteFn> cb(writeInto(outcome, &destroyed));
    ASSERT_TRUE(f.writeAsync(cb.get(), data));
    ASSERT_TRUE(outcome.waitCalls(1));
    {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.count, static_cast<long>(text.size()));
        EXPECT_EQ(outcome.data.get(), data.get()) << "the callback gets the caller's array";
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
        outcome.data = Data();
    }
    // The write worker has ended once a new request is taken; the callback
    // was never deleted by the stream.
    Outcome again;
    std::unique_ptr<WriteFn> cb2(writeInto(again));
    // Retried because the first worker may still be finishing after its callback was seen. Each
    // attempt builds its own array.
    ASSERT_TRUE(acceptedWithin([&] { return f.writeAsync(cb2.get(), arrayOf("!")); }));
    ASSERT_TRUE(again.waitCalls(1));
    EXPECT_EQ(destroyed.load(), 0);
    // Closing flushes what is still buffered, so the file has to be closed before its content is
    // compared.
    f.close();
    EXPECT_EQ(get(name), text + "!");
}

TEST_F(AsyncFile, WriteWhileBusyIsRefusedAndNeverCalled)
{
    File f;
    ASSERT_EQ(f.open(path("out").c_str(), 4), 0);
    Gate gate;
    Outcome first;
    Outcome second;
    std::unique_ptr<WriteFn> cb1(writeInto(first, nullptr, &gate));
    std::unique_ptr<WriteFn> cb2(writeInto(second));
    // Held at the gate inside its callback, this write keeps the stream busy for the request that
    // follows.
    ASSERT_TRUE(f.writeAsync(cb1.get(), arrayOf("one")));
    EXPECT_FALSE(f.writeAsync(cb2.get(), arrayOf("two")));
    gate.open();
    ASSERT_TRUE(first.waitCalls(1));
    f.close();
    EXPECT_EQ(second.Calls(), 0);
}

TEST_F(AsyncFile, FailingWriteEndsWithItsError)
{
    File f;
    // On Linux every write to this device fails with ENOSPC, which imitates a full disk.
    ASSERT_EQ(f.open("/dev/full", 4), 0);
    Outcome outcome;
    std::unique_ptr<WriteFn> cb(writeInto(outcome));
    const long size = 1 << 20;
    ASSERT_TRUE(f.writeAsync(cb.get(), arrayOf(std::string(static_cast<size_t>(size), 'x'))));
    ASSERT_TRUE(outcome.waitCalls(1));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.result, ENOSPC);
    EXPECT_GE(outcome.count, 0);
    // Only a range is checked, because a buffered stream can accept some bytes before a flush
    // fails. What matters is that the count never claims the whole array.
    EXPECT_LT(outcome.count, size);
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(AsyncFile, WriteToReadOnlyStreamEndsWithError)
{
    File f;
    ASSERT_EQ(f.open(withContent("abc").c_str(), 2), 0);
    Outcome outcome;
    std::unique_ptr<WriteFn> cb(writeInto(outcome));
    ASSERT_TRUE(f.writeAsync(cb.get(), arrayOf("xyz")));
    ASSERT_TRUE(outcome.waitCalls(1));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    // Only a failure is required here, not a particular error number.
    EXPECT_NE(outcome.result, 0);
    EXPECT_EQ(outcome.count, 0);
}

TEST_F(AsyncFile, EmptyWriteCallsBackWithNothingWritten)
{
    File f;
    ASSERT_EQ(f.open(path("out").c_str(), 4), 0);
    Outcome outcome;
    std::unique_ptr<WriteFn> cb(writeInto(outcome));
    // There is no array at all here, not one of length zero. The request is still accepted and
    // answered with one successful call.
    ASSERT_TRUE(f.writeAsync(cb.get(), Data()));
    ASSERT_TRUE(outcome.waitCalls(1));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.count, 0);
}

// A stream whose writes report success without progress.
class StuckStream : public FStreamEx<char, FStreamTransaction> {
public:
    // Workers call the virtual write, so they must have ended while the object is still a
    // StuckStream. Waiting only in the base destructor would be too late, because the overrides
    // and the counter would be gone.
    ~StuckStream() override { waitForWorkers(); }
    int read(char*, long, long& count) override
    {
        count = 0;
        return 0;
    }
    int write(const char*, long, long& count) override
    {
        ++writes;
        count = 0;
        return 0;
    }
    StuckStream* clone() override { return nullptr; }
    long long Size() override { return 0; }
    bool BOS() override { return true; }
    bool EOS() override { return true; }
    long long Position() override { return 0; }
    int moveBegin() override { return 0; }
    int moveEnd() override { return 0; }
    int moveTo(long long) override { return 0; }
    int move(long long) override { return 0; }
    int State() const override { return 4; }
    int close() override { return 0; }

    // Atomic, because the worker raises it while the test thread reads it.
    std::atomic<int> writes{0};
};

TEST(AsyncStream, WriteWithoutProgressDoesNotSpin)
{
    StuckStream s;
    Outcome outcome;
    std::unique_ptr<WriteFn> cb(writeInto(outcome));
    ASSERT_TRUE(s.writeAsync(cb.get(), arrayOf("data")));
    ASSERT_TRUE(outcome.waitCalls(1));
    // All four bytes are still unwritten after a call that reported success with a count of 0. The
    // loop must give up after that one call and report EIO instead of trying again.
    EXPECT_EQ(s.writes.load(), 1);
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.result, EIO);
    EXPECT_EQ(outcome.count, 0);
}

TEST_F(AsyncFile, UnsupportedOperationsRefuseWithoutCalling)
{
    File f;
    ASSERT_EQ(f.open(withContent("abc").c_str(), 2), 0);
    std::atomic<int> calls{0};
    // Accepts any arguments, so the same function fits all four delegate types below and every
    // call lands in one counter.
    auto count = [&calls](auto&&...) { ++calls; };
    // These delegates live on the stack, so a refused operation must not delete them.
    FnDelegate<FDelegate2<void, Async*, long long>, Async*, long long> sizeCb(count);
    FnDelegate<FDelegate2<void, Async*, bool>, Async*, bool> boolCb(count);
    FnDelegate<FDelegate2<void, Async*, int>, Async*, int> intCb(count);
    FnDelegate<FDelegate3<void, Async*, int, long long>, Async*, int, long long> moveCb(count);
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"SizeAsync", [&] { return f.SizeAsync(&sizeCb); }},
        {"BOSAsync", [&] { return f.BOSAsync(&boolCb); }},
        {"EOSAsync", [&] { return f.EOSAsync(&boolCb); }},
        {"PositionAsync", [&] { return f.PositionAsync(&sizeCb); }},
        {"moveBeginAsync", [&] { return f.moveBeginAsync(&intCb); }},
        {"moveEndAsync", [&] { return f.moveEndAsync(&intCb); }},
        {"moveToAsync", [&] { return f.moveToAsync(&moveCb, 1); }},
        {"moveAsync", [&] { return f.moveAsync(&moveCb, 1); }},
        {"StateAsync", [&] { return f.StateAsync(&intCb); }},
        {"closeAsync", [&] { return f.closeAsync(&intCb); }},
    };
    for (const auto& [name, op] : operations)
        EXPECT_FALSE(op()) << name;
    EXPECT_EQ(calls.load(), 0);
    // The open state 2 must be left after all ten refusals, closeAsync included.
    EXPECT_EQ(f.State(), 2) << "closeAsync closed nothing";
}

TEST_F(AsyncFile, DestructionWaitsForTheRunningCallback)
{
    // Created with new so that the test can start its destruction while the callback is still
    // held.
    auto* f = new File;
    ASSERT_EQ(f->open(withContent("abc").c_str(), 2), 0);
    Gate gate;
    std::atomic<bool> finished{false};
    auto* cb = new ReadFn([&](Async* s, int, long, const char*, long) {
        gate.wait();
        // The stream is still whole while its callback runs.
        EXPECT_EQ(s->State(), 2);
        finished = true;
    });
    ASSERT_TRUE(f->readAsync(cb, 3));
    // Another thread has to open the gate, because this one blocks in the delete below until the
    // callback has run.
    std::thread opener([&] { gate.open(); });
    delete f;
    // True only if the delete returned after the callback had finished, since the flag is set at
    // its very end.
    EXPECT_TRUE(finished.load());
    opener.join();
}

TEST_F(AsyncFile, ManyRestartsReadInOrder)
{
    std::string content;
    for (int i = 0; i < 40; ++i)
        content.push_back(static_cast<char>('A' + i % 26));
    File f;
    ASSERT_EQ(f.open(withContent(content).c_str(), 2), 0);
    std::string seen;
    for (int i = 0; i < 40; ++i) {
        Outcome outcome;
        // The previous worker may still be ending although its byte has been recorded, so the
        // request is repeated until it is taken. Each read continues where the last one stopped,
        // so 40 reads of one byte rebuild the content.
        ASSERT_TRUE(readTaken(f, readInto(outcome), 1));
        ASSERT_TRUE(outcome.waitCalls(1));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        seen += outcome.bytes;
    }
    EXPECT_EQ(seen, content);
}

// One producer adopting blocks, one consumer reading pieces of varying size.
TEST(FifoThreads, ProducerAndConsumerSeeTheBytesInOrder)
{
    using LockedFifo = FFIFOBuffer<unsigned char, 2048, FThreadLock_T<pthread_mutex_t>>;
    constexpr long kTotal = 8L * 1024 * 1024;
    LockedFifo q;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        long written = 0;
        long piece = 1;
        while (written < kTotal) {
            const long n = std::min(piece, kTotal - written);
            auto* block = new unsigned char[static_cast<size_t>(n)];
            // The pattern repeats every 253 bytes, which does not divide the 2048 of the buffer
            // type: a shift by 2048 bytes moves it by 24 and shows as mismatches.
            for (long i = 0; i < n; ++i)
                block[i] = static_cast<unsigned char>((written + i) % 253);
            // Blocks of even size are handed over by their address, and the queue takes ownership,
            // so the producer must not delete them. Odd ones are copied and stay with the
            // producer, which frees them.
            if (piece % 2 == 0) {
                q.write(&block, n);
            } else {
                q.write(static_cast<const unsigned char*>(block), n);
                delete[] block;
            }
            written += n;
            // Gives the sizes 1, 4, 13, 40 and so on, always between 1 and 70001, so a piece is
            // never empty.
            piece = piece * 3 % 70001 + 1;
        }
        done = true;
    });
    long readTotal = 0;
    long mismatches = 0;
    long maximum = 1;
    // Ends the loop if bytes go missing; otherwise the reader would wait forever for a total that
    // never comes.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (readTotal < kTotal && std::chrono::steady_clock::now() < deadline) {
        unsigned char* out = nullptr;
        long got = 0;
        // The queue allocates the output block and this loop frees it. If nothing was there, out
        // may still be null, and delete[] accepts that.
        q.read(&out, maximum, got);
        for (long i = 0; i < got; ++i)
            mismatches += out[i] != static_cast<unsigned char>((readTotal + i) % 253);
        readTotal += got;
        delete[] out;
        // Steps through 1, 6, 31, 156 and so on up to at most 90001. Reads and writes thus use
        // different sizes, and their boundaries keep shifting against each other.
        maximum = maximum * 5 % 90001 + 1;
        if (got == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(readTotal, kTotal);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(q.UnreadSize(), 0);
}

}  // namespace
