/*
 * Pins down how the FSpace containers grow, order, own, copy and search their elements, one rule
 * per GoogleTest case. The contents, listOf and entries templates convert between containers and
 * standard vectors, so a test can compare a whole sequence at once. Destruction is observed
 * through Noted, whose log is static and shared, so each test that reads it clears it first.
 * Removal by index and string-key matching run as parameterized tables, and every row builds its
 * own containers.
 */
#include "FTypeContainer.h"
#include "FTypeString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FSpace;

namespace {

// Reads by position through the const interface, so the result shows the stored order and the list
// stays untouched. The elements must convert to std::string.
template <typename L>
std::vector<std::string> contents(const L& list)
{
    std::vector<std::string> out;
    for (long i = 0; i < list.getCount(); ++i) {
        out.push_back(list[i]);
    }
    return out;
}

using Strings = std::vector<std::string>;

// L cannot be deduced, so the caller names it, as in listOf<FQList<std::string>>({"A", "B"}).
// Items go in one add at a time, so capacity follows the growth checked below: three items leave a
// capacity of 3.
template <typename L>
L listOf(const Strings& items)
{
    L list;
    for (const auto& s : items) {
        list.add(s);
    }
    return list;
}

// Records destructor runs in order, to check ownership and destruction order.
struct Noted {
    // One log for all Noted objects, temporaries included. Clear it just before the step to be
    // observed, or earlier destructor runs end up in the comparison.
    static inline std::vector<int> destroyed;
    explicit Noted(int i = 0) : id(i) {}
    ~Noted() { destroyed.push_back(id); }
    // Equality looks at the id alone, so two separate objects can count as duplicates; the FSet
    // test with owned elements depends on this.
    bool operator==(const Noted& o) const { return id == o.id; }
    int id;
};

TEST(FListTest, CapacityGrowsAsPowersOfTwoMinusOne)
{
    // expected[n] is the capacity while n elements are held, the smallest 2^k - 1 that fits them.
    // The fourth element moves it from 3 to 7 and the eighth from 7 to 15.
    const long expected[] = {0, 1, 3, 3, 7, 7, 7, 7, 15, 15};
    FList<int> list;
    for (long n = 0; n < 10; ++n) {
        // Checked before the add, so the first pass sees the untouched list with no capacity.
        EXPECT_EQ(list.getCount(), n);
        EXPECT_EQ(list.getCapacity(), expected[n]) << "after " << n << " adds";
        list.add(static_cast<int>(n));
    }
}

TEST(FListTest, EmptyListRemovesNothing)
{
    FList<int> list;
    EXPECT_FALSE(list.removeAll());
    EXPECT_FALSE(list.il_removeAll());
    EXPECT_FALSE(list.il_removeAt(0));
    // The refused removals must not have allocated anything.
    EXPECT_EQ(list.getCapacity(), 0);
    list.add(1);
    EXPECT_EQ(list.getCapacity(), 1);
    // Returns true because there was an element to remove. It also gives the array back, unlike
    // il_removeAt, which leaves the capacity alone.
    EXPECT_TRUE(list.removeAll());
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.getCapacity(), 0);
}

TEST(FListTest, RemoveAtOutsideTheRangeChangesNothing)
{
    // With three elements, -1 and 3 are the nearest invalid indexes on either side. The list is
    // rebuilt for each index, so a wrong removal cannot affect the next check.
    for (long index : {-1L, 3L, 4L, -100L}) {
        auto list = listOf<FList<std::string>>({"A", "B", "C"});
        EXPECT_FALSE(list.il_removeAt(index)) << index;
        EXPECT_EQ(contents(list), (Strings{"A", "B", "C"}));
    }
}

struct RemoveCase {
    long index;
    Strings ordered;    // FList::il_removeAt keeps the order
    Strings unordered;  // FQList::removeAt moves the last one in
};

class RemoveAtTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveAtTest, OrderedAndQuickRemoval)
{
    const RemoveCase& c = GetParam();
    auto list = listOf<FList<std::string>>({"A", "B", "C"});
    EXPECT_TRUE(list.il_removeAt(c.index));
    EXPECT_EQ(contents(list), c.ordered);
    EXPECT_EQ(list.getCapacity(), 3) << "removal never shrinks";

    // Needs a list of its own, since the first one has already lost an element.
    auto quick = listOf<FQList<std::string>>({"A", "B", "C"});
    EXPECT_TRUE(quick.removeAt(c.index));
    EXPECT_EQ(contents(quick), c.unordered);
}

// Index 0 is the row that tells the two removals apart: shifting gives B, C, while moving the last
// one in gives C, B. At index 1 the last element lands where shifting would put it, and at index 2
// nothing has to move.
INSTANTIATE_TEST_SUITE_P(Indexes, RemoveAtTest,
                         ::testing::Values(RemoveCase{0, {"B", "C"}, {"C", "B"}},
                                           RemoveCase{1, {"A", "C"}, {"A", "C"}},
                                           RemoveCase{2, {"A", "B"}, {"A", "B"}}));

TEST(FListTest, AddingAListToItselfDoublesItOnce)
{
    auto list = listOf<FList<std::string>>({"A", "B"});
    // The number of elements to copy has to be fixed before the first append; a loop that followed
    // the growing count would never reach its end.
    list.add(list);
    EXPECT_EQ(contents(list), (Strings{"A", "B", "A", "B"}));
    // Growing from 2 to 4 crosses a reallocation of the pointer array mid-copy.
    auto three = listOf<FList<std::string>>({"A", "B", "C"});
    // Three elements fill a capacity of 3 exactly, so the array must grow before even one copy
    // fits, while the source is that same list.
    three.add(three);
    EXPECT_EQ(contents(three), (Strings{"A", "B", "C", "A", "B", "C"}));
}

TEST(FListTest, ElementsKeepTheirAddressesWhileTheListGrows)
{
    FList<std::string> list;
    std::string* first = list.add("first");
    for (int i = 0; i < 100; ++i) {
        list.add(std::to_string(i));
    }
    // Growth leaves the elements themselves in place, so callers may hold the pointer returned by
    // add across later adds.
    EXPECT_EQ(first, &list[0]);
    EXPECT_EQ(*first, "first");
    // Appending an element of the list itself copies it before anything moves.
    list.add(list[0]);
    EXPECT_EQ(list[list.getCount() - 1], "first");
}

TEST(FListTest, CopyAndAssignmentAreDeepAndOrdered)
{
    auto source = listOf<FList<std::string>>({"x", "y", "z"});
    FList<std::string> copy(source);
    copy[0] = "changed";
    EXPECT_EQ(contents(source), (Strings{"x", "y", "z"}));

    // Starts with elements of its own, so the assignment has to drop old1 and old2 rather than
    // append after them.
    auto target = listOf<FList<std::string>>({"old1", "old2"});
    target = source;
    EXPECT_EQ(contents(target), (Strings{"x", "y", "z"}));
    EXPECT_EQ(target.getCapacity(), 3) << "assignment starts from an empty array";

    FList<std::string>& self = target;
    // Source and destination are one list here; emptying the destination first would lose the
    // elements before they are copied.
    target = self;
    EXPECT_EQ(contents(target), (Strings{"x", "y", "z"}));
}

TEST(FListTest, DestroysElementsFromLastToFirst)
{
    Noted::destroyed.clear();
    {
        FList<Noted> list;
        for (int i = 1; i <= 3; ++i) {
            list.add(Noted(i));
        }
        Noted::destroyed.clear();  // the temporaries passed to add
    }
    EXPECT_EQ(Noted::destroyed, (std::vector<int>{3, 2, 1}));

    FList<Noted> list;
    list.add(Noted(7));
    list.add(Noted(8));
    // Drops the entries for the temporaries 7 and 8, leaving only what removeAll destroys.
    Noted::destroyed.clear();
    list.removeAll();
    EXPECT_EQ(Noted::destroyed, (std::vector<int>{8, 7}));
}

TEST(FListTest, PointerElementsAreNotDeleted)
{
    Noted::destroyed.clear();
    // Declared outside the inner block so that it outlives the list. Its own destructor runs after
    // the final check, so an entry in the log could only come from the list deleting it.
    Noted target(5);
    {
        FList<Noted*> list;
        list.add(&target);
        EXPECT_EQ(list[0], &target);
        EXPECT_TRUE(list.il_removeAt(0));
        // Added again so that the list's destructor is covered as well as il_removeAt.
        list.add(&target);
    }
    EXPECT_TRUE(Noted::destroyed.empty());
}

TEST(FListTest, IteratesInOrder)
{
    const auto list = listOf<FList<std::string>>({"a", "b", "c"});
    std::string joined;
    for (const std::string& s : list) {
        joined += s;
    }
    EXPECT_EQ(joined, "abc");
}

TEST(FSetTest, KeepsElementsUnique)
{
    FSet<int> set;
    int* first = set.il_add(4);
    set.il_add(5);
    // Adding an equal value returns the element already stored, at its old address.
    EXPECT_EQ(set.il_add(4), first);
    EXPECT_EQ(set.getCount(), 2);
    // Adding a set's own element neither duplicates nor destroys it.
    EXPECT_EQ(set.il_add(set[1]), &set[1]);
    EXPECT_EQ(set.getCount(), 2);
}

TEST(FSetTest, OwnedElementTakesTheSlotOfAnEqualOne)
{
    Noted::destroyed.clear();
    FSet<Noted> set;
    // The pointer form hands the object over to the set, which destroys it when it is replaced.
    set.il_add(new Noted(1));
    set.il_add(new Noted(2));
    set.il_add(new Noted(3));
    auto* replacement = new Noted(2);
    EXPECT_EQ(set.il_add(replacement), replacement);
    EXPECT_EQ(set.getCount(), 3);
    // Old and new objects both log id 2, so only the address shows that the new one now sits in
    // slot 1.
    EXPECT_EQ(&set[1], replacement) << "same position";
    EXPECT_EQ(Noted::destroyed, (std::vector<int>{2}));
    // Handing back the pointer it already owns keeps it alive.
    EXPECT_EQ(set.il_add(replacement), replacement);
    // Still one entry: replacing an element with itself must not delete it, or the slot would
    // point to a dead object.
    EXPECT_EQ(Noted::destroyed.size(), 1u);
}

template <typename K, typename V>
std::vector<std::pair<K, V>> entries(const FMap<K, V>& map)
{
    std::vector<std::pair<K, V>> out;
    for (long i = 0; i < map.getCount(); ++i) {
        // The subscript is a position, not a key, even when the keys are integers.
        out.emplace_back(map[i].key, map[i].value);
    }
    return out;
}

TEST(FMapTest, AddReplacesTheValueInPlace)
{
    FMap<int, std::string> map;
    auto* one = map.add(1, "x");
    map.add(2, "y");
    // The same pointer comes back, so key 1 keeps its entry and only the value changes from "x" to
    // "z".
    EXPECT_EQ(map.add(1, "z"), one);
    EXPECT_EQ(entries(map), (std::vector<std::pair<int, std::string>>{{1, "z"}, {2, "y"}}));
}

TEST(FMapTest, LookupsFindTheFirstEqualKey)
{
    FMap<int, std::string> map;
    map.add(10, "ten");
    map.add(20, "twenty");
    // Starts at a value neither outcome produces, which shows that contains writes the index on a
    // hit and, as -1, on a miss.
    long index = 99;
    EXPECT_TRUE(map.contains(20, index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(map.contains(30, index));
    EXPECT_EQ(index, -1);
    // The second argument is the fallback: 10 is stored and gives "ten", while 30 is not and gives
    // "none".
    EXPECT_EQ(map.Item(10, "none"), "ten");
    EXPECT_EQ(map.item(30, "none"), "none");
    EXPECT_EQ(contents(map.getValues()), (Strings{"ten", "twenty"}));
}

TEST(FMapTest, RemovalByPositionKeepsTheOrder)
{
    FMap<int, int> map;
    for (int i = 0; i < 4; ++i) {
        // Squares make each value belong to one key, so a removal that shifted keys and values
        // differently would show: after position 1 goes, 2 must still pair with 4 and 3 with 9.
        map.add(i, i * i);
    }
    EXPECT_TRUE(map.il_removeAt(1));
    EXPECT_EQ(entries(map), (std::vector<std::pair<int, int>>{{0, 0}, {2, 4}, {3, 9}}));
    long index = 0;
    EXPECT_FALSE(map.contains(1, index));
    EXPECT_TRUE(map.removeAll());
    EXPECT_EQ(map.getCount(), 0);
}

TEST(FMapTest, CopiesSearchTheirOwnKeys)
{
    // Declared outside the block so that it outlives the map it is assigned from.
    FMap<std::string, int> copy;
    {
        FMap<std::string, int> original;
        original.add("a", 1);
        original.add("b", 2);
        copy = original;
        FMap<std::string, int> constructed(original);
        constructed.add("a", 5);
        // The add to constructed replaced only its own value for "a".
        EXPECT_EQ(original.Item("a", 0), 1);
        copy.add("c", 3);
        long unused = 0;
        EXPECT_FALSE(original.contains("c", unused));
    }
    // The original is gone: every search below reads only the copy's keys.
    long index = 0;
    EXPECT_TRUE(copy.contains("b", index));
    EXPECT_EQ(index, 1);
    copy.add("b", 20);
    EXPECT_EQ(entries(copy), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 20}, {"c", 3}}));

    FMap<std::string, int>& self = copy;
    copy = self;
    EXPECT_EQ(copy.getCount(), 3);
}

TEST(FMapTest, RefKeysCompareTheObjectHeld)
{
    FRef<std::string> a(new std::string("same"));
    FRef<std::string> aCopy(a);
    FRef<std::string> b(new std::string("same"));
    FMap<FRef<std::string>, int> map;
    // Keys match when they hold the same object, whatever its text. aCopy shares a's string and
    // replaces 1 with 2, while b holds an equal but separate string and gets its own entry.
    map.add(a, 1);
    map.add(aCopy, 2);
    map.add(b, 3);
    ASSERT_EQ(map.getCount(), 2);
    EXPECT_EQ(map[0].value, 2);
    EXPECT_EQ(map.Item(b, 0), 3);
    // The three shares are a, aCopy and the key in the map; replacing the value added none.
    EXPECT_EQ(a.getRefCount(), 3) << "the map holds one share of a";
}

TEST(FMapTest, CStringKeysCompareAddresses)
{
    // Two named arrays are sure to have different addresses, whereas identical string literals may
    // be merged into one.
    static const wchar_t first[] = L"key";
    static const wchar_t second[] = L"key";
    FMap<const wchar_t*, const wchar_t*> map;
    map.add(first, L"1");
    map.add(second, L"2");
    EXPECT_EQ(map.getCount(), 2);
    long index = 0;
    EXPECT_TRUE(map.contains(second, index));
    EXPECT_EQ(index, 1);
}

struct StringKeyCase {
    const wchar_t* stored;  // null: a string never given text
    const wchar_t* probe;
    bool found;
};

class StringKeyTest : public ::testing::TestWithParam<StringKeyCase> {};

TEST_P(StringKeyTest, EqualLengthAndUnitsCaseCounts)
{
    const StringKeyCase& c = GetParam();
    FMap<FGStr<wchar_t>, int> map;
    // Takes position 0, so a hit on the tested key must report 1.
    map.add(FGStr<wchar_t>(L"other"), 1);
    map.add(c.stored ? FGStr<wchar_t>(c.stored) : FGStr<wchar_t>(), 2);

    long index = 99;
    EXPECT_EQ(map.contains(c.probe ? FGStr<wchar_t>(c.probe) : FGStr<wchar_t>(), index), c.found);
    EXPECT_EQ(index, c.found ? 1 : -1);
    // The C-string search needs no string object and gives the same answer.
    index = 99;
    // The probe goes in as a raw pointer, null included, and null has to match an empty stored
    // key.
    EXPECT_EQ(map.containsEqual<const wchar_t*>(c.probe, index), c.found);
    EXPECT_EQ(index, c.found ? 1 : -1);
}

// "Nam" against "Name" is tried both ways, since a comparison stopping at the shorter text would
// accept one of them. Null and empty text count as the same key in every pairing.
INSTANTIATE_TEST_SUITE_P(Keys, StringKeyTest,
                         ::testing::Values(StringKeyCase{L"Name", L"Name", true},
                                           StringKeyCase{L"Name", L"name", false},
                                           StringKeyCase{L"Name", L"Nam", false},
                                           StringKeyCase{L"Nam", L"Name", false},
                                           StringKeyCase{nullptr, L"", true},
                                           StringKeyCase{L"", nullptr, true},
                                           StringKeyCase{nullptr, nullptr, true},
                                           StringKeyCase{L"", L"x", false}));

TEST(FMapTest, StringKeysReplaceInPlace)
{
    FMap<FGStr<char>, FGStr<char>> map;
    map.add("Host", "a");
    map.add("Port", "1");
    map.add(FGStr<char>("Host"), "b");  // a separate buffer with the same text
    ASSERT_EQ(map.getCount(), 2);
    EXPECT_TRUE(map[0].value == "b");
    EXPECT_TRUE(map.Item("Port", "none") == "1");
    EXPECT_TRUE(map.Item("port", "none") == "none");
}

TEST(FMapTest, EnumKeys)
{
    enum class Kind { A, B };
    FMap<Kind, int> map;
    // B goes in first and stays first although A has the lower enumerator value: entries keep the
    // order of insertion, not of keys.
    map.add(Kind::B, 1);
    map.add(Kind::A, 2);
    map.add(Kind::B, 3);
    EXPECT_EQ(entries(map), (std::vector<std::pair<Kind, int>>{{Kind::B, 3}, {Kind::A, 2}}));
}

TEST(FArrayTest, AddGrowsByExactlyOne)
{
    FArray<std::string> array;
    EXPECT_EQ(array.getCount(), 0);
    std::string* a = array.add("a");
    // Read before the next add, because growing relocates the block and the pointer may then be
    // stale, unlike one from FList.
    EXPECT_EQ(*a, "a");
    array.add("b");
    array.add(array[0]);  // an element of the block being relocated
    ASSERT_EQ(array.getCount(), 3);
    EXPECT_EQ(array[0], "a");
    EXPECT_EQ(array[1], "b");
    EXPECT_EQ(array[2], "a");
}

TEST(FArrayTest, GetBufferResizesToExactlyTheSize)
{
    FArray<int> array;
    for (int i = 1; i <= 5; ++i) {
        array.add(i);
    }
    // A size of 0 or below is a plain query: it returns the current block and removes nothing.
    int* block = array.getBuffer(0);
    EXPECT_EQ(block, &array[0]);
    EXPECT_EQ(array.getCount(), 5);
    EXPECT_EQ(array.getBuffer(-1), block);
    EXPECT_EQ(array.getBuffer(5), block) << "same size, same block";

    int* shrunk = array.getBuffer(3);
    ASSERT_EQ(array.getCount(), 3);
    EXPECT_EQ((std::vector<int>(shrunk, shrunk + 3)), (std::vector<int>{1, 2, 3}));

    int* grown = array.getBuffer(6);
    ASSERT_EQ(array.getCount(), 6);
    // The entries beyond 3 are zero, not the former 4 and 5, so values cut off by shrinking do not
    // return.
    EXPECT_EQ((std::vector<int>(grown, grown + 6)), (std::vector<int>{1, 2, 3, 0, 0, 0}));
}

TEST(FArrayTest, EmptyArrayGetBufferZeroIsNull)
{
    FArray<int> array;
    EXPECT_EQ(array.getBuffer(0), nullptr);
    EXPECT_EQ(array.getCount(), 0);
}

TEST(FArrayTest, CopiesAreDeep)
{
    FArray<FRef<int>> refs;
    // Resizing an empty array is enough to create usable entries, without any add.
    refs.getBuffer(2);
    EXPECT_TRUE(refs[0].isNull()) << "new entries are empty references";
    refs[0] = new int(7);
    {
        FArray<FRef<int>> copy(refs);
        EXPECT_EQ(refs[0].getRefCount(), 2) << "copying shares every reference";
        FArray<FRef<int>> assigned;
        assigned = copy;
        EXPECT_EQ(refs[0].getRefCount(), 3);
    }
    // Both copies have ended and released their shares, taking the count from 3 back to 1.
    EXPECT_EQ(refs[0].getRefCount(), 1);

    FArray<int> empty;
    FArray<int> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.getCount(), 0);
    EXPECT_EQ(emptyCopy.getBuffer(0), nullptr);
}

TEST(FArrayTest, RawBufferPolicy)
{
    FArray<char, FAllocationBuf<char>> bytes;
    char* block = bytes.getBuffer(4);
    // The length is passed explicitly, since the zero bytes being compared would otherwise end the
    // string at once.
    EXPECT_EQ(std::string(block, 4), std::string(4, '\0'));
    block[0] = 'k';
    bytes.add('!');
    ASSERT_EQ(bytes.getCount(), 5);
    // Read through the array, not through block, which the add may have left stale.
    EXPECT_EQ(bytes[0], 'k');
    EXPECT_EQ(bytes[4], '!');
}

TEST(FMemoryTest, Relocate)
{
    using Mem = FMemory<std::string>;
    // The arguments are the old block, its count and the new count; a null block with count 0
    // makes a fresh one.
    std::string* block = Mem::relocate(nullptr, 0, 2);
    ASSERT_NE(block, nullptr);
    block[0] = "a";
    block[1] = "b";
    EXPECT_EQ(Mem::relocate(block, 2, 2), block);

    // From here on only the returned pointer may be used, as the old block has been given up.
    // Entries up to the smaller count carry over and added ones are default values.
    std::string* bigger = Mem::relocate(block, 2, 3);
    EXPECT_EQ(bigger[0], "a");
    EXPECT_EQ(bigger[1], "b");
    EXPECT_EQ(bigger[2], "");

    std::string* smaller = Mem::relocate(bigger, 3, 1);
    EXPECT_EQ(smaller[0], "a");
    // A new count of 0 frees the block (ASan reports it otherwise) and gives null.
    EXPECT_EQ(Mem::relocate(smaller, 1, 0), nullptr);
    EXPECT_EQ(Mem::relocate(nullptr, 0, 0), nullptr);
}

}  // namespace
