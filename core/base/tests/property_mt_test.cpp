/*
 * Checks property maps used from several threads at once. The first test stores a value and lets
 * the owner's callback send a second thread back into the same map. The second has one writer and
 * three readers share a map and counts reads that could not come from a complete store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "FTypeProperty.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;
enum TestProperty : uint32_t { PropertyTimeout = 1, PropertyProxy = 2 };
using PropertiesEx = FValuePropertiesEx<TestProperty>;

// In its callback the owner asks another thread to use the map. If the map
// still held its lock, that thread would block and the future time out.
class CrossThreadOwner : public FValuePropertyOwner<TestProperty> {
public:
    // Set after construction, because the map's constructor already needs the owner. It must be
    // filled before the first set, as the callback dereferences it.
    PropertiesEx* properties = nullptr;
    std::atomic<int> reachable{0};
    std::atomic<int> calls{0};

    void onPropertyChanged(const TestProperty& key, const Value&) override
    {
        ++calls;
        auto other = std::async(std::launch::async, [this, key] {
            // The base set: the owner is not told about this one.
            properties->FValueProperties<TestProperty>::set(PropertyProxy, Value(2));
            return properties->get(key).As<int>();
        });
        // The stored value is 1, so reading 1 shows that the other thread got in and saw the
        // finished store.
        if (other.wait_for(std::chrono::seconds(10)) == std::future_status::ready && other.get() == 1) {
            ++reachable;
        }
    }
};

TEST(ValuePropertiesExThreads, OwnerIsCalledAfterTheLockIsReleased)
{
    CrossThreadOwner owner;
    PropertiesEx properties(&owner);
    owner.properties = &properties;
    properties.set(PropertyTimeout, Value(1));
    EXPECT_EQ(owner.calls.load(), 1);
    EXPECT_EQ(owner.reachable.load(), 1);
    EXPECT_EQ(properties.get(PropertyProxy).As<int>(), 2);
}

TEST(ValuePropertiesThreads, ConcurrentSetGetAndCopy)
{
    FValueProperties<TestProperty> properties;
    // Stored before any reader starts, so a reader can count on finding an int and at least one
    // entry.
    properties.set(PropertyTimeout, Value(0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> badReads{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const Value value = properties.get(PropertyTimeout);
                // The writer stores only 0 to 2000 under this key, so another type or a negative
                // number is a bad read.
                if (value.Type() != FTypeInt || value.As<int>() < 0) {
                    ++badReads;
                }
                FValueProperties<TestProperty> copy;
                copy = properties;
                if (copy.PropertyMap().getCount() < 1) {
                    ++badReads;
                }
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) {
        properties.set(PropertyTimeout, Value(i));
        properties.set(PropertyProxy, Value(FGStr<wchar_t>(L"proxy")));
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(properties.get(PropertyTimeout).As<int>(), 2000);
}

}  // namespace
