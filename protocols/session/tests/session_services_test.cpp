// Services attached to a session and the session's slots as properties.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionService.h"
#include "session_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Only the first field varies, so different numbers give different GUIDs and equal numbers give
// the same one.
FGUID guidOf(unsigned int n)
{
    return FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

std::string text(const FGUID& guid)
{
    return guid.toCString().c_str();
}

// A value of the type, holding its default.
TFValueBase<FTypeId> typed(FTypeId type)
{
    // createType hands over a heap object; it is copied out and freed here.
    std::unique_ptr<TFValueBase<FTypeId>> made(TFValueBase<FTypeId>::createType(type));
    return *made;
}

// A service that writes what it hears into a shared journal.
class JournalService : public FComSessionService {
public:
    JournalService(const FGUID& guid, std::string name, std::shared_ptr<std::vector<std::string>> journal,
                   std::shared_ptr<std::mutex> lock)
        : FComSessionService(guid, 0, 6), m_name(std::move(name)), m_journal(std::move(journal)), m_lock(std::move(lock))
    {
    }

    // The lock is held only for the one entry. Callers may go on to run callbacks that lead to
    // another note, which would deadlock on this non-recursive mutex if it were still held.
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(*m_lock);
        m_journal->push_back(m_name + " " + what);
    }

    void registerSession(FReference<FComSession> session) override
    {
        // A single detach arrives here with an empty reference, noted as "register none";
        // detachAllServices goes through unregisterSession instead. The note comes before the base
        // call, so whatever the base class triggers is journalled after it.
        note(session ? "register" : "register none");
        FComSessionService::registerSession(session);
    }
    void unregisterSession() override
    {
        note("unregister");
        FComSessionService::unregisterSession();
    }
    void onSessionStateChange(FComSession::StateType state) override
    {
        // The state is not passed on to the base class. The hook runs after the note has released
        // the lock, so it may detach this service, which writes a further note.
        note("state " + std::to_string(state));
        if (onState) {
            onState(state);
        }
    }
    void onSlotUpdated(const FComSessionSlotKey& key) override
    {
        note("slot " + std::to_string(key.ClientId()) + " " + narrowText(key.Name()));
    }
    bool onServiceStartup() override
    {
        note("startup");
        return true;
    }
    bool onServiceShutdown() override
    {
        note("shutdown");
        // Without a hook the shutdown counts as successful.
        return shutdown ? shutdown() : true;
    }

    void onChannelDataNotification(int, long) override {}

    // Optional hooks that a test sets to act from inside a notification; an empty one is skipped.
    std::function<void(FComSession::StateType)> onState;
    std::function<bool()> shutdown;

private:
    std::string m_name;
    std::shared_ptr<std::vector<std::string>> m_journal;
    std::shared_ptr<std::mutex> m_lock;
};

class Services : public ::testing::Test {
public:
    // Public because the tests, which are classes derived from this one, take its address as
    // &Services::onState, and a protected member could not be named that way.
    void onState(FComSession*, S::StateType& state);

protected:
    FReference<JournalService> make(unsigned int guid, const std::string& name)
    {
        return FReference<JournalService>(new JournalService(guidOf(guid), name, journal, lock));
    }
    std::vector<std::string> notes()
    {
        // Returns a copy made under the lock, so a comparison is not disturbed by later notes.
        std::lock_guard<std::mutex> guard(*lock);
        return *journal;
    }
    // Empties both the journal and the session's records, so the expectations after it cover only
    // what follows.
    void clear()
    {
        std::lock_guard<std::mutex> guard(*lock);
        journal->clear();
        s.session->clearRecords();
    }

    // Journal and lock come before the session and are therefore destroyed after it, and the
    // services share ownership of both.
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
};

TEST_F(Services, AttachRefusesASecondGuidAndDetachTellsTheService)
{
    auto a = make(1, "a");
    // Same GUID as a but a different object: the GUID alone makes it a duplicate.
    auto twin = make(1, "twin");
    EXPECT_TRUE(s.session->attachService(a));
    EXPECT_FALSE(s.session->attachService(twin));
    EXPECT_EQ(s.session->ServiceCount(), 1);
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"), std::vector<std::string>{"Event:ServiceAttached " + text(guidOf(1))});
    // The refused twin was never told of the session, so it has no entry.
    EXPECT_EQ(notes(), std::vector<std::string>{"a register"});
    EXPECT_EQ(a->Session().get(), s.session.get());
    EXPECT_FALSE(twin->Session());

    EXPECT_TRUE(s.session->detachService(a));
    EXPECT_FALSE(s.session->detachService(a));
    EXPECT_FALSE(s.session->detachService(twin));
    // Detaching frees the GUID, and the same object can be attached again.
    EXPECT_TRUE(s.session->attachService(a));
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:ServiceAttached " + text(guidOf(1)),
                                        "Event:ServiceDetached " + text(guidOf(1)),
                                        "Event:ServiceAttached " + text(guidOf(1))}));
    EXPECT_EQ(notes(), (std::vector<std::string>{"a register", "a register none", "a register"}));
    EXPECT_EQ(s.session->ServiceCount(), 1);
    EXPECT_TRUE(s.session->detachAllServices());
    // An empty reference is no service.
    EXPECT_FALSE(s.session->attachService(FReference<FComSessionService>()));
    EXPECT_FALSE(s.session->detachService(FReference<FComSessionService>()));
    EXPECT_EQ(s.session->ServiceCount(), 0);
}

TEST_F(Services, LookUpByIndexAndGuid)
{
    EXPECT_FALSE(s.session->getService(0));
    EXPECT_FALSE(s.session->getService(-1));
    auto a = make(1, "a"), b = make(2, "b"), c = make(3, "c");
    for (auto& x : {a, b, c}) {
        ASSERT_TRUE(s.session->attachService(x));
    }
    // With a, b and c attached, 0 to 2 count from the front and -1 to -3 from the back, so -2 is
    // b. Indexes beyond either end stop at the nearest service: 100 gives c and -5 gives a.
    const std::pair<long, JournalService*> cases[] = {{0, a.get()},  {1, b.get()},   {2, c.get()}, {-1, c.get()},
                                                       {100, c.get()}, {-5, a.get()}, {-3, a.get()}, {-2, b.get()}};
    for (const auto& [index, service] : cases) {
        EXPECT_EQ(s.session->getService(index).get(), service) << index;
    }
    EXPECT_EQ(s.session->getService(guidOf(2)).get(), b.get());
    EXPECT_FALSE(s.session->getService(guidOf(9)));
    EXPECT_TRUE(s.session->detachAllServices());
}

TEST_F(Services, DetachAllTellsEachInAttachOrder)
{
    // With nothing attached the result is false and no event is raised.
    EXPECT_FALSE(s.session->detachAllServices());
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:").empty());
    auto a = make(1, "a"), b = make(2, "b");
    s.session->attachService(a);
    s.session->attachService(b);
    clear();
    EXPECT_TRUE(s.session->detachAllServices());
    EXPECT_EQ(s.session->ServiceCount(), 0);
    // Each service hears unregister here, not the empty registration that a single detach sends.
    EXPECT_EQ(notes(), (std::vector<std::string>{"a unregister", "b unregister"}));
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:ServiceDetached " + text(guidOf(1)),
                                        "Event:ServiceDetached " + text(guidOf(2))}));
    EXPECT_FALSE(a->Session());
    EXPECT_FALSE(s.session->detachAllServices());
}

TEST_F(Services, ServicesHearOfAStateBeforeAnySubscriber)
{
    auto a = make(1, "a"), b = make(2, "b");
    s.session->attachService(a);
    s.session->attachService(b);
    // A subscriber added first still runs after both services.
    s.session->StateChange.add(new FEventDelegate<Services, FComSession, S::StateType>(this, &Services::onState));
    clear();
    s.session->updateState(S::StateOffline);
    // 24 is the number of StateOffline. Services and subscriber write to the same journal, so its
    // order is the order of the calls.
    EXPECT_EQ(notes(), (std::vector<std::string>{"a state 24", "b state 24", "subscriber 24"}));
    // This is a second delegate, not the pointer that was added, so it can be matched only by its
    // object and method.
    s.session->StateChange.remove(new FEventDelegate<Services, FComSession, S::StateType>(this, &Services::onState));
    s.session->detachAllServices();
}

TEST_F(Services, DetachedDuringItsOwnNotificationFinishesThatPassOnly)
{
    auto a = make(1, "a"), b = make(2, "b");
    s.session->attachService(a);
    s.session->attachService(b);
    FComSession* session = s.session.get();
    // The service takes itself off the list while the session is going through that list.
    a->onState = [&, session](S::StateType) { session->detachService(a); };
    clear();
    s.session->updateState(S::StateOffline);
    s.session->updateState(S::StateOnline);
    // On 24 a notes the state and detaches itself, and b is still reached in the same pass. On 40
    // only b is left to hear it.
    EXPECT_EQ(notes(), (std::vector<std::string>{"a state 24", "a register none", "b state 24", "b state 40"}));
    // The callback refers to locals of this test, so it is dropped before they go.
    a->onState = nullptr;
    s.session->detachAllServices();
}

TEST_F(Services, StartedServiceRunsOnlineAndStopsWhenDetached)
{
    auto a = make(1, "a");
    // Started before it has a session: the request is remembered, but the service stays stopped
    // until it is attached to a session that is online.
    a->start();
    s.session->attachService(a);
    EXPECT_EQ(a->State(), FComSessionService::ServiceStopped);
    s.session->updateState(S::StateOnline);
    s.session->detachService(a);
    s.session->attachService(a);
    EXPECT_EQ(a->State(), FComSessionService::ServiceRunning);
    EXPECT_TRUE(s.session->detachAllServices());
    EXPECT_EQ(a->State(), FComSessionService::ServiceStopped);
    // No startup follows "state 40", as the override above keeps the state from the base class; it
    // comes with the second attach, when the session is already online. On the way out the
    // unregister is noted before the shutdown.
    EXPECT_EQ(notes(), (std::vector<std::string>{"a register", "a state 40", "a register none", "a register",
                                                 "a startup", "a unregister", "a shutdown"}));
}

// The shutdown joins a thread that needs the session lock: with the list
// taken over first and the services told outside the lock, this ends.
TEST_F(Services, DetachAllCompletesWhenAShutdownWaitsForTheSessionLock)
{
    auto a = make(1, "a");
    a->start();
    s.session->updateState(S::StateOnline);
    ASSERT_TRUE(s.session->attachService(a));
    // The service must be running, or detaching would not call the shutdown hook and seen would
    // stay at -1.
    ASSERT_EQ(a->State(), FComSessionService::ServiceRunning);
    FComSession* session = s.session.get();
    std::atomic<int> seen{-1};
    a->shutdown = [&, session] {
        // The count is never expected to be negative; asking for it makes the worker go through
        // the service list as well as the state. If detachAllServices still held the session lock,
        // the join below would wait forever.
        std::thread worker([&, session] { seen = session->ServiceCount() >= 0 ? session->State() : -1; });
        worker.join();
        return true;
    };
    EXPECT_TRUE(s.session->detachAllServices());
    EXPECT_EQ(seen.load(), S::StateOnline);
}

TEST_F(Services, PropertyChangesReachEveryServiceAsSlotKeys)
{
    auto a = make(1, "a");
    s.session->attachService(a);
    clear();
    // The text before the first # gives the client id and the rest is the name, so 7#a#b becomes
    // client 7 and a#b. Only leading digits count: 12ab gives 12 and a lone minus gives 0. An
    // empty name as in 4# is still announced, while an empty id or a missing # is dropped.
    for (const wchar_t* name : {L"7#a#b", L"-3#x", L"12ab#y", L"-#z", L"#bad", L"bad", L"4#"}) {
        s.session->notifyPropertyChanged(name);
    }
    s.session->notifyPropertyChanged(nullptr);
    EXPECT_EQ(notes(), (std::vector<std::string>{"a slot 7 a#b", "a slot -3 x", "a slot 12 y", "a slot 0 z", "a slot 4 "}));
    s.session->detachAllServices();
}

TEST_F(Services, PropertyNamesAndValuesFromTheSlots)
{
    std::vector<TFComSessionSlot<FComSessionSlotKey>> slots;
    // The key takes the name first and the client id second, the reverse of the order in the
    // property name 7#a#b.
    TFComSessionSlot<FComSessionSlotKey> one(FComSessionSlotKey(L"a#b", 7));
    one = 42;
    TFComSessionSlot<FComSessionSlotKey> two(FComSessionSlotKey(L"volume", -1));
    two = FGStr<wchar_t>(L"loud");
    TFComSessionSlot<FComSessionSlotKey> three(FComSessionSlotKey(L"", 3));
    slots = {one, two, three};
    s.session->scriptSlots(slots);

    FList<FGStr<wchar_t>> names = s.session->getPropertyNames();
    std::vector<std::wstring> listed;
    for (const auto& name : names) {
        listed.push_back(name.c_str());
    }
    // Names are listed in slot order, and a slot with an empty name still appears, as 3#.
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"7#a#b", L"-1#volume", L"3#"}));
    EXPECT_EQ(s.session->recordsWithPrefix("Call:getSlots"), std::vector<std::string>{"Call:getSlots null -1 -1"});

    const TFValueBase<FTypeId> value = s.session->getProperty(L"7#a#b");
    EXPECT_EQ(value.Type(), FTypeInt);
    EXPECT_EQ(value.As<int>(), 42);
    // The value comes back without a name, although it was found by one.
    EXPECT_TRUE(value.Name().isEmpty());
    const TFValueBase<FTypeId> volume = s.session->getProperty(L"-1#volume");
    EXPECT_EQ(volume.Type(), FTypeWString);
    EXPECT_EQ(std::wstring(volume.As<FGStr<wchar_t>>().c_str()), L"loud");
    // 7#a is only the start of the stored name a#b, and 8#a#b has the right name under another
    // client. These, the malformed names and null all give an empty value and no exception.
    for (const wchar_t* missing : {L"7#a", L"8#a#b", L"#x", L"x", static_cast<const wchar_t*>(nullptr)}) {
        const TFValueBase<FTypeId> none = s.session->getProperty(missing);
        EXPECT_EQ(none.Type(), FTypeNone);
        EXPECT_FALSE(none.hasPayload());
    }
}

TEST_F(Services, WritingAPropertyConvertsTheValue)
{
    // One conversion: the value passed in, the slot type number it must be written as, and a check
    // of the value the slot then holds.
    struct Case {
        const char* name;
        TFValueBase<FTypeId> value;
        int slotType;
        std::function<bool(const TFValueBase<FTypeId>&)> check;
    };
    TFValueBase<FTypeId> flt = typed(FTypeFloat);
    // As returns a reference into the value, so the default made by typed() is overwritten in
    // place.
    flt.As<float>() = 0.5f;
    TFValueBase<FTypeId> i64 = typed(FTypeInt64);
    i64.As<long long>() = 5;
    TFValueBase<FTypeId> bin = typed(FTypeBinary);
    const unsigned char bytes[] = {1, 2, 3};
    bin.As<TFBinary<unsigned char>>() = TFBinary<unsigned char>(bytes, 3);
    TFValueBase<FTypeId> time = typed(FTypeTime);
    // Values without a slot type of their own are converted. 0xFFFFFFFF keeps its bits and reads
    // as the int -1. 64-bit integers become doubles, so the largest is compared only roughly,
    // against 1.8e19. Narrow text widens byte by byte, 0xE9 to U+00E9. Time, GUID and empty values
    // are written as an empty slot, type 1.
    const Case cases[] = {
        {"bool", TFValueBase<FTypeId>(true), 2, [](auto& v) { return v.Type() == FTypeBool && v.template As<bool>(); }},
        {"int", TFValueBase<FTypeId>(-9), 4, [](auto& v) { return v.Type() == FTypeInt && v.template As<int>() == -9; }},
        {"unsigned", TFValueBase<FTypeId>(0xFFFFFFFFu), 4,
         [](auto& v) { return v.Type() == FTypeInt && v.template As<int>() == -1; }},
        {"uint64", TFValueBase<FTypeId>(18446744073709551615ull), 8,
         [](auto& v) { return v.Type() == FTypeDouble && v.template As<double>() > 1.8e19; }},
        {"int64", i64, 8, [](auto& v) { return v.Type() == FTypeDouble && v.template As<double>() == 5.0; }},
        {"float", flt, 8, [](auto& v) { return v.Type() == FTypeDouble && v.template As<double>() == 0.5; }},
        {"narrow text", TFValueBase<FTypeId>("\xe9t\xe9"), 16,
         [](auto& v) { return std::wstring(v.template As<FGStr<wchar_t>>().c_str()) == L"\u00e9t\u00e9"; }},
        {"narrow string", TFValueBase<FTypeId>(FGStr<char>("")), 16,
         [](auto& v) { return v.Type() == FTypeWString && v.template As<FGStr<wchar_t>>().isEmpty(); }},
        {"wide text", TFValueBase<FTypeId>(L"w"), 16,
         [](auto& v) { return std::wstring(v.template As<FGStr<wchar_t>>().c_str()) == L"w"; }},
        {"wide string", TFValueBase<FTypeId>(FGStr<wchar_t>(L"ws")), 16,
         [](auto& v) { return std::wstring(v.template As<FGStr<wchar_t>>().c_str()) == L"ws"; }},
        {"binary", bin, 32,
         [](auto& v) {
             const auto& b = v.template As<TFBinary<unsigned char>>();
             return b.Size() == 3 && b.Data()[2] == 3;
         }},
        {"time", time, 1, [](auto& v) { return v.Type() == FTypeNone; }},
        {"guid", TFValueBase<FTypeId>(guidOf(4)), 1, [](auto& v) { return v.Type() == FTypeNone; }},
        {"nothing", TFValueBase<FTypeId>(), 1, [](auto& v) { return v.Type() == FTypeNone; }},
    };
    s.session->scriptSetSlotResult(true);
    for (const Case& c : cases) {
        // Cleared for each case, because the record check below expects exactly one setSlotData
        // call.
        s.session->clearRecords();
        EXPECT_TRUE(s.session->setProperty(L"2#volume", c.value)) << c.name;
        const auto written = s.session->writtenSlots();
        // An assertion that stops the test, since back() on an empty list is undefined.
        ASSERT_FALSE(written.empty()) << c.name;
        const auto& slot = written.back();
        EXPECT_EQ(slot.Key().ClientId(), 2) << c.name;
        EXPECT_EQ(std::wstring(slot.Key().Name().c_str()), L"volume") << c.name;
        EXPECT_EQ(slot.Type(), c.slotType) << c.name;
        EXPECT_TRUE(c.check(slot.Value())) << c.name;
        // setProperty goes through setSlotData once, with priority 6 and without asking for a job
        // number.
        EXPECT_EQ(s.session->recordsWithPrefix("Call:setSlotData"),
                  std::vector<std::string>{"Call:setSlotData 2#volume type " + std::to_string(c.slotType) +
                                           " priority 6 nojob"})
            << c.name;
    }
    // Small integers have no slot form: nothing is written.
    const size_t before = s.session->writtenSlots().size();
    TFValueBase<FTypeId> small[] = {TFValueBase<FTypeId>(static_cast<unsigned short>(3)),
                                    typed(FTypeUChar),
                                    typed(FTypeSChar),
                                    typed(FTypeShort)};
    for (const auto& value : small) {
        // An unsupported type throws, whereas a malformed name below only returns false.
        EXPECT_THROW(s.session->setProperty(L"2#volume", value), FInvalidOperationException);
    }
    // Malformed names write nothing.
    for (const wchar_t* name : {L"#x", L"x", static_cast<const wchar_t*>(nullptr)}) {
        EXPECT_FALSE(s.session->setProperty(name, TFValueBase<FTypeId>(1)));
    }
    // Covers both groups above: neither the exceptions nor the refused names left a slot behind.
    EXPECT_EQ(s.session->writtenSlots().size(), before);
    // The slot table's refusal is the result.
    s.session->scriptSetSlotResult(false);
    EXPECT_FALSE(s.session->setProperty(L"2#volume", TFValueBase<FTypeId>(1)));
}

// Writes to the services' journal under the same lock, which is what lets a test compare the order
// of services and subscribers.
void Services::onState(FComSession*, S::StateType& state)
{
    std::lock_guard<std::mutex> guard(*lock);
    journal->push_back("subscriber " + std::to_string(state));
}

}  // namespace
