/*
 * Checks values that carry their type at run time: a Value holds a payload, its type code, its
 * size and a name, and classes such as FValue and FValueArray put a typed view on top. The tests
 * follow payloads through creation, copying, cloning, assignment and typed setting, often until
 * after the source is gone. They watch the type and size reported, whether a copy has storage of
 * its own or shares the caller's memory, and how often a counted object is destroyed. The final
 * tests repeat this for small payloads, records and arrays whose source is freed before the copies
 * are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include "FTypeValue.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;
using ValuePtr = std::unique_ptr<Value>;

// An object carried by FTypeObject values that counts its destructions.
class CountedObject : public FObject {
public:
    explicit CountedObject(int& destroyed) : m_destroyed(destroyed) {}
    ~CountedObject() override { ++m_destroyed; }

private:
    // Refers to the test's own counter, which must therefore be declared before any value that can
    // release the object.
    int& m_destroyed;
};

struct CreateTypeCase {
    FTypeId type;
    uint32_t size;
    bool hasPayload;
};

class CreateTypeTable : public ::testing::TestWithParam<CreateTypeCase> {};

TEST_P(CreateTypeTable, DefaultPayloadTypeAndSize)
{
    const CreateTypeCase& c = GetParam();
    ValuePtr value(Value::createType(c.type));
    ASSERT_NE(value, nullptr);
    // A type without a default still gives an object and not null, but an empty one that reports
    // FTypeNone instead of the type asked for.
    EXPECT_EQ(value->Type(), c.hasPayload ? c.type : FTypeNone);
    EXPECT_EQ(value->Size(), c.size);
    EXPECT_EQ(value->hasPayload(), c.hasPayload);
    EXPECT_TRUE(value->Name().isEmpty());
}

// Sizes are those of the payload itself: the strings report 8 for the pointer they hold, whatever
// their text. The 4 for a wide character and the 8 for pointers hold on 64-bit platforms with a
// 32-bit wchar_t. Array flags and codes outside the list end up as empty values.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, CreateTypeTable,
    ::testing::Values(CreateTypeCase{FTypeBool, 1, true}, CreateTypeCase{FTypeUChar, 1, true},
                      CreateTypeCase{FTypeSChar, 1, true}, CreateTypeCase{FTypeUShort, 2, true},
                      CreateTypeCase{FTypeShort, 2, true}, CreateTypeCase{FTypeUInt, 4, true},
                      CreateTypeCase{FTypeInt, 4, true}, CreateTypeCase{FTypeUInt64, 8, true},
                      CreateTypeCase{FTypeInt64, 8, true}, CreateTypeCase{FTypeFloat, 4, true},
                      CreateTypeCase{FTypeDouble, 8, true}, CreateTypeCase{FTypeChar, 1, true},
                      CreateTypeCase{FTypeWChar, 4, true}, CreateTypeCase{FTypeCString, 8, true},
                      CreateTypeCase{FTypeWCString, 8, true}, CreateTypeCase{FTypeString, 8, true},
                      CreateTypeCase{FTypeWString, 8, true}, CreateTypeCase{FTypeBinary, 24, true},
                      CreateTypeCase{FTypeTime, 10, true}, CreateTypeCase{FTypeGUID, 16, true},
                      CreateTypeCase{FTypeObject, 16, true}, CreateTypeCase{FTypePointer, 8, true},
                      // No default: an empty value.
                      CreateTypeCase{FTypeStructure, 0, false}, CreateTypeCase{FTypeBitfield, 0, false},
                      CreateTypeCase{FTypeBlock, 0, false}, CreateTypeCase{FTypeNone, 0, false},
                      CreateTypeCase{FTypeInt | FTypeArray, 0, false}, CreateTypeCase{FTypeArray, 0, false},
                      CreateTypeCase{static_cast<FTypeId>(0x400), 0, false},
                      CreateTypeCase{static_cast<FTypeId>(0x40000000), 0, false}));

TEST(CreateType, DefaultContents)
{
    ValuePtr number(Value::createType(FTypeInt));
    EXPECT_EQ(number->As<int>(), 0);
    ValuePtr real(Value::createType(FTypeDouble));
    EXPECT_EQ(real->As<double>(), 0.0);
    ValuePtr text(Value::createType(FTypeWString));
    // str() shows the raw buffer, and a default string has not allocated one.
    EXPECT_EQ(text->As<FGStr<wchar_t>>().str(), nullptr);
    ValuePtr guid(Value::createType(FTypeGUID));
    EXPECT_TRUE(guid->As<FGUID>().isCleared());
    ValuePtr object(Value::createType(FTypeObject));
    EXPECT_TRUE(object->As<FReference<FObject>>().isNull());
    ValuePtr bytes(Value::createType(FTypeBinary));
    EXPECT_EQ(bytes->As<TFBinary<unsigned char>>().Data(), nullptr);
    EXPECT_EQ(bytes->As<TFBinary<unsigned char>>().Size(), 0);
    EXPECT_FALSE(bytes->As<TFBinary<unsigned char>>().OwnsData());
}

TEST(CreateType, CStringPointsToOneStaticEmptyText)
{
    ValuePtr a(Value::createType(FTypeCString));
    ValuePtr b(Value::createType(FTypeCString));
    const char* text = a->As<const char*>();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    // Both values point to the same text, so no holder may free it or write to it.
    EXPECT_EQ(text, b->As<const char*>());
    ValuePtr wide(Value::createType(FTypeWCString));
    EXPECT_STREQ(wide->As<const wchar_t*>(), L"");
}

TEST(CreateType, TimeIsNowWhileClonedTimeValueIsCleared)
{
    const FTime before(true);
    ValuePtr now(Value::createType(FTypeTime));
    const FTime after(true);
    const FTime& held = now->As<FTime>();
    // Compared as packed numbers, which sort in the same order as the times.
    EXPECT_GE(static_cast<unsigned long long>(held), static_cast<unsigned long long>(before));
    EXPECT_LE(static_cast<unsigned long long>(held), static_cast<unsigned long long>(after));
    EXPECT_FALSE(held.isCleared());

    // Cloning a typed value makes a fresh default and drops the stamped date. For a time that
    // default is cleared, whereas createType() above takes the current time.
    FValue<FTime, FTypeTime> stamped;
    stamped = FTime(2024, 2, 3, 4, 5, 6, 7);
    ValuePtr cloned(stamped.clone());
    EXPECT_TRUE(cloned->As<FTime>().isCleared());
}

TEST(Clone, ByClass)
{
    FValue<int, FTypeInt> client("iClientId", 7);
    ASSERT_EQ(client.Value(), 7);

    // The typed class gives a fresh default of its class.
    ValuePtr fresh(client.clone());
    EXPECT_NE((dynamic_cast<FValue<int, FTypeInt>*>(fresh.get())), nullptr);
    EXPECT_EQ(fresh->As<int>(), 0);
    EXPECT_TRUE(fresh->Name().isEmpty());

    // The plain class copies content and name.
    const Value& plain = client;
    // The qualified name runs the base version although the object is a typed one. It copies
    // payload and name, and its result is a plain Value without the typed class.
    ValuePtr copy(plain.Value::clone());
    const Value* raw = copy.get();
    EXPECT_EQ(typeid(*raw), typeid(Value));
    EXPECT_EQ(copy->As<int>(), 7);
    EXPECT_STREQ(copy->Name().c_str(), "iClientId");
    EXPECT_EQ(copy->Size(), 4u);
}

TEST(Clone, PlainCloneOfArrayKeepsTypeButNoItems)
{
    FValueArray<int, FTypeInt> numbers("numbers");
    numbers.ArrayAdd(1);
    numbers.ArrayAdd(2);
    const Value copy(numbers);  // a plain value holding the items
    ASSERT_EQ(FValueArrayBase::ArrayItemCount(copy), 2u);
    ValuePtr cloned(copy.clone());
    // The clone still calls itself an array of int while it holds nothing, so code that is about
    // to use items has to ask hasPayload() and not rely on Type().
    EXPECT_EQ(cloned->Type(), FTypeInt | FTypeArray);
    EXPECT_FALSE(cloned->hasPayload());
    EXPECT_EQ(FValueArrayBase::ArrayItemCount(*cloned), 0u);
}

// A bare payload holder, the only way to reach TFType::clone; its fields
// are read through member pointers, which work on any TFType object.
class BareHolder : public TFType<FTypeId> {
public:
    using TFType::TFType;
    // Naming the member through BareHolder gets past the access check, while the resulting pointer
    // belongs to the base class and so fits holders that are not BareHolder objects.
    static FTypeId typeOf(const TFType& holder) { return holder.*(&BareHolder::m_type); }
    static uint32_t sizeOf(const TFType& holder) { return holder.*(&BareHolder::m_size); }
};

TEST(Clone, BareHolderCopiesObjectReferenceWithSizeZero)
{
    int destroyed = 0;
    auto* object = new CountedObject(destroyed);
    {
        BareHolder holder{FReference<FObject>(object)};
        EXPECT_EQ(object->getRefCount(), 1);
        EXPECT_EQ(BareHolder::sizeOf(holder), 16u);
        std::unique_ptr<TFType<FTypeId>> copy(holder.clone());
        EXPECT_EQ(BareHolder::typeOf(*copy), FTypeObject);
        EXPECT_EQ(BareHolder::sizeOf(*copy), 0u);
        // The copy shares the object and counts a reference of its own. Leaving the block drops
        // both, which must destroy the object once.
        EXPECT_EQ(object->getRefCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Assignment, TakesTypeAndSizeKeepsName)
{
    FValue<int, FTypeInt> target("iValue", 5);
    const Value text{FGStr<char>("abc")};
    // The cast selects the base assignment, which may change the type held. The variable is still
    // an FValue of int to the compiler, so only the check inside Value() can notice the mismatch.
    static_cast<Value&>(target) = text;
    EXPECT_EQ(target.Type(), FTypeString);
    EXPECT_EQ(target.Size(), 8u);
    EXPECT_STREQ(target.Name().c_str(), "iValue");
    EXPECT_STREQ(target.As<FGStr<char>>().c_str(), "abc");
    // The typed view now refuses: the member no longer holds an int.
    EXPECT_THROW(target.Value(), FInvalidOperationException);
}

TEST(Assignment, FromEmptyValueLeavesNoPayload)
{
    Value target{7};
    target = Value();
    EXPECT_EQ(target.Type(), FTypeNone);
    EXPECT_FALSE(target.hasPayload());
}

TEST(Assignment, SelfAssignmentChangesNothing)
{
    FValue<FGStr<wchar_t>, FTypeWString> text("sName", L"abc");
    const wchar_t* buffer = text.Value().str();
    // The base reference selects the plain assignment. The buffer address is compared later
    // because a text that was freed and copied again would still read the same.
    Value& same = text;
    same = static_cast<const Value&>(text);
    EXPECT_EQ(text.Type(), FTypeWString);
    EXPECT_EQ(text.Size(), 8u);
    EXPECT_STREQ(text.Name().c_str(), "sName");
    EXPECT_EQ(text.Value().str(), buffer);
    EXPECT_STREQ(text.Value().c_str(), L"abc");
}

TEST(Assignment, ValueCopiedFromInsideItsOwnPayload)
{
    FValueArray<int, FTypeInt> numbers("numbers");
    numbers.ArrayAdd(41);
    // The item lives in the array that is about to be overwritten, so its content has to be taken
    // before the old payload goes. The holder then turns from an array into a plain int of 41.
    Value& asValue = numbers;
    asValue = *numbers.ArrayItem(0);  // the source dies with the old payload
    EXPECT_EQ(numbers.Type(), FTypeInt);
    EXPECT_EQ(numbers.As<int>(), 41);
}

struct ConstructorCase {
    const char* label;
    std::function<Value()> make;
    FTypeId type;
    uint32_t size;
};

TEST(Constructors, TypeAndSizeOfEachTypedConstructor)
{
    // Static, so that the lambdas below can use them without a capture.
    static const char narrow[] = "n";
    static const wchar_t wide[] = L"w";
    const ConstructorCase cases[] = {
        {"bool", [] { return Value(true); }, FTypeBool, 1},
        {"int", [] { return Value(-3); }, FTypeInt, 4},
        {"unsigned int", [] { return Value(3u); }, FTypeUInt, 4},
        {"unsigned short", [] { return Value(static_cast<unsigned short>(3)); }, FTypeUShort, 2},
        {"unsigned long long", [] { return Value(3ull); }, FTypeUInt64, 8},
        {"C string", [] { return Value(narrow); }, FTypeCString, 8},
        {"wide C string", [] { return Value(wide); }, FTypeWCString, 8},
        {"string", [] { return Value(FGStr<char>("s")); }, FTypeString, 8},
        {"wide string", [] { return Value(FGStr<wchar_t>(L"s")); }, FTypeWString, 8},
        {"GUID", [] { return Value(FGUID()); }, FTypeGUID, 16},
        {"object", [] { return Value(FReference<FObject>()); }, FTypeObject, 16},
    };
    for (const ConstructorCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Value value = c.make();
        EXPECT_EQ(value.Type(), c.type);
        EXPECT_EQ(value.Size(), c.size);
        EXPECT_TRUE(value.hasPayload());
        EXPECT_TRUE(value.Name().isEmpty());
    }
    // The constructor keeps the caller's pointer and does not copy the text.
    EXPECT_EQ(Value(narrow).As<const char*>(), narrow);
}

// Each typed setter: refused on a value of another type, adopted by an empty one.
template <class T>
void checkTypedSetter(const T& argument, FTypeId type)
{
    Value number{7};
    // The refusal comes before any change: type, size and content are checked to be what they
    // were.
    EXPECT_THROW(number = argument, FInvalidOperationException);
    EXPECT_EQ(number.Type(), FTypeInt);
    EXPECT_EQ(number.Size(), 4u);
    EXPECT_EQ(number.As<int>(), 7);

    Value empty;
    // Typed assignment returns the stored payload and not the value, as the address check below
    // confirms.
    T& stored = (empty = argument);
    EXPECT_EQ(empty.Type(), type);
    EXPECT_EQ(empty.Size(), 0u);  // the size stays as it was
    EXPECT_EQ(&stored, &empty.As<T>());

    // A second set of the same type replaces the content in place.
    T& again = (empty = argument);
    // The same address means that the existing cell is reused, so a reference taken earlier now
    // shows the new content.
    EXPECT_EQ(&again, &stored);
}

TEST(TypedSetters, RefuseOtherTypesAndTypeAnEmptyValue)
{
    checkTypedSetter(FGStr<wchar_t>(L"text"), FTypeWString);
    checkTypedSetter(FGStr<char>("text"), FTypeString);
    checkTypedSetter(FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), FTypeGUID);
    checkTypedSetter(FTime(2024, 2, 3, 4, 5, 6, 0), FTypeTime);
}

TEST(TypedSetters, EmptyTextLeavesNoBuffer)
{
    Value text{FGStr<wchar_t>(L"abc")};
    // Only the buffer goes: the value is still a wide string, or As() below would throw.
    text = FGStr<wchar_t>();
    EXPECT_EQ(text.As<FGStr<wchar_t>>().str(), nullptr);
}

TEST(Sharing, CStringTextIsSharedNotOwned)
{
    // The test stays the owner of the text. If a value freed it, the reads after the inner block
    // would touch freed memory and the unique_ptr would free it a second time.
    std::unique_ptr<char[]> text(new char[4]);
    std::memcpy(text.get(), "abc", 4);
    Value source(text.get());
    {
        Value copy(source);
        EXPECT_EQ(copy.As<const char*>(), text.get());
        EXPECT_NE(copy.Payload(), source.Payload());  // own cell, shared text
    }
    EXPECT_EQ(source.As<const char*>(), text.get());
    EXPECT_STREQ(text.get(), "abc");
}

TEST(Sharing, UnownedBinaryIsSharedOwnedBinaryIsCopied)
{
    unsigned char bytes[3] = {1, 2, 3};
    ValuePtr view(Value::createType(FTypeBinary));
    // The last argument is ownership. With false the bytes stay with the caller, here an array on
    // the stack that no holder may free, and copies of the value go on pointing to it.
    view->As<TFBinary<unsigned char>>().setData(bytes, 3, false);
    {
        Value copy(*view);
        const auto& shared = copy.As<TFBinary<unsigned char>>();
        EXPECT_EQ(shared.Data(), bytes);
        EXPECT_EQ(shared.Size(), 3);
        EXPECT_FALSE(shared.OwnsData());
    }
    EXPECT_EQ(bytes[2], 3);

    ValuePtr owned(Value::createType(FTypeBinary));
    // assign() gives the binary a block of its own, and a copy of an owning binary gets another
    // block. Ownership thus decides between sharing and copying.
    owned->As<TFBinary<unsigned char>>().assign(bytes, 3);
    Value copy(*owned);
    const auto& own = copy.As<TFBinary<unsigned char>>();
    EXPECT_NE(own.Data(), owned->As<TFBinary<unsigned char>>().Data());
    EXPECT_TRUE(own.OwnsData());
    ASSERT_EQ(own.Size(), 3);
    EXPECT_EQ(std::memcmp(own.Data(), bytes, 3), 0);
}

TEST(Sharing, StringsAreDeepCopies)
{
    Value source{FGStr<wchar_t>(L"abc")};
    Value copy(source);
    copy = FGStr<wchar_t>(L"xyz");
    EXPECT_STREQ(source.As<FGStr<wchar_t>>().c_str(), L"abc");
    EXPECT_NE(source.As<FGStr<wchar_t>>().str(), copy.As<FGStr<wchar_t>>().str());
}

TEST(ObjectValues, CopiesCountReferencesAndReleaseOnce)
{
    int destroyed = 0;
    auto* object = new CountedObject(destroyed);
    {
        // The reference inside the value is the object's only owner. The raw pointer is good for
        // looking only while some value still holds the object.
        Value first{FReference<FObject>(object)};
        EXPECT_EQ(object->getRefCount(), 1);
        {
            Value second(first);
            EXPECT_EQ(object->getRefCount(), 2);
            EXPECT_EQ(second.As<FReference<FObject>>().get(), object);
            Value third;
            third = second;
            EXPECT_EQ(object->getRefCount(), 3);
        }
        // second and third end with the inner block, which takes the count from 3 back to 1.
        EXPECT_EQ(object->getRefCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

struct BitfieldCase {
    const char* label;
    std::vector<unsigned char> bits;
    int32_t bitCount;
    std::vector<unsigned char> copied;  // the copy's buffer, terminator included
};

TEST(Bitfield, CopyRule)
{
    // The copy takes bitCount / 8 + 1 bytes and adds a zero: 12 bits give 12 / 8 + 1 = 2 bytes, 3
    // bits give 1. When the first byte is zero or the count is negative, a single zero byte is
    // expected, yet BitCount() still reports the source's count.
    const BitfieldCase cases[] = {
        {"12 bits", {0x05, 0xF0}, 12, {0x05, 0xF0, 0x00}},
        {"first byte zero", {0x00, 0xF0}, 12, {0x00}},
        {"negative count", {0x05}, -1, {0x00}},
        {"3 bits", {0x07}, 3, {0x07, 0x00}},
        {"16 bits read one byte past", {0x01, 0x02}, 16, {0x01, 0x02, 0x00, 0x00}},
    };
    for (const BitfieldCase& c : cases) {
        SCOPED_TRACE(c.label);
        const FBITFIELD source(c.bits.data(), c.bitCount);
        const FBITFIELD copy(source);
        EXPECT_EQ(copy.BitCount(), c.bitCount);
        EXPECT_EQ(std::vector<unsigned char>(copy.Bits(), copy.Bits() + c.copied.size()), c.copied);
    }
}

TEST(Bitfield, ValueCopiesCarryTheBits)
{
    const unsigned char bits[] = {0x05, 0xF0};
    FValue<FBITFIELD, FTypeBitfield> field;
    field = FBITFIELD(bits, 12);
    const Value copy(field);
    ASSERT_EQ(copy.Type(), FTypeBitfield);
    EXPECT_EQ(copy.As<FBITFIELD>().BitCount(), 12);
    EXPECT_EQ(copy.As<FBITFIELD>().Bits()[1], 0xF0);
}

TEST(TypedAccess, WrongTypeThrowsAndHoldsTellsTheType)
{
    const Value number{7};
    EXPECT_TRUE(number.Holds<int>());
    // The type has to match exactly: an int is not handed out as unsigned, although both take 4
    // bytes.
    EXPECT_FALSE(number.Holds<unsigned int>());
    EXPECT_THROW(number.As<unsigned int>(), FInvalidOperationException);
    const Value empty;
    // An empty value fits no type, so access throws instead of giving a default.
    EXPECT_THROW(empty.As<int>(), FInvalidOperationException);
}

TEST(FValueClass, SetterAndConversions)
{
    FValue<unsigned short, FTypeUShort> port("iPort", 80);
    EXPECT_EQ(port.Type(), FTypeUShort);
    EXPECT_EQ(port.Size(), 2u);
    unsigned short& stored = (port = 8080);
    EXPECT_EQ(&stored, &port.Value());
    const unsigned short read = port;
    EXPECT_EQ(read, 8080);

    FValue<FGUID, FTypeGUID> id;
    // The arrow leads to the payload's members, the dot to those of the value around it.
    EXPECT_TRUE(id->isCleared());
    EXPECT_EQ(id.Size(), 16u);
}

}  // namespace

// Small payloads live inside their holder: every copy, clone and assignment
// must carry its own, so that the source can go first (the sanitizer sees
// any read through a freed holder).
struct Smalls : F_RECORD(Smalls) {
    // The last macro argument is the starting value. The record test leaves bFlag, dRatio, iBig
    // and sName alone, so it also shows that starting values reach the copies.
    F_MEMBER(int, iNumber, 5);
    F_MEMBER(bool, bFlag, true);
    F_MEMBER(double, dRatio, 0.5);
    // 2^40 does not fit into 32 bits, so a payload cut short in copying would show.
    F_MEMBER(unsigned long long, iBig, 1ull << 40);
    F_MEMBER(FTime, tWhen);
    F_MEMBER(FGUID, gId);
    F_MEMBER(FGStr<wchar_t>, sName, L"x");
    F_RECORD_END;
};

// Takes a copy, an assignment, a clone and a plain value from one source, then changes the source
// and frees it. first and second must differ, or the write would prove nothing.
template <class T>
void expectOwnPayload(const T& first, const T& second)
{
    using V = FValue<T, FTypeIdOf<T>::value>;
    auto source = std::make_unique<V>("v");
    *source = first;
    V copied(*source);
    V assigned("w");
    assigned = *source;
    // The base version is named because the typed clone() would return a fresh default instead of
    // the content.
    ValuePtr cloned(static_cast<const Value&>(*source).Value::clone());
    Value plain(static_cast<const Value&>(*source));
    // Writing one never shows in another.
    source->Value() = second;
    EXPECT_EQ(copied.Value(), first);
    source.reset();
    EXPECT_EQ(copied.Value(), first);
    EXPECT_EQ(assigned.Value(), first);
    EXPECT_EQ(cloned->As<T>(), first);
    EXPECT_EQ(plain.As<T>(), first);
    // Back and forth between holders, then each on its own.
    copied = assigned;
    // A write to the holder that copied was just assigned from; copied has to keep first.
    assigned = second;
    EXPECT_EQ(copied.Value(), first);
    EXPECT_EQ(assigned.Value(), second);
}

TEST(InlinePayloads, CopiesCloneAndAssignmentsKeepTheirOwn)
{
    expectOwnPayload<int>(7, -3);
    expectOwnPayload<bool>(true, false);
    expectOwnPayload<double>(2.25, -1.5);
    expectOwnPayload<unsigned long long>(1ull << 50, 9);
    expectOwnPayload<FTime>(FTime(2024, 2, 3, 4, 5, 6, 0), FTime(1999, 1, 1, 0, 0, 0, 0));
    expectOwnPayload<FGUID>(FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), FGUID());

    // Typed setters on an empty value take the type and a payload of their own.
    auto empty = std::make_unique<Value>();
    *empty = FGUID(9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // The setter filled an empty value, whose size stays 0. The copy has to carry the payload all
    // the same.
    const Value kept(*empty);
    empty.reset();
    EXPECT_EQ(kept.As<FGUID>(), FGUID(9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

TEST(InlinePayloads, RecordsAndArraysOutliveTheirSources)
{
    auto source = std::make_unique<Smalls>();
    source->iNumber = 11;
    source->tWhen = FTime(2021, 3, 4, 5, 6, 7, 0);
    source->gId = FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    const Smalls copy(*source);
    Smalls assigned;
    assigned = *source;
    FValueArray<Smalls, FTypeStructure> items("items");
    // ArrayAdd() stores a copy of the record: the item is read below, after the source has been
    // destroyed.
    items.ArrayAdd(*source);
    FValueArray<int, FTypeInt> numbers("numbers");
    numbers.ArrayAdd(42);
    const FValueArray<int, FTypeInt> numbersCopy(numbers);
    source.reset();
    const Smalls* const read[] = {&copy, &assigned, &items[0]};
    for (const Smalls* r : read) {
        EXPECT_EQ(r->iNumber.Value(), 11);
        EXPECT_TRUE(r->bFlag.Value());
        EXPECT_EQ(r->dRatio.Value(), 0.5);
        EXPECT_EQ(r->iBig.Value(), 1ull << 40);
        EXPECT_EQ(r->tWhen.Value(), FTime(2021, 3, 4, 5, 6, 7, 0));
        EXPECT_EQ(r->gId.Value(), FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
        EXPECT_STREQ(r->sName->c_str(), L"x");
    }
    EXPECT_EQ(numbersCopy[0], 42);
}
