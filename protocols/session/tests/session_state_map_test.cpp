// The replicated state map on its own: entries, announcements to the other
// interfaces, interface ids and lifetimes, the event interface, and the
// decoding of received updates through the session's own interface.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FComSessionStateMap.h"
#include "session_support.h"

namespace FSpace {
namespace {

// Drives the state map directly and turns what its interfaces hear into lines of text, so that a
// test can compare content and order in one step. RecordingInterface logs overridden hooks and
// ExRecorder logs raised events, both spelling keys through keyText. The first tests run on maps
// without a session, the next feed typed slots to a session's state interface that has no owner,
// and the last go through a scripted session and look at its call records, stored slots and sent
// headers. Ids follow the order of connection, so the order in which interfaces are built is part
// of what many tests expect.
std::string narrowText(const FMStr<wchar_t>& text)
{
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        out.push_back(static_cast<char>(text.c_str()[i]));
    }
    return out;
}

// Gives the form found in the expected logs: name, first number, second number. kKey becomes
// "GUID:{x}#Control,3,5". A comma inside a name is not escaped, so this text is for reading and
// comparing, not for parsing back.
std::string keyText(const FComSessionStateKey& key)
{
    return narrowText(key.Name()) + "," + std::to_string(key.First()) + "," + std::to_string(key.Second());
}

// Records its hooks, in order, into a log shared by several interfaces.
class RecordingInterface : public FComSessionStateInterface {
public:
    // Starts unconnected and joins the map in the constructor body, when the name, the log
    // reference and this class's overrides are in place. Had the base joined the map itself, a
    // hook arriving during base construction could not reach these overrides.
    RecordingInterface(const FComSessionStateInterface& other, std::string name, std::vector<std::string>& log)
        : FComSessionStateInterface(Unconnected{}), m_name(std::move(name)), m_log(log)
    {
        connectTo(other);
    }
    RecordingInterface(bool defaultFlag, std::string name, std::vector<std::string>& log)
        : FComSessionStateInterface(defaultFlag), m_name(std::move(name)), m_log(log)
    {
    }
    // Leaves the map while the members still exist. By the time the base destructor runs, the name
    // and the hook function are already destroyed and the overrides no longer apply.
    ~RecordingInterface() override { disconnect(); }

    void onCreated(const FComSessionStateKey& key) override { m_log.push_back(m_name + " created " + keyText(key)); }
    void onRemoved(const FComSessionStateKey& key) override { m_log.push_back(m_name + " removed " + keyText(key)); }
    void onChanged(const FComSessionStateKey& key, const int& state, bool value) override
    {
        // The line is logged before the extra hook runs, so whatever that hook causes in other
        // interfaces appears below the change that triggered it.
        m_log.push_back(m_name + " changed " + keyText(key) + " " + std::to_string(state) + "=" + (value ? "1" : "0"));
        // An empty std::function throws when called, and most recorders never get a hook, hence
        // the test.
        if (onChangedHook) {
            onChangedHook(key, state, value);
        }
    }

    // Lets one test act from inside the announcement, for example by writing to the map or
    // destroying another interface.
    std::function<void(const FComSessionStateKey&, int, bool)> onChangedHook;

private:
    std::string m_name;
    // A reference, so the log must outlive the recorder. Several recorders share it because the
    // relative order of their lines is what the tests compare.
    std::vector<std::string>& m_log;
};

// A writer (a plain interface on a fresh map) and two listeners on it.
class StateMapFixture : public ::testing::Test {
protected:
    // The declaration order matters. The writer connects first and gets id 1, then a gets 2 and b
    // gets 3. The log stands before both recorders, so it is built before they refer to it and
    // destroyed after them.
    FComSessionStateInterface writer{false};
    std::vector<std::string> log;
    RecordingInterface a{writer, "a", log};
    RecordingInterface b{writer, "b", log};

    // The reference stays good for the whole test because the writer holds the map.
    FComSessionStateMap& map() { return *writer.Map(); }
};

const FComSessionStateKey kKey = makeStateKey(L"GUID:{x}#Control", 3, 5);

TEST_F(StateMapFixture, IdsAreDrawnInConnectionOrderFromOne)
{
    EXPECT_EQ(writer.Id(), 1);
    EXPECT_EQ(a.Id(), 2);
    EXPECT_EQ(b.Id(), 3);
    // An id is never reused: a new interface after a departure draws the next.
    { RecordingInterface gone(writer, "gone", log); EXPECT_EQ(gone.Id(), 4); }
    // The departed interface used up id 4, so this one gets 5 although only three others are
    // connected at this point.
    FComSessionStateInterface later(writer);
    EXPECT_EQ(later.Id(), 5);
    // Building an interface from another one joins that one's map; passing a bool instead starts a
    // new map.
    EXPECT_EQ(later.Map().get(), writer.Map().get());
}

TEST_F(StateMapFixture, SetTellsEveryOtherInterfaceInConnectionOrderOnly)
{
    // The first argument names the source of the change, which is left out of the announcement.
    // The writer has no recording hooks, so when b is the source below, a's line is all the log
    // can show.
    map().set(writer.Id(), kKey, 2, true);
    EXPECT_EQ(log, (std::vector<std::string>{"a changed GUID:{x}#Control,3,5 2=1", "b changed GUID:{x}#Control,3,5 2=1"}));
    log.clear();

    // The source is left out, whoever it is.
    map().set(b.Id(), kKey, 2, false);
    EXPECT_EQ(log, std::vector<std::string>{"a changed GUID:{x}#Control,3,5 2=0"});
    // The id does not select a private copy: a reads the value that b wrote.
    EXPECT_FALSE(map().get(a.Id(), kKey, 2));
}

TEST_F(StateMapFixture, SetOfTheStoredValueTellsNobody)
{
    map().set(writer.Id(), kKey, 4, true);
    log.clear();
    map().set(writer.Id(), kKey, 4, true);
    // The comparison is with the stored value, not with the last writer, so repeating it under
    // another id is silent too.
    map().set(a.Id(), kKey, 4, true);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(map().get(writer.Id(), kKey, 4));
}

TEST_F(StateMapFixture, AStateSetForTheFirstTimeCountsAsChangedEvenToFalse)
{
    // With a default of false, get would answer false before and after this call. The announcement
    // and hasValue are what tell a stored false from a state that was never set.
    map().set(writer.Id(), kKey, 1, false);
    EXPECT_EQ(log, (std::vector<std::string>{"a changed GUID:{x}#Control,3,5 1=0", "b changed GUID:{x}#Control,3,5 1=0"}));
    EXPECT_TRUE(a.hasValue(kKey, 1));
    // The entry exists by now, but hasValue asks about one state number, and 2 was never written.
    EXPECT_FALSE(a.hasValue(kKey, 2));
}

TEST_F(StateMapFixture, SetEntersAMissingKeyWithoutCreated)
{
    map().set(writer.Id(), kKey, 1, true);
    // Looks at the whole log rather than its last line, since both listeners were told of the
    // change and neither may have heard of a creation.
    for (const auto& line : log) {
        EXPECT_EQ(line.find("created"), std::string::npos) << line;
    }
    EXPECT_EQ(map().EntryCount(), 1);
    // Now it exists: createEntry is a no-op.
    log.clear();
    map().createEntry(writer.Id(), kKey);
    EXPECT_TRUE(log.empty());
}

TEST_F(StateMapFixture, GetOnAMissingKeyAnswersTheDefaultAndLeavesASilentEntry)
{
    // A read that changes the map: it enters the key without storing a state. The count goes to 1
    // while hasValue stays false, so callers that only want to look should use hasValue.
    EXPECT_FALSE(map().get(writer.Id(), kKey, 2));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(map().EntryCount(), 1);
    EXPECT_FALSE(a.hasValue(kKey, 2));
    // The silent entry makes a later createEntry announce nothing.
    map().createEntry(writer.Id(), kKey);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(map().EntryCount(), 1);

    // A map created with default true answers true for unset states.
    FComSessionStateInterface other(true);
    // This map has its own default, so the same kind of read now gives true. Once false is stored
    // below, the stored value wins over the default.
    EXPECT_TRUE(other.Map()->get(other.Id(), kKey, 7));
    other.Map()->set(other.Id(), kKey, 7, false);
    EXPECT_FALSE(other.Map()->get(other.Id(), kKey, 7));
}

TEST_F(StateMapFixture, CreateEntryTellsTheOthersOnceRemoveEntryTellsThemAndDropsTheStates)
{
    map().createEntry(a.Id(), kKey);
    map().createEntry(a.Id(), kKey);
    // One line for two calls: the second finds the key present. Interface a is the source and
    // hears nothing, and the writer does not record.
    EXPECT_EQ(log, std::vector<std::string>{"b created GUID:{x}#Control,3,5"});
    map().set(a.Id(), kKey, 2, true);
    log.clear();

    // The writer is the source this time, so both recorders hear of the removal, including a,
    // which created the key.
    map().removeEntry(writer.Id(), kKey);
    EXPECT_EQ(log, (std::vector<std::string>{"a removed GUID:{x}#Control,3,5", "b removed GUID:{x}#Control,3,5"}));
    EXPECT_EQ(map().EntryCount(), 0);
    EXPECT_FALSE(a.hasValue(kKey, 2));

    // Removing a missing key tells nobody.
    log.clear();
    map().removeEntry(writer.Id(), kKey);
    EXPECT_TRUE(log.empty());

    // The key comes back fresh: its old state is gone.
    map().set(writer.Id(), kKey, 2, true);
    // One line each for a and b. If the old true had survived the removal, setting true again
    // would have matched it and the log would be empty.
    EXPECT_EQ(log.size(), 2u);
}

TEST(StateMapKeys, KeysDifferInEitherNumberOrAnyUnitOfTheName)
{
    FComSessionStateInterface writer(false);
    FComSessionStateMap& map = *writer.Map();
    // These two names differ only behind a zero unit. They are passed with an explicit length of
    // 3, since a name read as a plain C string would end at the zero and both would equal the key
    // named "a" further down.
    const wchar_t withZero[] = {L'a', L'\0', L'b'};
    const wchar_t withOtherZero[] = {L'a', L'\0', L'c'};
    // Neighbours of the first key that each change one thing: swapped numbers, letter case, a
    // trailing space, a missing letter, a negative number. The position in this list matters,
    // because the order and removal checks below use it.
    const std::vector<FComSessionStateKey> keys = {
        makeStateKey(L"name", 3, 5),  makeStateKey(L"name", 5, 3), makeStateKey(L"Name", 3, 5),
        makeStateKey(L"name ", 3, 5), makeStateKey(L"nam", 3, 5),  makeStateKey(L"name", -3, 5),
        makeStateKey(L"", 0, 0),      makeStateKey(withZero, 3, 0, 0), makeStateKey(withOtherZero, 3, 0, 0),
        makeStateKey(L"a", 0, 0),
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        map.set(writer.Id(), keys[i], 1, true);
        for (size_t j = 0; j < keys.size(); ++j) {
            // Compares each key with the whole list, itself included, so equality is checked both
            // for false matches and for a key that fails to match itself.
            EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
        }
    }
    // If two keys were taken for one, the second set would have changed an existing entry and the
    // count would be below 10.
    EXPECT_EQ(map.EntryCount(), static_cast<long>(keys.size()));
    // Entries keep the order of creation.
    const FList<FComSessionStateKey> listed = map.Keys();
    ASSERT_EQ(listed.getCount(), static_cast<long>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(listed[static_cast<long>(i)] == keys[i]) << i;
    }
    // Removing one from the middle keeps the others and their order.
    map.removeEntry(writer.Id(), keys[4]);
    const FList<FComSessionStateKey> after = map.Keys();
    ASSERT_EQ(after.getCount(), static_cast<long>(keys.size()) - 1);
    // Index 4 was the key named "nam". With it gone, the key that stood at 5 moves up to 4.
    EXPECT_TRUE(after[4] == keys[5]);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(map.hasValue(keys[i], 1), i != 4) << i;
    }
}

TEST_F(StateMapFixture, ConnectToLeavesOneMapForAnotherUnderAFreshId)
{
    FComSessionStateInterface elsewhere(false);
    EXPECT_EQ(elsewhere.Id(), 1);
    // Takes id 2 on the other map. Ids belong to a map, so this number means nothing after the
    // move.
    RecordingInterface mover(elsewhere, "mover", log);
    EXPECT_EQ(mover.Id(), 2);

    mover.connectTo(writer);
    EXPECT_EQ(mover.Map().get(), writer.Map().get());
    // The writer, a and b hold 1, 2 and 3 on this map, so the mover gets 4 and is told last, which
    // is why its line is at the back of the log.
    EXPECT_EQ(mover.Id(), 4);
    map().set(writer.Id(), kKey, 1, true);
    EXPECT_EQ(log.back(), "mover changed GUID:{x}#Control,3,5 1=1");

    // The old map no longer tells it anything.
    log.clear();
    elsewhere.Map()->set(elsewhere.Id(), kKey, 1, true);
    EXPECT_TRUE(log.empty());

    // Already on that map: it keeps its id.
    mover.connectTo(a);
    // Interface a is on the same map, so there is nothing to leave or join. Drawing a new id here
    // would break callers that had kept the old one as their source id.
    EXPECT_EQ(mover.Id(), 4);
}

TEST(StateMapLifetime, TheMapEndsWithItsLastInterface)
{
    auto first = std::make_unique<FComSessionStateInterface>(false);
    FComSessionStateInterface::MapRef watch = first->Map();
    // One reference is the watch itself and one the interface. The exact number shows that the map
    // holds no counted reference to itself, which would keep it alive for good.
    EXPECT_EQ(watch.getRefCount(), 2);
    auto second = std::make_unique<FComSessionStateInterface>(*first);
    EXPECT_EQ(watch.getRefCount(), 3);
    first.reset();
    EXPECT_EQ(watch.getRefCount(), 2);
    // A private map dropped by connectTo goes too.
    FComSessionStateInterface other(false);
    FComSessionStateInterface::MapRef otherWatch = other.Map();
    other.connectTo(*second);
    // Only the watch is left, so connectTo gave up the old map when it joined the new one.
    EXPECT_EQ(otherWatch.getRefCount(), 1);
    EXPECT_EQ(watch.getRefCount(), 3);
    second.reset();
    // The watch and the moved interface remain. The map goes on although both the interface that
    // created it and the one it was joined through are gone.
    EXPECT_EQ(watch.getRefCount(), 2);
}

TEST_F(StateMapFixture, HooksMayCallBackIntoTheMap)
{
    // Like the permission handlers: a change of state 1 sets state 2, read
    // back and written from inside the hook.
    a.onChangedHook = [this](const FComSessionStateKey& key, int state, bool value) {
        if (state == 1 && value) {
            // Reads state 2 while the change of state 1 is still being announced. It was never
            // set, so the default false comes back.
            EXPECT_FALSE(map().get(a.Id(), key, 2));
            map().set(a.Id(), key, 2, true);
            map().createEntry(a.Id(), makeStateKey(L"child", 1, 1));
        }
    };
    map().set(writer.Id(), kKey, 1, true);
    // The nested calls finish before the outer announcement goes on. Interface a hears 1=1 and
    // writes state 2, so b hears 2=1 and then of the child, and only afterwards the 1=1 that
    // started it all. A listener can therefore see a consequence before its cause.
    EXPECT_EQ(log, (std::vector<std::string>{"a changed GUID:{x}#Control,3,5 1=1",
                                             "b changed GUID:{x}#Control,3,5 2=1", "b created child,1,1",
                                             "b changed GUID:{x}#Control,3,5 1=1"}));
    EXPECT_TRUE(map().get(writer.Id(), kKey, 2));
}

TEST_F(StateMapFixture, AnInterfaceGoneBeforeItsTurnIsNotCalled)
{
    auto late = std::make_unique<RecordingInterface>(writer, "late", log);
    // Interface a has id 2 and comes before "late" with id 4, so the target is destroyed in the
    // middle of the announcement. The map has to find out whether an interface is still connected
    // when its turn comes, not just when the round starts.
    a.onChangedHook = [&late](const FComSessionStateKey&, int, bool) { late.reset(); };
    map().set(writer.Id(), kKey, 1, true);
    // Interface b is still told, so a departure during the round does not cut it short for the
    // others.
    EXPECT_EQ(log, (std::vector<std::string>{"a changed GUID:{x}#Control,3,5 1=1", "b changed GUID:{x}#Control,3,5 1=1"}));
    EXPECT_EQ(late, nullptr);
}

TEST_F(StateMapFixture, NoRelationsSoNoParentsOrChildren)
{
    map().set(writer.Id(), kKey, 1, true);
    FComSessionStateKey parent;
    // The result is the return value; the key passed in is just a place for an answer.
    EXPECT_FALSE(map().getParentKey(writer.Id(), kKey, parent));
    EXPECT_EQ(map().getChildrenOf(writer.Id(), kKey).getCount(), 0);
    EXPECT_FALSE(a.hasParent(kKey));
}

// The event interface raises its hooks as events, with copies of the key.
class ExRecorder {
public:
    explicit ExRecorder(FComSessionStateInterfaceEx& ex) : m_ex(ex)
    {
        // Created and Removed handlers take a key, while Changed handlers take an argument object
        // with key, state and value, hence the two delegate types. The delegates hold a pointer to
        // this recorder, so it must exist while events can be raised.
        ex.Created.add(new FComSessionStateInterfaceExDelegate<ExRecorder>(this, &ExRecorder::created));
        ex.Removed.add(new FComSessionStateInterfaceExDelegate<ExRecorder>(this, &ExRecorder::removed));
        ex.Changed.add(new FComSessionStateInterfaceExDelegateEvent<ExRecorder>(this, &ExRecorder::changed));
    }
    std::vector<std::string> log;

private:
    void created(FComSessionStateInterfaceEx* sender, FComSessionStateKey& key)
    {
        // The sender is the event interface itself, compared by address, so one handler could tell
        // several interfaces apart.
        EXPECT_EQ(sender, &m_ex);
        log.push_back("Created " + keyText(key));
    }
    void removed(FComSessionStateInterfaceEx* sender, FComSessionStateKey& key)
    {
        EXPECT_EQ(sender, &m_ex);
        log.push_back("Removed " + keyText(key));
    }
    void changed(FComSessionStateInterfaceEx* sender, FComSessionStateInterfaceExArg& arg)
    {
        EXPECT_EQ(sender, &m_ex);
        log.push_back("Changed " + keyText(arg.Key) + " " + std::to_string(arg.iState) + "=" + (arg.bValue ? "1" : "0"));
    }
    FComSessionStateInterfaceEx& m_ex;
};

TEST(StateMapEx, EventsFollowTheHooks)
{
    FComSessionStateInterface writer(false);
    FComSessionStateInterfaceEx ex(writer);
    EXPECT_EQ(ex.Id(), 2);
    ExRecorder recorder(ex);
    const FComSessionStateKey key = makeStateKey(L"k", 1, 2);
    writer.Map()->createEntry(writer.Id(), key);
    writer.Map()->set(writer.Id(), key, 3, true);
    // Repeats the stored value, which raises no event; the expected log has a single Changed line.
    writer.Map()->set(writer.Id(), key, 3, true);
    writer.Map()->removeEntry(writer.Id(), key);
    // Its own writes are not reported back to it.
    ex.Map()->set(ex.Id(), key, 1, true);
    // The last write came from ex under its own id and re-entered the removed key, yet nothing
    // follows the Removed line.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"Created k,1,2", "Changed k,1,2 3=1", "Removed k,1,2"}));
}

// The session's own interface without a session: received updates reach the
// other interfaces, and nothing is published (there is no owner).
TEST(StateMapReceive, ABooleanUpdateCreatesThenChangesAnotherTypeRemoves)
{
    FComSessionManagerStateMap manager;
    EXPECT_EQ(manager.Id(), 1);
    EXPECT_EQ(manager.Map()->Owner(), nullptr);
    FComSessionStateInterfaceEx permission(manager);
    ExRecorder recorder(permission);
    const FComSessionStateKey key = makeStateKey(L"a:b", 1, 2);

    // The slot name carries first number 1, second number 2, state 3 and then the name "a:b".
    // applyReceived gets the key and state as separate arguments, so this test does not depend on
    // the name being decoded.
    TFComSessionSlot<FComSessionSlotKey> flag(FComSessionSlotKey(L"map:1:2:3:a:b", 2));
    flag = true;
    manager.applyReceived(key, 3, flag);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"Created a:b,1,2", "Changed a:b,1,2 3=1"}));
    // The same value again: nothing new.
    manager.applyReceived(key, 3, flag);
    EXPECT_EQ(recorder.log.size(), 2u);
    flag = false;
    manager.applyReceived(key, 3, flag);
    EXPECT_EQ(recorder.log.back(), "Changed a:b,1,2 3=0");
    // A slot built from a key alone has no value and so is not a boolean, which is taken as
    // removal of the whole key, not of state 3 alone.
    TFComSessionSlot<FComSessionSlotKey> empty(flag.Key());
    manager.applyReceived(key, 3, empty);
    EXPECT_EQ(recorder.log.back(), "Removed a:b,1,2");

    struct Case {
        const char* what;
        std::function<void(TFComSessionSlot<FComSessionSlotKey>&)> fill;
    };
    // The type decides, not the content: the number 1 and the text "true" are not read as a
    // boolean true but remove the key like an empty slot.
    const std::vector<Case> others = {
        {"empty", [](TFComSessionSlot<FComSessionSlotKey>& s) { s.clearValue(); }},
        {"int", [](TFComSessionSlot<FComSessionSlotKey>& s) { s = 1; }},
        {"text", [](TFComSessionSlot<FComSessionSlotKey>& s) { s = FGStr<wchar_t>(L"true"); }},
        {"binary", [](TFComSessionSlot<FComSessionSlotKey>& s) { s = TFBinary<unsigned char>(); }},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.what);
        recorder.log.clear();
        // The previous round ended with the key removed, so a boolean must bring it back first.
        // That is why each round expects Created again.
        flag = true;
        manager.applyReceived(key, 3, flag);
        TFComSessionSlot<FComSessionSlotKey> other(flag.Key());
        c.fill(other);
        manager.applyReceived(key, 3, other);
        EXPECT_EQ(recorder.log, (std::vector<std::string>{"Created a:b,1,2", "Changed a:b,1,2 3=1", "Removed a:b,1,2"}));
        EXPECT_FALSE(permission.hasValue(key, 3));
        // Removing what is gone tells nobody.
        manager.applyReceived(key, 3, other);
        EXPECT_EQ(recorder.log.size(), 3u);
    }
}

// Clears leave received entries behind, so their number is bounded: past
// the bound a new key is dropped while known keys still change and go.
TEST(StateMapReceive, NewKeysStopAtTheBound)
{
    FComSessionManagerStateMap manager;
    FComSessionStateInterfaceEx permission(manager);
    ExRecorder recorder(permission);
    FComSessionStateMap& map = *manager.Map();
    // Fills the map to one below the bound. It uses createEntry under the manager's own id, since
    // going through applyReceived would test the bound while setting it up.
    for (long i = 0; i < FComSessionManagerStateMap::MaxReceivedEntries - 1; ++i) {
        map.createEntry(manager.Id(), makeStateKey(L"k", static_cast<int>(i), 0));
    }
    // The permission interface heard of every key made above; those lines would bury the ones that
    // count.
    recorder.log.clear();
    TFComSessionSlot<FComSessionSlotKey> flag(FComSessionSlotKey(L"map", 0));
    flag = true;
    manager.applyReceived(makeStateKey(L"last", 0, 0), 1, flag);
    // The last free place is still usable: the bound is a count that may be reached, not one to
    // stay under.
    EXPECT_EQ(map.EntryCount(), FComSessionManagerStateMap::MaxReceivedEntries);
    manager.applyReceived(makeStateKey(L"over", 0, 0), 1, flag);
    EXPECT_EQ(map.EntryCount(), FComSessionManagerStateMap::MaxReceivedEntries);
    EXPECT_FALSE(map.hasEntry(makeStateKey(L"over", 0, 0)));
    // Known keys still change.
    manager.applyReceived(makeStateKey(L"k", 7, 0), 2, flag);
    EXPECT_TRUE(permission.hasValue(makeStateKey(L"k", 7, 0), 2));
    // No Created line for k,7,0, because it was already there, and no line at all for the dropped
    // key.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"Created last,0,0", "Changed last,0,0 1=1", "Changed k,7,0 2=1"}));
    // A removal makes room again; local writes are not bounded.
    TFComSessionSlot<FComSessionSlotKey> empty(flag.Key());
    // Takes the count from the bound to one below it, which lets the key refused before come in on
    // the next call.
    manager.applyReceived(makeStateKey(L"k", 7, 0), 2, empty);
    manager.applyReceived(makeStateKey(L"over", 0, 0), 1, flag);
    EXPECT_TRUE(map.hasEntry(makeStateKey(L"over", 0, 0)));
    permission.Map()->set(permission.Id(), makeStateKey(L"local", 0, 0), 1, true);
    // The bound is checked for received updates only. A local set on the full map still enters its
    // key and takes the count one past it.
    EXPECT_EQ(map.EntryCount(), FComSessionManagerStateMap::MaxReceivedEntries + 1);
}

TEST(StateMapSlotNames, NamesAndTheirKeys)
{
    struct Case {
        FComSessionStateKey key;
        int state;
        const wchar_t* name;
    };
    // Names have the form map:first:second:state:name. The name comes last, so colons in it need
    // no escaping. The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an
    // int before the minus is applied.
    const std::vector<Case> cases = {
        {makeStateKey(L"name", 3, 5), 2, L"map:3:5:2:name"},
        {makeStateKey(L"a:b:c", -1, 0), -7, L"map:-1:0:-7:a:b:c"},
        {makeStateKey(L"", 0, 2147483647), 0, L"map:0:2147483647:0:"},
        {makeStateKey(L"x", -2147483647 - 1, 1), 5, L"map:-2147483648:1:5:x"},
    };
    for (const Case& c : cases) {
        const FGStr<wchar_t> name = FComSessionManagerStateMap::slotName(c.key, c.state);
        EXPECT_TRUE(name == c.name) << keyText(c.key);
        // The round trip: a name that slotName builds must be recognised as belonging to its key,
        // or removing the key would leave that slot behind.
        EXPECT_TRUE(FComSessionManagerStateMap::isSlotOfKey(name.c_str(), c.key)) << keyText(c.key);
    }

    const FComSessionStateKey key = makeStateKey(L"name", 3, 5);
    struct Probe {
        const wchar_t* slot;
        bool ofKey;
    };
    // The state part may be any whole number, so 12 and -4 match, while an empty part, x and 1.5
    // do not. Everything else must match exactly: 50 is not 5, and "name:x" is a different name,
    // not a name with an extra part.
    const std::vector<Probe> probes = {
        {L"map:3:5:1:name", true},   {L"map:3:5:12:name", true},  {L"map:3:5:-4:name", true},
        {L"map:3:5:2:names", false}, {L"map:3:5:2:nam", false},   {L"map:3:5:2:Name", false},
        {L"map:3:5::name", false},   {L"map:3:5:x:name", false},  {L"map:3:5:2name", false},
        {L"map:3:5:1.5:name", false}, {L"map:3:50:2:name", false}, {L"map:3:5:2:name:x", false},
        {L"map:3:5:2:", false},      {L"map:3:5:", false},       {nullptr, false},
    };
    for (const Probe& p : probes) {
        // The probe text goes into the failure message. Null is one of the probes and has no
        // length to measure, so it is replaced by a word.
        EXPECT_EQ(FComSessionManagerStateMap::isSlotOfKey(p.slot, key), p.ofKey)
            << (p.slot == nullptr ? "null" : narrowText([&] {
                   FMStr<wchar_t> t;
                   t.append(p.slot, static_cast<long>(std::wcslen(p.slot)));
                   return t;
               }()));
    }
}


// ---------------------------------------------------------------------------
// The session's own interface on a session with a scripted packager.

using S = FComSession;
using Testing::ScriptedSession;

// Writes client id, "#" and slot name, the same form as the entries that sent() returns. It stops
// at the first zero unit.
std::string slotText(const FComSessionSlotKey& key)
{
    std::string out = std::to_string(key.ClientId()) + "#";
    for (const wchar_t* c = key.Name().c_str(); *c != 0; ++c) {
        out.push_back(static_cast<char>(*c));
    }
    return out;
}

class SessionStateMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = Testing::makeScriptedSession(Testing::shortTiming(600000));
        // Identity and online state are set before any interface is made, because changes are
        // published only while the session is online.
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(S::StateOnline);
        permission = std::make_unique<FComSessionStateInterfaceEx>(s.session->StateMap());
        listener = std::make_unique<FComSessionStateInterfaceEx>(s.session->StateMap());
        permissionLog = std::make_unique<ExRecorder>(*permission);
        listenerLog = std::make_unique<ExRecorder>(*listener);
        // Drops what the setup itself recorded and sent, so that a test can compare complete lists
        // with its own actions.
        s.session->clearRecords();
        s.packager->clearSent();
    }
    void TearDown() override
    {
        // The recorders go first because they hold references to the interfaces, and the
        // interfaces go before the session.
        permissionLog.reset();
        listenerLog.reset();
        permission.reset();
        listener.reset();
    }

    // Writes as the permission interface, so in these tests the listener hears the change and the
    // permission log stays empty.
    void set(const FComSessionStateKey& key, int state, bool value)
    {
        permission->Map()->set(permission->Id(), key, state, value);
    }
    // Names and client ids of the sent records of one kind, in order.
    std::vector<std::string> sent(const std::string& record)
    {
        std::vector<std::string> out;
        for (const std::string& header : Testing::sentHeaders(*s.packager)) {
            // Accepts the record name followed by ">" or by a space before attributes, so a record
            // whose name merely begins the same way is not counted.
            if (header.find("<" + record + ">") != std::string::npos ||
                header.find("<" + record + " ") != std::string::npos) {
                // The slot's own client id follows the sender's in base.
                const size_t base = header.find("</base>");
                // Both parts have an iClientId member, and searching the whole header would find
                // the sender's first. Without a closing base tag the whole header is searched.
                const std::string rest = base == std::string::npos ? header : header.substr(base);
                out.push_back(Testing::xmlMember(rest, "iClientId") + "#" + Testing::xmlMember(rest, "sKey"));
            }
        }
        return out;
    }
    bool stored(const wchar_t* name, int client, bool* value = nullptr)
    {
        TFComSessionSlot<FComSessionSlotKey> slot;
        // False means either no such slot or a slot of another type. The value is filled in
        // whenever a slot is found, so it is meaningful only when the result is true.
        if (!s.session->findSlotData(FComSessionSlotKey(name, client), slot)) {
            return false;
        }
        if (value != nullptr) {
            *value = slot.BoolValue();
        }
        return slot.Type() == TFComSessionSlot<FComSessionSlotKey>::TypeBool;
    }

    ScriptedSession s;
    std::unique_ptr<FComSessionStateInterfaceEx> permission;
    std::unique_ptr<FComSessionStateInterfaceEx> listener;
    std::unique_ptr<ExRecorder> permissionLog;
    std::unique_ptr<ExRecorder> listenerLog;
};

TEST_F(SessionStateMap, TheSessionOwnsTheMapEveryStateMapCallReachesTheSame)
{
    EXPECT_EQ(permission->Map()->Owner(), s.session.get());
    EXPECT_EQ(permission->Map().get(), listener->Map().get());
    EXPECT_FALSE(permission->Map()->DefaultFlag());
    // The session's own interface holds id 1; the handle StateMap returns
    // and each interface made from it draw new ones.
    EXPECT_EQ(permission->Id(), 3);
    EXPECT_EQ(listener->Id(), 5);
    EXPECT_EQ(s.session->StateMap().Id(), 6);
}

TEST_F(SessionStateMap, AChangePublishesABooleanSlotUnderTheSecondNumberOnly)
{
    set(makeStateKey(L"name", 3, 5), 2, true);
    // The key's second number, 5, is also the client id the slot is stored under, and it appears
    // again inside the slot name.
    EXPECT_EQ(s.session->recordsWithPrefix("Call:setSlotData"),
              std::vector<std::string>{"Call:setSlotData 5#map:3:5:2:name type 2 priority 6 nojob"});
    bool value = false;
    EXPECT_TRUE(stored(L"map:3:5:2:name", 5, &value));
    EXPECT_TRUE(value);
    EXPECT_EQ(sent("SessionUpdateSlot"), std::vector<std::string>{"5#map:3:5:2:name"});
    // Not back to the writer; the other interface hears it.
    EXPECT_TRUE(permissionLog->log.empty());
    EXPECT_EQ(listenerLog->log, std::vector<std::string>{"Changed name,3,5 2=1"});

    // The stored value again: nothing announced, nothing published.
    s.session->clearRecords();
    set(makeStateKey(L"name", 3, 5), 2, true);
    EXPECT_TRUE(s.session->recordsWithPrefix("Call:setSlotData").empty());
    EXPECT_EQ(listenerLog->log.size(), 1u);

    // Negative numbers, a name with ":" and false.
    set(makeStateKey(L"GUID:{a}#x:y", -1, 0), 4, false);
    // Second number 0 puts the slot under client 0. The false is published like any other value,
    // since the state had not been set before.
    EXPECT_EQ(s.session->recordsWithPrefix("Call:setSlotData"),
              std::vector<std::string>{"Call:setSlotData 0#map:-1:0:4:GUID:{a}#x:y type 2 priority 6 nojob"});
    EXPECT_TRUE(stored(L"map:-1:0:4:GUID:{a}#x:y", 0, &value));
    EXPECT_FALSE(value);
}

TEST_F(SessionStateMap, AChangeOutsideTheSessionStaysLocalAndTheNextOneIsPublished)
{
    // Outside the online state the change still reaches the map and the listener, but no slot is
    // stored and nothing is sent.
    s.session->updateState(S::StateJoining);
    set(makeStateKey(L"name", 3, 5), 1, true);
    EXPECT_TRUE(permission->Map()->get(permission->Id(), makeStateKey(L"name", 3, 5), 1));
    EXPECT_EQ(listenerLog->log, std::vector<std::string>{"Changed name,3,5 1=1"});
    EXPECT_FALSE(stored(L"map:3:5:1:name", 5));
    EXPECT_TRUE(sent("SessionUpdateSlot").empty());

    // Back online the map does not send it later; the next change goes out.
    s.session->updateState(S::StateOnline);
    EXPECT_TRUE(sent("SessionUpdateSlot").empty());
    set(makeStateKey(L"name", 3, 5), 1, false);
    // The map holds true from the unsent change, so false counts as a change. Setting true again
    // would have been silent and the others would still not know of it.
    EXPECT_EQ(sent("SessionUpdateSlot"), std::vector<std::string>{"5#map:3:5:1:name"});
}

TEST_F(SessionStateMap, AReceivedKeyIsCreatedThenChangedAndNotPublishedBack)
{
    TFComSessionSlot<FComSessionSlotKey> slot(FComSessionSlotKey(L"map:3:5:2:a:b", 5));
    slot = true;
    // Enters as an update from outside would, through the session. Both interfaces hear it, since
    // the source is the session's own interface with id 1.
    EXPECT_TRUE(s.session->updateSlotData(slot));
    EXPECT_EQ(permissionLog->log, (std::vector<std::string>{"Created a:b,3,5", "Changed a:b,3,5 2=1"}));
    EXPECT_EQ(listenerLog->log, permissionLog->log);
    // The session's interface does not publish what it received itself. If it did, every update
    // would be sent out again by its receivers.
    EXPECT_TRUE(s.session->recordsWithPrefix("Call:setSlotData").empty());
    // A slot with a map name is handled by the map and does not also raise the general slot event.
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:SessionSlotUpdate").empty());
    EXPECT_TRUE(sent("SessionUpdateSlot").empty());

    // The same value again: nothing new.
    EXPECT_TRUE(s.session->updateSlotData(slot));
    EXPECT_EQ(permissionLog->log.size(), 2u);

    // An update of another type removes the key, Removed for the others.
    TFComSessionSlot<FComSessionSlotKey> empty(FComSessionSlotKey(L"map:3:5:2:a:b", 5));
    EXPECT_TRUE(s.session->updateSlotData(empty));
    EXPECT_EQ(permissionLog->log.back(), "Removed a:b,3,5");
    EXPECT_EQ(listenerLog->log.back(), "Removed a:b,3,5");
    EXPECT_FALSE(permission->hasValue(makeStateKey(L"a:b", 3, 5), 2));
    // A receiver does not clear slots for it.
    EXPECT_TRUE(sent("SessionClearSlot").empty());

    // A malformed name changes no entry.
    TFComSessionSlot<FComSessionSlotKey> bad(FComSessionSlotKey(L"map:3:x:2:a", 5));
    bad = true;
    // The second number is not a number, so the name gives no key and the update is refused.
    EXPECT_FALSE(s.session->updateSlotData(bad));
    // Also shows that the hasValue call above left no entry behind, which a get would have done.
    EXPECT_EQ(permission->Map()->EntryCount(), 0);
}

TEST_F(SessionStateMap, RemovingAKeyClearsOnlyThatKeysSlots)
{
    // The key gets states 1, 2 and 12, one of them false. The neighbours that follow each differ
    // in one part, so a match by prefix or by ending alone would clear too much.
    const FComSessionStateKey key = makeStateKey(L"name", 3, 5);
    set(key, 1, true);
    set(key, 2, false);
    set(key, 12, true);
    set(makeStateKey(L"names", 3, 5), 1, true);   // same prefix, longer name
    set(makeStateKey(L"nam", 3, 5), 1, true);     // same prefix, shorter name
    set(makeStateKey(L"x:name", 3, 5), 1, true);  // ends in the name
    set(makeStateKey(L"name", 3, 6), 1, true);    // another client
    set(makeStateKey(L"name", 4, 5), 1, true);    // another first number
    // A slot of client 5 under the prefix that no key of this map published.
    TFComSessionSlot<FComSessionSlotKey> foreign(FComSessionSlotKey(L"map:3:5:1.5:name", 5));
    // Stored past the map, under a name whose state part 1.5 is not a whole number. It begins and
    // ends like the key's own slots but must survive.
    foreign = true;
    s.session->setLocalSlotData(foreign);
    s.packager->clearSent();
    listenerLog->log.clear();

    permission->Map()->removeEntry(permission->Id(), key);
    EXPECT_EQ(listenerLog->log, std::vector<std::string>{"Removed name,3,5"});
    EXPECT_TRUE(permissionLog->log.empty());
    // One clear record for each published state, the false one included. The key is removed as a
    // whole, but its slots are cleared one by one.
    EXPECT_EQ(sent("SessionClearSlot"),
              (std::vector<std::string>{"5#map:3:5:1:name", "5#map:3:5:2:name", "5#map:3:5:12:name"}));
    EXPECT_FALSE(stored(L"map:3:5:1:name", 5));
    EXPECT_FALSE(stored(L"map:3:5:2:name", 5));
    EXPECT_FALSE(stored(L"map:3:5:12:name", 5));
    for (const auto& [name, client] : std::vector<std::pair<const wchar_t*, int>>{{L"map:3:5:1:names", 5},
                                                                                 {L"map:3:5:1:nam", 5},
                                                                                 {L"map:3:5:1:x:name", 5},
                                                                                 {L"map:3:6:1:name", 6},
                                                                                 {L"map:4:5:1:name", 5},
                                                                                 {L"map:3:5:1.5:name", 5}}) {
        EXPECT_TRUE(stored(name, client)) << slotText(FComSessionSlotKey(name, client));
    }
    // Removing it again finds nothing to clear.
    s.packager->clearSent();
    // The key is missing now, so the map announces nothing and the session is not asked to clear
    // slots again.
    permission->Map()->removeEntry(permission->Id(), key);
    EXPECT_TRUE(sent("SessionClearSlot").empty());
}

TEST(SessionStateMapLifetime, TheMapOutlivesItsSessionWithoutReachingIt)
{
    // Declared outside the inner block so that this interface, and with it the map, lives on after
    // the session.
    std::unique_ptr<FComSessionStateInterfaceEx> kept;
    {
        ScriptedSession s = Testing::makeScriptedSession(Testing::shortTiming(600000));
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(S::StateOnline);
        kept = std::make_unique<FComSessionStateInterfaceEx>(s.session->StateMap());
        // Published while the session lives, so the later calls act on a key that once had a slot
        // there.
        kept->Map()->set(kept->Id(), makeStateKey(L"k", 1, 2), 1, true);
        EXPECT_EQ(kept->Map()->Owner(), s.session.get());
    }
    // The session is gone: the map has no owner, changes stay local.
    EXPECT_EQ(kept->Map()->Owner(), nullptr);
    // A real change, true to false, and then a removal: the two calls that would publish and clear
    // slots if there were an owner. Both must finish using the map alone.
    kept->Map()->set(kept->Id(), makeStateKey(L"k", 1, 2), 1, false);
    kept->Map()->removeEntry(kept->Id(), makeStateKey(L"k", 1, 2));
    EXPECT_EQ(kept->Map()->EntryCount(), 0);
}

}  // namespace
}  // namespace FSpace
