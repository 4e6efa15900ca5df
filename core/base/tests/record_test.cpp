/*
 * Checks records whose members are declared by macros, and the values and arrays that hold them. A
 * layout table gives each class its member names and types, and the generic access by index
 * reaches the same objects as the named fields. The tests follow records through typed copies,
 * generic assignment, cloning and array insertion, and look at which names, classes and contents
 * arrive. Changes made to one side afterwards show whether the two are independent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FTypeValue.h"
#include "value_records.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;

// Adds one to the caller's counter when destroyed, so a test can tell that a shared object was
// freed exactly once. The counter must outlive the object.
class CountedObject : public FObject {
public:
    explicit CountedObject(int& destroyed) : m_destroyed(destroyed) {}
    ~CountedObject() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

// Pairs a counted reference with a text. The text member's declared name is note, which differs
// from its field name sNote.
struct Holder : F_RECORD(Holder) {
    F_MEMBER(FReference<FObject>, object);
    F_MEMBER(FGStr<char>, sNote, "note");
    F_RECORD_END;
};

// Has three int members, as SessionConnectedBase does, so a refused assignment between the two
// cannot be put down to a different member count or type.
struct OtherThree : F_RECORD(OtherThree) {
    F_MEMBER(int, a);
    F_MEMBER(int, b);
    F_MEMBER(int, c);
    F_RECORD_END;
};

// Collects the names through the generic index access, in declaration order, so it works for typed
// records and for generic copies alike.
std::vector<std::string> memberNames(const TFStructuralBase<char>& record)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        names.emplace_back(record.Member(i).Name().c_str());
    }
    return names;
}

TEST(RecordDeclaration, DefaultRecordNamesItsMembersInOrder)
{
    const Structs::SessionConnectedBase record;
    EXPECT_STREQ(record.Name().c_str(), "SessionConnectedBase");
    EXPECT_EQ(record.MemberCount(), 3u);
    EXPECT_EQ(record.RecordSize(), sizeof(Structs::SessionConnectedBase));
    EXPECT_EQ(memberNames(record), (std::vector<std::string>{"iSession", "iSessionKey", "iClientId"}));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(record.Member(i).Type(), FTypeInt);
        EXPECT_EQ(record.Member(i).Size(), 4u);
        EXPECT_EQ(record.Member(i).As<int>(), 0);
    }
    // The generic walk reaches the members themselves.
    EXPECT_EQ(&record.Member(1), &record.iSessionKey);
}

// The type is checked twice, in the class's layout table and on the live member, because the two
// must agree. Array members carry the element type combined with the array flag.
TEST(RecordDeclaration, MemberTableHoldsWireNamesTypesAndInitialValues)
{
    const Structs::Session session;
    const FRecordLayout& layout = session.Layout();
    EXPECT_STREQ(layout.className, "Session");
    ASSERT_EQ(layout.memberCount, 5u);
    const struct {
        const char* name;
        FTypeId type;
    } expected[] = {{"iSessionId", FTypeUInt},
                    {"sTopic", FTypeWString},
                    {"connected", FTypeStructure},
                    {"clients", FTypeStructure | FTypeArray},
                    {"ranks", FTypeInt | FTypeArray}};
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(layout.members[i].name, expected[i].name);
        EXPECT_EQ(layout.members[i].type, expected[i].type);
        EXPECT_EQ(session.Member(i).Type(), expected[i].type);
    }
    EXPECT_EQ(session.iSessionId.Value(), 42u);
    EXPECT_STREQ(session.sTopic->c_str(), L"Weekly");
    // For an array, Size is the size of one element, not of the whole content. It is therefore set
    // even though no items have been added.
    EXPECT_EQ(session.clients.Size(), sizeof(Structs::Client));
    EXPECT_EQ(session.ranks.Size(), 4u);
    EXPECT_EQ(session.connected.Size(), sizeof(Structs::SessionConnectedBase));
}

// A record used as a member answers to the member's name, here connected, while the same class
// standing alone answers to its class name.
TEST(RecordDeclaration, NestedRecordTakesMemberNameTopLevelKeepsClassName)
{
    Structs::Session session;
    EXPECT_STREQ(session.connected->Name().c_str(), "connected");
    EXPECT_STREQ(session.connected.Name().c_str(), "connected");
    const Structs::SessionConnectedBase alone;
    EXPECT_STREQ(alone.Name().c_str(), "SessionConnectedBase");
    // Copies keep the names of their source.
    const Structs::Session copy(session);
    EXPECT_STREQ(copy.connected->Name().c_str(), "connected");
}

// The values are chosen to show truncation or a wrong sign: 4000000000 does not fit a signed
// 32-bit int, and 18000000000000000000 does not fit a signed 64-bit one.
TEST(RecordDeclaration, InitialValuesOfEveryKind)
{
    const Structs::Twelve twelve;
    EXPECT_EQ(twelve.MemberCount(), 12u);
    EXPECT_TRUE(twelve.bFlag.Value());
    EXPECT_EQ(twelve.iByte.Value(), 200);
    EXPECT_EQ(twelve.iSmall.Value(), -5);
    EXPECT_EQ(twelve.iCount.Value(), 4000000000u);
    EXPECT_EQ(twelve.iHuge.Value(), 18000000000000000000ULL);
    EXPECT_EQ(twelve.dRatio.Value(), 2.5);
    EXPECT_STREQ(twelve.sAscii->c_str(), "ascii");
    EXPECT_STREQ(twelve.gId->toCString().c_str(), "{a438add2-063c-4d3f-9daa-afb7f0595cd3}");
    EXPECT_EQ(twelve.tWhen->Year(), 2024);
    const Structs::Empty empty;
    EXPECT_EQ(empty.MemberCount(), 0u);
    EXPECT_STREQ(empty.Name().c_str(), "Empty");
}

TEST(RecordCopy, CopyConstructorGivesEqualIndependentMembers)
{
    Structs::Session source;
    source.iSessionId = 7;
    source.sTopic = L"Budget";
    source.connected->iClientId = 3;
    Structs::Client client;
    client.sName = L"Ann";
    source.clients.ArrayAdd(client);

    Structs::Session copy(source);
    EXPECT_EQ(memberNames(copy), memberNames(source));
    EXPECT_EQ(copy.iSessionId.Value(), 7u);
    EXPECT_STREQ(copy.sTopic->c_str(), L"Budget");
    EXPECT_EQ(copy.connected->iClientId.Value(), 3);
    ASSERT_EQ(copy.clients.ArrayItemCount(), 1u);
    EXPECT_STREQ(copy.clients[0].sName->c_str(), L"Ann");

    // Changes a text, a nested record and an array item in the copy. Each is stored differently,
    // so each could be shared with the source by mistake.
    copy.sTopic = L"Changed";
    copy.connected->iClientId = 9;
    copy.clients[0].sName = L"Bob";
    EXPECT_STREQ(source.sTopic->c_str(), L"Budget");
    EXPECT_EQ(source.connected->iClientId.Value(), 3);
    EXPECT_STREQ(source.clients[0].sName->c_str(), L"Ann");
}

TEST(RecordCopy, AssignmentCopiesEveryMember)
{
    Structs::Session source;
    source.iSessionId = 11;
    source.ranks.ArrayAdd(5);
    Structs::Session target;
    // The target starts with two items and the source has one. A result of just 5 shows that
    // assignment replaces the array and does not append to it.
    target.ranks.ArrayAdd(1);
    target.ranks.ArrayAdd(2);
    target = source;
    EXPECT_EQ(target.iSessionId.Value(), 11u);
    ASSERT_EQ(target.ranks.ArrayItemCount(), 1u);
    EXPECT_EQ(target.ranks[0], 5);

    // The generic assignment through the base does the same.
    Structs::Session generic;
    // The cast selects the assignment of the base class, which knows the members only through the
    // generic access.
    static_cast<TFValueStructureBase<FTypeId, char>&>(generic) = source;
    EXPECT_EQ(generic.iSessionId.Value(), 11u);
    EXPECT_EQ(generic.ranks.ArrayItemCount(), 1u);
}

TEST(RecordCopy, GenericAssignmentRefusesAnotherClass)
{
    Structs::SessionConnectedBase connected;
    connected.iSession = 4;
    OtherThree other;
    other.a = 1;
    // Without the cast this assignment would not go through the generic base, where the class
    // check happens at run time.
    auto& target = static_cast<TFValueStructureBase<FTypeId, char>&>(other);
    EXPECT_THROW(target = connected, FInvalidOperationException);
    // The refusal has to come before anything is written, so both the member value and the
    // record's name are still the old ones.
    EXPECT_EQ(other.a.Value(), 1);
    EXPECT_STREQ(other.Name().c_str(), "OtherThree");
}

// The target starts empty and has no type of its own, so it must take over the record's class from
// the source. As and Holds with the class then work on it.
TEST(RecordValues, TypedRecordAssignedToEmptyValueKeepsClass)
{
    int destroyed = 0;
    {
        FValue<Holder, FTypeStructure> source;
        source->object = FReference<FObject>(new CountedObject(destroyed));
        source->sNote = "copied";

        Value target;
        target = source;
        EXPECT_EQ(target.Type(), FTypeStructure);
        EXPECT_EQ(target.Size(), sizeof(Holder));
        ASSERT_TRUE(target.Holds<Holder>());
        EXPECT_STREQ(target.As<Holder>().sNote->c_str(), "copied");
        EXPECT_NE(&target.As<Holder>(), &source.Value());
        // The record is copied but the object behind the reference is shared: one count for the
        // source's member and one for the target's. When both go out of scope the object is
        // destroyed once.
        EXPECT_EQ(source->object->get()->getRefCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);
}

// Cloning a typed value gives a fresh record of the same class, not a copy of the content. The 5
// is not carried over, and neither is the value's own name, connected.
TEST(RecordValues, FValueCloneIsADefaultRecordOfTheClass)
{
    FValue<Structs::SessionConnectedBase, FTypeStructure> value("connected");
    value->iSession = 5;
    std::unique_ptr<Value> blank(value.clone());
    ASSERT_TRUE(blank->Holds<Structs::SessionConnectedBase>());
    EXPECT_EQ(blank->As<Structs::SessionConnectedBase>().iSession.Value(), 0);
    EXPECT_STREQ(blank->Record()->Name().c_str(), "SessionConnectedBase");
    EXPECT_TRUE(blank->Name().isEmpty());
}

// StructCopy copies the members but not the C++ class. The result has the same names, types and
// values, yet cannot be used as a Twelve.
TEST(RecordValues, StructCopyIsAGenericBlockOfMemberCopies)
{
    Structs::Twelve source;
    source.iPort = 443;
    // The copy is handed to Release by a custom deleter, because a plain unique_ptr would call
    // delete on it.
    std::unique_ptr<TFValueStructureBase<FTypeId, char>, void (*)(TFValueStructureBase<FTypeId, char>*)> copy(
        source.StructCopy(), [](TFValueStructureBase<FTypeId, char>* record) { TFStructuralBase<char>::Release(record); });
    EXPECT_EQ(copy->MemberCount(), 12u);
    // A size of 0 marks the generic copy; a declared record reports the sizeof of its class.
    EXPECT_EQ(copy->RecordSize(), 0u);
    EXPECT_STREQ(copy->Name().c_str(), "Twelve");
    EXPECT_EQ(memberNames(*copy), memberNames(source));
    for (uint32_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(source.Member(i).Name().c_str());
        EXPECT_EQ(copy->Member(i).Type(), source.Member(i).Type());
        EXPECT_STREQ(copy->Member(i).toCString().c_str(), source.Member(i).toCString().c_str());
        EXPECT_NE(&copy->Member(i), &source.Member(i));
    }
    // Member 3 is iPort, set to 443 above, so the copy took the current value and not the declared
    // initial one.
    EXPECT_EQ(copy->Member(3).As<unsigned short>(), 443);

    // A plain clone of a record value holds such a copy; copies of it work too.
    const FValue<Structs::Twelve, FTypeStructure> value;
    // The qualified call skips the override in the typed value, which would return a default
    // record, and runs the base clone, which copies the members generically.
    std::unique_ptr<Value> cloned(static_cast<const Value&>(value).Value::clone());
    ASSERT_NE(cloned->Record(), nullptr);
    EXPECT_EQ(cloned->Record()->RecordSize(), 0u);
    // Copying a generic record has no class to rely on, so the twelve members must be rebuilt from
    // the copy itself.
    const Value again(*cloned);
    EXPECT_EQ(again.Record()->MemberCount(), 12u);
    EXPECT_STREQ(again.toWString().c_str(), value.toWString().c_str());
}

// Valid indexes run from 0 to count - 1, so an empty array refuses even 0, and three items allow 2
// but not 3.
TEST(Arrays, CountAndBounds)
{
    FValueArray<int, FTypeInt> numbers("numbers");
    EXPECT_EQ(numbers.ArrayItemCount(), 0u);
    EXPECT_THROW(numbers.ArrayItem(0), FOutOfBoundsException);
    numbers.ArrayAdd(1);
    numbers.ArrayAdd(2);
    numbers.ArrayAdd(3);
    EXPECT_EQ(numbers.ArrayItemCount(), 3u);
    EXPECT_EQ(FValueArrayBase::ArrayItemCount(&numbers), 3u);
    EXPECT_EQ(numbers.ArrayItem(2)->As<int>(), 3);
    EXPECT_THROW(numbers.ArrayItem(3), FOutOfBoundsException);
    // The largest 32-bit index would slip past a check that treated it as signed, where it reads
    // as -1, or that added 1 to it first.
    EXPECT_THROW(numbers.ArrayItem(0xFFFFFFFFu), FOutOfBoundsException);
    EXPECT_THROW(numbers[3], FOutOfBoundsException);
    numbers.ArrayClear();
    EXPECT_EQ(numbers.ArrayItemCount(), 0u);
    // Clearing also drops the payload, so a cleared array holds no leftover storage.
    EXPECT_FALSE(numbers.hasPayload());
}

TEST(Arrays, ManyItemsKeepTheirOrder)
{
    FValueArray<int, FTypeInt> numbers("numbers");
    for (int i = 0; i < 10000; ++i) {
        numbers.ArrayAdd(i);
    }
    ASSERT_EQ(numbers.ArrayItemCount(), 10000u);
    // Steps of 997 sample eleven positions, from 0 to 9970. Each item must equal its index, which
    // fails if growing the array loses or reorders items.
    for (unsigned int i = 0; i < 10000; i += 997) {
        EXPECT_EQ(numbers[i], static_cast<int>(i));
    }
}

// An added item has two names: the value wrapping it is called after the array, and the record
// inside keeps its class name. The array stores a copy, so later changes to the caller's record do
// not reach it.
TEST(Arrays, RecordItemsAreNamedAfterTheArrayAndCarryTheClassName)
{
    Structs::Session session;
    Structs::Client client;
    client.iClientId = 4;
    client.sName = L"Ann";
    FValue<Structs::Client, FTypeStructure>* item = session.clients.ArrayAdd(client);
    EXPECT_STREQ(item->Name().c_str(), "clients");
    EXPECT_STREQ(item->Value().Name().c_str(), "Client");
    EXPECT_EQ(item->Value().iClientId.Value(), 4);
    EXPECT_NE(&item->Value(), &client);
    client.sName = L"changed";
    EXPECT_STREQ(session.clients[0].sName->c_str(), L"Ann");
}

// Declared names are one text shared by every record of the class: renaming
// one record or member must never rename another, before or after copies.
TEST(RecordDeclaration, RenamingOneRecordLeavesTheOthersAlone)
{
    Structs::SessionConnectedBase first;
    Structs::SessionConnectedBase second;
    first.setName("Renamed");
    first.iSessionKey.setName("key");
    // The second record was built before the renaming and the temporary below after it. Both must
    // still show the declared names.
    EXPECT_STREQ(second.Name().c_str(), "SessionConnectedBase");
    EXPECT_EQ(memberNames(second), (std::vector<std::string>{"iSession", "iSessionKey", "iClientId"}));
    EXPECT_EQ(memberNames(Structs::SessionConnectedBase()), memberNames(second));

    // Copies and assignments take the renamed texts as their own.
    Structs::SessionConnectedBase copy(first);
    EXPECT_STREQ(copy.Name().c_str(), "Renamed");
    EXPECT_EQ(memberNames(copy), (std::vector<std::string>{"iSession", "key", "iClientId"}));
    copy.iSessionKey.setName("other");
    EXPECT_STREQ(first.iSessionKey.Name().c_str(), "key");
    // Typed assignment takes the record's name and the members' values only.
    second = first;
    EXPECT_STREQ(second.Name().c_str(), "Renamed");
    EXPECT_EQ(memberNames(second), (std::vector<std::string>{"iSession", "iSessionKey", "iClientId"}));
    first.setName("again");
    EXPECT_STREQ(second.Name().c_str(), "Renamed");
    second = Structs::SessionConnectedBase();
    EXPECT_STREQ(second.Name().c_str(), "SessionConnectedBase");

    // An array item named after its array keeps its text when the array is renamed.
    Structs::Session session;
    FValue<Structs::Client, FTypeStructure>* item = session.clients.ArrayAdd(Structs::Client());
    session.clients.setName("renamed");
    EXPECT_STREQ(item->Name().c_str(), "clients");
    // A clone of a member value comes without a name, even though the member itself has one.
    const std::unique_ptr<Value> cloned(item->Value().sName.clone());
    EXPECT_STREQ(cloned->Name().c_str(), "");
}

// Passing a value by reference stores a copy and leaves the caller's object alone. Passing a
// pointer hands the object over, so the array keeps that same address and frees it; the caller
// must not delete it.
TEST(Arrays, AddingValuesCopiesOrAdopts)
{
    FValueArrayBase names(FTypeString);
    Value named{FGStr<char>("x")};
    named.setName("own");
    Value* copy = names.ArrayAdd(named);
    EXPECT_NE(copy, &named);
    EXPECT_STREQ(copy->Name().c_str(), "own");
    Value* adopted = names.ArrayAdd(new Value(FGStr<char>("y")));
    EXPECT_EQ(names.ArrayItem(1), adopted);
    EXPECT_EQ(FValueArrayBase::ArrayAdd(&names, named)->As<FGStr<char>>(), "x");
    EXPECT_EQ(names.ArrayItemCount(), 3u);
    // An array that no longer has an array type refuses items (and frees them).
    Value& asValue = names;
    // Assigning through the base reference replaces the type as well, turning the array object
    // into a plain int value.
    asValue = Value(1);
    EXPECT_THROW(names.ArrayAdd(new Value(2)), FInvalidOperationException);
}

// An array is constructed from its element type, and clone returns a single blank element and not
// another array.
TEST(Arrays, ConstructorSizeAndCloneByElementType)
{
    const FValueArrayBase ints(FTypeInt);
    EXPECT_EQ(ints.Type(), static_cast<FTypeId>(0x80000080u));
    EXPECT_EQ(ints.Size(), 4u);
    std::unique_ptr<Value> item(ints.clone());
    EXPECT_EQ(item->Type(), FTypeInt);
    EXPECT_EQ(item->As<int>(), 0);

    // The structure type alone does not say which class the items have. The element size is
    // therefore 0 and the clone is an empty value of type none.
    const FValueArrayBase records(FTypeStructure);
    EXPECT_EQ(records.Size(), 0u);
    std::unique_ptr<Value> none(records.clone());
    EXPECT_EQ(none->Type(), FTypeNone);

    // Here the template argument supplies the class, so the clone can be a default Client record
    // without a value name.
    const FValueArray<Structs::Client, FTypeStructure> clients("clients");
    std::unique_ptr<Value> prototype(clients.clone());
    ASSERT_TRUE(prototype->Holds<Structs::Client>());
    EXPECT_STREQ(prototype->Record()->Name().c_str(), "Client");
    EXPECT_TRUE(prototype->Name().isEmpty());
}

TEST(Arrays, CopiesAreDeepAndTypedAccessChecksItems)
{
    FValueArray<Structs::Client, FTypeStructure> clients("clients");
    Structs::Client ann;
    ann.sName = L"Ann";
    clients.ArrayAdd(ann);
    FValueArray<Structs::Client, FTypeStructure> copy(clients);
    // Writing to the copied array's item must leave the original alone, so copying an array copies
    // its records too.
    copy[0].sName = L"Bob";
    EXPECT_STREQ(clients[0].sName->c_str(), L"Ann");

    // A plain item that holds something else is refused by the typed view.
    clients.ArrayAdd(Value(3));
    // The untyped add accepts an int into an array of records. The mismatch shows only on typed
    // access, which throws and does not reinterpret the item.
    EXPECT_THROW(clients[1], FInvalidOperationException);
}

// Both release calls are made on a record still in use, and its text, arrays and first member must
// read the same afterwards. Code that calls them can go on using the record.
TEST(Release, ReleaseContentChangesNothing)
{
    Structs::Session session;
    session.sTopic = L"Kept";
    session.clients.ArrayAdd(Structs::Client());
    session.ranks.ArrayAdd(3);
    const std::wstring before = session.Member(0).toWString().c_str();
    ReleaseContentOfStructure(session);
    ReleaseContentOfValue(session.connected);
    EXPECT_STREQ(session.sTopic->c_str(), L"Kept");
    EXPECT_EQ(session.clients.ArrayItemCount(), 1u);
    EXPECT_EQ(session.ranks[0], 3);
    EXPECT_EQ(session.Member(0).toWString().c_str(), before);
}

}  // namespace
