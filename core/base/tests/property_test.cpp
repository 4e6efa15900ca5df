/*
 * Checks observable values, keyed property maps and maps that report to an owner. A bindable value
 * passes itself and the new value to its subscribed delegates, and the tests record those calls in
 * a list to compare order, sender and content. The map tests cover missing keys, fallbacks,
 * replacement and copying. The owner tests read the map from inside the callback to show that the
 * store comes first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FTypeProperty.h"
#include "FTypeRef.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;

// Keys compare as 32-bit values, like the transporters' property ids.
enum TestProperty : uint32_t { PropertyTimeout = 1, PropertyProxy = 2, PropertyCompress = 3 };

using Properties = FValueProperties<TestProperty>;
using PropertiesEx = FValuePropertiesEx<TestProperty>;

// Writes each notification to a shared list. With several subscribers on one list, the who number
// tells them apart and the list order is the order of the calls.
struct Subscriber {
    struct Call {
        int who;
        FBindableValue<bool>* sender;
        bool value;
    };
    std::vector<Call>* calls;
    int who;

    void onChanged(FBindableValue<bool>* sender, FBindableValue<bool>::EventArgs& args)
    {
        calls->push_back({who, sender, args.value});
    }
};

TEST(BindableValue, RaisesOnlyOnChange)
{
    FRef<FBindableValue<bool>> chat(new FBindableValue<bool>());
    std::vector<Subscriber::Call> calls;
    Subscriber first{&calls, 1};
    chat->add(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(&first, &Subscriber::onChanged));

    EXPECT_FALSE(chat->Value());
    // The value starts as false, so setting false is no change and nobody is called.
    chat->setValue(false);
    EXPECT_TRUE(calls.empty());

    chat->setValue(true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].value);
    EXPECT_EQ(calls[0].sender, chat.get());
    EXPECT_TRUE(chat->Value());

    chat->setValue(true);
    EXPECT_EQ(calls.size(), 1u);

    chat->setValue(false);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].value);
}

// The first subscriber listens to two values, so the sender is what tells it which one changed.
TEST(BindableValue, HandlersInSubscriptionOrderWithTheValueAsSender)
{
    FRef<FBindableValue<bool>> zoom(new FBindableValue<bool>());
    FRef<FBindableValue<bool>> other(new FBindableValue<bool>());
    std::vector<Subscriber::Call> calls;
    Subscriber first{&calls, 1};
    Subscriber second{&calls, 2};
    zoom->add(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(&first, &Subscriber::onChanged));
    zoom->add(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(&second, &Subscriber::onChanged));
    other->add(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(&first, &Subscriber::onChanged));

    zoom->setValue(true);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].who, 1);
    EXPECT_EQ(calls[1].who, 2);
    EXPECT_EQ(calls[0].sender, zoom.get());
    EXPECT_EQ(calls[1].sender, zoom.get());

    other->setValue(true);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].sender, other.get());

    // After remove the subscriber hears nothing more.
    zoom->remove(new FBindableValue<bool>::ValueChangedDelegate<Subscriber>(&first, &Subscriber::onChanged));
    // The remove call got a newly built delegate, so delegates match by target object and method
    // and not by address. Only subscriber 2 is left to add the fourth call.
    zoom->setValue(false);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].who, 2);
}

// The one-argument get returns a nameless value of type none for a missing key. With a bool as
// second argument it returns that bool instead, but only while the key is missing: a stored false
// wins over a fallback of true.
TEST(ValueProperties, GetSetAndFallback)
{
    Properties properties;
    const Value missing = properties.get(PropertyTimeout);
    EXPECT_EQ(missing.Type(), FTypeNone);
    EXPECT_FALSE(missing.hasPayload());
    EXPECT_TRUE(missing.Name().isEmpty());
    EXPECT_TRUE(properties.get(PropertyTimeout, true));
    EXPECT_FALSE(properties.get(PropertyTimeout, false));

    properties.set(PropertyTimeout, Value(true));
    EXPECT_TRUE(properties.get(PropertyTimeout, false));
    properties.set(PropertyTimeout, Value(false));
    EXPECT_FALSE(properties.get(PropertyTimeout, true));

    properties.set(PropertyProxy, Value(FGStr<wchar_t>(L"proxy:8080")));
    const Value proxy = properties.get(PropertyProxy);
    EXPECT_STREQ(proxy.As<FGStr<wchar_t>>().c_str(), L"proxy:8080");
}

// The fallback stands in for a missing key only. A stored 9 is neither converted to a bool nor
// replaced by the fallback; the call throws.
TEST(ValueProperties, FallbackGetOfANonBooleanThrows)
{
    Properties properties;
    properties.set(PropertyCompress, Value(9));
    EXPECT_THROW(properties.get(PropertyCompress, false), FInvalidOperationException);
    // The lock was released by the throw: the map is still usable.
    properties.set(PropertyCompress, Value(true));
    EXPECT_TRUE(properties.get(PropertyCompress, false));
}

TEST(ValueProperties, ReplacingKeepsPositionAndCopiesAreIndependent)
{
    Properties properties;
    properties.set(PropertyTimeout, Value(1));
    properties.set(PropertyProxy, Value(2));
    // Setting an existing key replaces its value in place, so the count stays 2 and the key stays
    // at index 0 with the value 3.
    properties.set(PropertyTimeout, Value(3));
    const Properties::Map map = properties.PropertyMap();
    ASSERT_EQ(map.getCount(), 2);
    EXPECT_EQ(map[0].key, PropertyTimeout);
    EXPECT_EQ(map[0].value.As<int>(), 3);
    EXPECT_EQ(map[1].key, PropertyProxy);

    Properties copy;
    // This entry exists only in the target. It must be gone after the assignment, which replaces
    // the whole map and does not merge.
    copy.set(PropertyCompress, Value(true));
    copy = properties;
    // Assigning a map to itself must not empty it; both entries have to survive.
    Properties& self = copy;
    copy = self;
    EXPECT_EQ(copy.PropertyMap().getCount(), 2);
    EXPECT_EQ(copy.get(PropertyCompress).Type(), FTypeNone);
    copy.set(PropertyTimeout, Value(4));
    EXPECT_EQ(properties.get(PropertyTimeout).As<int>(), 3);
}

// Reads the map again inside the callback and keeps that text beside the text of the value passed
// in. The two lists match only if the store happened before the call.
class RecordingOwner : public FValuePropertyOwner<TestProperty> {
public:
    explicit RecordingOwner(PropertiesEx*& properties) : m_properties(properties) {}

    void onPropertyChanged(const TestProperty& key, const Value& value) override
    {
        keys.push_back(key);
        // The new value is readable when the owner hears of it.
        seen.push_back(m_properties->get(key).toWString().c_str());
        values.push_back(value.toWString().c_str());
    }

    std::vector<TestProperty> keys;
    std::vector<std::wstring> seen;
    std::vector<std::wstring> values;

private:
    // A reference to the caller's pointer, so the owner can be built before the map and still find
    // it once the pointer is filled in.
    PropertiesEx*& m_properties;
};

TEST(ValuePropertiesEx, OwnerHearsEverySetAfterTheStore)
{
    PropertiesEx* pointer = nullptr;
    RecordingOwner owner(pointer);
    PropertiesEx properties(&owner);
    // Has to happen before the first set, because the callback goes through this pointer.
    pointer = &properties;

    properties.set(PropertyTimeout, Value(30));
    properties.set(PropertyTimeout, Value(30));  // equal values are reported too
    properties.set(PropertyProxy, Value(FGStr<wchar_t>(L"host")));
    EXPECT_EQ(owner.keys, (std::vector<TestProperty>{PropertyTimeout, PropertyTimeout, PropertyProxy}));
    EXPECT_EQ(owner.seen, (std::vector<std::wstring>{L"30", L"30", L"host"}));
    EXPECT_EQ(owner.values, owner.seen);
}

// Without an owner there is nobody to notify, and set must still store the value.
TEST(ValuePropertiesEx, WithoutOwnerOnlyStores)
{
    PropertiesEx properties;
    EXPECT_EQ(properties.getOwner(), nullptr);
    properties.set(PropertyTimeout, Value(5));
    EXPECT_EQ(properties.get(PropertyTimeout).As<int>(), 5);
}

}  // namespace
