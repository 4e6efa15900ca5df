// The transporter interface, its hooks and the TCP transporter while no
// connection runs: everything here happens on the test's own thread.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FComTransporterTcp.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FRecordedEvent;
using FTest::FTestLogBook;
using FTest::FTransporterRecorder;

namespace {

// The parameter type matters: passing a FComTransporterSocket converts the pointer to its
// FComTransporter base first, and the number is taken from that address. The tests compare this
// text with the tail of LogId().
std::string hexAddress(const FComTransporter* transporter)
{
    // Sixteen hex digits hold a 64-bit address and the seventeenth place holds the terminator. The
    // zero fill keeps the text terminated for shorter results too.
    char hex[17] = {};
    FGStr<char>::hexOf(hex, reinterpret_cast<unsigned long long>(transporter));
    return hex;
}

// Members are destroyed in reverse order, so the recorder goes first, while the transporter it was
// attached to still exists. Keep the transporter declared first.
struct Hooked : ::testing::Test {
    void SetUp() override
    {
        // The transporter gets its own reference, converted to the base type; the fixture keeps
        // the FTestLogBook one so that tests can search the lines.
        transporter.attachLogBook(FRef<FLogBook>(book));
        recorder.attach(transporter);
    }
    FComTransporterSocket transporter{false, 30, 30};
    FRef<FTestLogBook> book{new FTestLogBook};
    FTransporterRecorder recorder;
};

}  // namespace

TEST(TransporterEvent, CancelFlagSharesTheLowestByteOfTheSize)
{
    // The size starts at 0 and setting the flag turns it into 1, while the error code 7 stays as
    // it was. Reading the size of an event that can be cancelled therefore also reads the flag.
    FComTransporterEvent asking(EVENT_REQUIRES_DATA, 7, 0);
    asking.Canceled(true);
    EXPECT_TRUE(asking.Canceled());
    EXPECT_EQ(asking.ChangeSize(), 1u);
    EXPECT_EQ(asking.ErrorCode(), 7u);

    // No one cancelled this event, yet the low byte of 0x1234501 is 01, so it reads as cancelled.
    // Clearing the flag wipes that byte and leaves 0x1234500: on events that carry a real size the
    // flag means nothing, and writing it damages the size.
    FComTransporterEvent queued(EVENT_TRANSMISSION_QUEUED, 0, 0x1234501);
    EXPECT_TRUE(queued.Canceled());
    queued.Canceled(false);
    EXPECT_EQ(queued.ChangeSize(), 0x1234500u);
    // The size is not zero, but its lowest byte is: only that byte counts as the flag.
    EXPECT_FALSE(FComTransporterEvent(EVENT_TRANSMISSION_SENT, 0, 0x100).Canceled());
}

// The expected values are given in the order type, error, size. The sender is compared separately,
// because the transporter is created anew for each case and its address cannot stand in a static
// table.
struct HookCase {
    const char* name;
    std::function<void(FComTransporter&)> call;
    FRecordedEvent expected;
    const char* logLine;  // null: the hook writes none
};

class Hooks : public Hooked, public ::testing::WithParamInterface<HookCase> {};

TEST_P(Hooks, RaiseTheEventAndTheCallbackAndLog)
{
    const HookCase& hook = GetParam();
    hook.call(transporter);

    // These two must stop the test on failure, since the loop below reads element 0 of both lists.
    // Exactly one entry also shows that a hook raises nothing twice.
    ASSERT_EQ(recorder.events().size(), 1u);
    ASSERT_EQ(recorder.callbacks().size(), 1u);
    for (const FRecordedEvent& seen : {recorder.events()[0], recorder.callbacks()[0]}) {
        EXPECT_EQ(seen.type, hook.expected.type);
        EXPECT_EQ(seen.error, hook.expected.error);
        EXPECT_EQ(seen.size, hook.expected.size);
        // The inner cast picks the FComTransporter part before the type is dropped. Going straight
        // to void* could give another address if that base does not sit at the start of the
        // object.
        EXPECT_EQ(seen.sender, static_cast<const void*>(static_cast<FComTransporter*>(&transporter)));
    }
    const std::string prefix = "Transporter\t" + std::string(transporter.LogId().c_str()) + "\t";
    if (hook.logLine != nullptr) {
        EXPECT_TRUE(book->contains(prefix + hook.logLine)) << hook.logLine;
    } else {
        // The whole book must be empty, so attaching the log book and the recorder in SetUp must
        // not write a line either.
        EXPECT_TRUE(book->lines().empty());
    }
}

// Types are written as plain numbers, so renumbering the event constants makes these cases fail.
// Send and receive errors share type 6; their log lines tell them apart. The last argument builds
// the test names, so each name must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, Hooks,
    ::testing::Values(
        HookCase{"Connecting", [](FComTransporter& t) { t.onTransporterConnecting(&t); }, {1, 0, 0}, "onTransporterConnecting()"},
        HookCase{"Connected", [](FComTransporter& t) { t.onTransporterConnected(&t); }, {2, 0, 0}, "onTransporterConnected()"},
        // The connect-failed line carries no error code.
        HookCase{"ConnectFailed", [](FComTransporter& t) { t.onTransporterConnectFailed(&t, 111); }, {3, 111, 0}, "onTransporterConnectFailed()"},
        HookCase{"Closing", [](FComTransporter& t) { t.onTransporterClosing(&t); }, {4, 0, 0}, "onTransporterClosing()"},
        HookCase{"Closed", [](FComTransporter& t) { t.onTransporterClosed(&t); }, {5, 0, 0}, "onTransporterClosed()"},
        HookCase{"Reconnecting", [](FComTransporter& t) { t.onTransporterReconnecting(&t); }, {10, 0, 0}, "onTransporterReconnecting()"},
        HookCase{"Reconnected", [](FComTransporter& t) { t.onTransporterReconnected(&t); }, {11, 0, 0}, "onTransporterReconnected()"},
        HookCase{"StopReceiving", [](FComTransporter& t) { t.onTransporterStopReceiving(&t); }, {9, 0, 0}, "onTransporterStopReceiving()"},
        HookCase{"StopSending", [](FComTransporter& t) { t.onTransporterStopSending(&t); }, {8, 0, 0}, "onTransporterStopSending()"},
        HookCase{"SendError", [](FComTransporter& t) { t.onTransporterSendError(&t, 32); }, {6, 32, 0}, "onTransporterSendError()\t32"},
        HookCase{"ReceiveError", [](FComTransporter& t) { t.onTransporterReceiveError(&t, 667); }, {6, 667, 0}, "onTransporterReceiveError()\t667"},
        HookCase{"Queued", [](FComTransporter& t) { t.onTransmissionQueued(&t, 10); }, {13, 0, 10}, nullptr},
        HookCase{"Sent", [](FComTransporter& t) { t.onTransmissionSent(&t, 20); }, {14, 0, 20}, nullptr},
        HookCase{"Received", [](FComTransporter& t) { t.onTransmissionReceived(&t, 30); }, {15, 0, 30}, nullptr}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

namespace {

// Lets the transporter go on: it supplies what was asked for.
struct Supplier : FComTransporterEventHandler {
    bool onEvent(FComTransporter*, FComTransporterEvent& event) override
    {
        // The check on the type is needed: clearing the flag on a queued, sent or received event
        // would zero the lowest byte of its size.
        if (event.Type() == EVENT_REQUIRES_DATA) {
            event.Canceled(false);
        }
        return true;
    }
};

// Both fields start with values the test does not expect, 0 and true, so a callback that never ran
// cannot pass for one that saw the answer. It only reads cancel, which leaves the handler's answer
// as the sole source of the change.
struct CancelWitness : FComTransporterEventInterfaceHandler {
    void onTransporterRequiresData(FComTransporter*, int requirement, bool& cancel) override
    {
        seenRequirement = requirement;
        seenCancel = cancel;
    }
    int seenRequirement = 0;
    bool seenCancel = true;
};

}  // namespace

TEST_F(Hooked, RequiresDataWritesTheHandlersAnswerBack)
{
    bool cancel = true;
    transporter.onTransporterRequiresData(&transporter, PROPERTY_PROXY_DATA, cancel);
    EXPECT_TRUE(cancel);  // nobody supplied anything
    ASSERT_EQ(recorder.events().size(), 1u);
    // The two sevens differ in meaning: the first is the event type, the second is
    // PROPERTY_PROXY_DATA, which travels in the error code field.
    EXPECT_EQ(recorder.events()[0].type, 7u);
    EXPECT_EQ(recorder.events()[0].error, 7u);
    EXPECT_TRUE(book->lines().empty());

    Supplier supplier;
    CancelWitness witness;
    transporter.registerHandler(&supplier);
    transporter.registerEventHandler(&witness);
    // Set again so that the second half starts from a refusal even if the expectation above
    // failed; a false afterwards can then only come from this call.
    cancel = true;
    transporter.onTransporterRequiresData(&transporter, PROPERTY_PROXY_DATA, cancel);
    EXPECT_FALSE(cancel);
    // The callbacks run after the events and see the answer.
    EXPECT_EQ(witness.seenRequirement, 7);
    EXPECT_FALSE(witness.seenCancel);
    // Both handlers live on this test's stack and end before the fixture's transporter, so they
    // must be taken out here.
    transporter.unregisterHandler(&supplier);
    transporter.unregisterEventHandler(&witness);
}

namespace {

// Registers a second handler from inside its first call.
struct Registrar : FComTransporterEventHandler {
    bool onEvent(FComTransporter* sender, FComTransporterEvent&) override
    {
        // Without this flag the second event would try to register the same handler again.
        if (!done) {
            done = true;
            sender->registerHandler(&late);
        }
        return false;
    }
    bool done = false;
    FTransporterRecorder late;
};

struct Counter : FComTransporterEventInterfaceHandler {
    void onTransporterConnecting(FComTransporter*) override { ++calls; }
    int calls = 0;
};

}  // namespace

TEST(TransporterHandlers, RegisteredDuringARaiseTheyHearTheNextOne)
{
    FComTransporterSocket transporter(false, 30, 30);
    Registrar registrar;
    ASSERT_TRUE(transporter.registerHandler(&registrar));
    // An event handler already in the list is refused, unlike a callback handler, which may be
    // entered twice.
    EXPECT_FALSE(transporter.registerHandler(&registrar));
    transporter.onTransporterClosing(&transporter);
    EXPECT_TRUE(registrar.late.types().empty());
    transporter.onTransporterClosed(&transporter);
    // The late handler joined while type 4 was being raised and missed it, so its list holds only
    // type 5 from the next hook.
    EXPECT_EQ(registrar.late.types(), std::vector<uint32_t>{5});
    // Nothing to compare here: the call has to accept null and return.
    transporter.unregisterHandler(nullptr);
}

TEST(TransporterHandlers, CallbackHandlerRegisteredTwiceIsCalledTwice)
{
    FComTransporterSocket transporter(false, 30, 30);
    Counter counter;
    transporter.registerEventHandler(&counter);
    transporter.registerEventHandler(&counter);
    transporter.onTransporterConnecting(&transporter);
    // One hook call reaches the same object once per registration, so a caller that registers
    // twice does its work twice.
    EXPECT_EQ(counter.calls, 2);
    transporter.unregisterEventHandler(&counter);
    transporter.unregisterEventHandler(&counter);
}

TEST(TransporterHandlers, WithoutHandlersTheHooksStillLog)
{
    FComTransporterSocket transporter(false, 30, 30);
    FRef<FTestLogBook> book(new FTestLogBook);
    transporter.attachLogBook(FRef<FLogBook>(book));
    transporter.onTransporterClosed(&transporter);
    EXPECT_TRUE(book->contains("Transporter\t" + std::string(transporter.LogId().c_str()) + "\tonTransporterClosed()"));
}

TEST(TcpTransporter, NameAndLogId)
{
    FComTransporterSocket transporter(true, 15, 15);
    EXPECT_STREQ(transporter.Name().c_str(), "TCP Socket");
    const std::string hex = hexAddress(&transporter);
    // The tag sits between two spaces, so an empty one leaves both of them next to each other. The
    // address at the end differs from object to object, hence it is computed and not written out.
    EXPECT_EQ(std::string(transporter.LogId().c_str()), "TCP Socket  " + hex);
    transporter.LogTag("tunnel");
    EXPECT_EQ(std::string(transporter.LogId().c_str()), "TCP Socket tunnel " + hex);
    // Null clears the tag and brings back the untagged form, double space included.
    transporter.LogTag(nullptr);
    EXPECT_EQ(std::string(transporter.LogId().c_str()), "TCP Socket  " + hex);
}

TEST(TcpTransporter, InitialStateAndUnknownCommands)
{
    FComTransporterSocket transporter(false, 30, 30);
    EXPECT_TRUE(transporter.isDisconnected());
    EXPECT_EQ(transporter.State(), 0);
    EXPECT_EQ(transporter.Port(), 0);
    EXPECT_TRUE(transporter.Server().isEmpty());
    EXPECT_FALSE(transporter.isSending());
    EXPECT_FALSE(transporter.isReceiving());
    EXPECT_EQ(transporter.execute(0x48545450, nullptr), 0);
    EXPECT_EQ(transporter.execute(2, nullptr), 0);
    // Neither a prepared nor a real disconnect applies to an idle transporter.
    EXPECT_FALSE(transporter.disconnect());
    EXPECT_FALSE(transporter.prepareToDisconnect());
    // Checked again at the end: none of the refused calls above may have moved the state away from
    // 0.
    EXPECT_EQ(transporter.State(), 0);
}

TEST_F(Hooked, QueuingBeforeAConnection)
{
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(transporter.send(bytes, 5));
    // An empty send succeeds and leaves the queue at 5, but it still raises an event, seen below
    // as queued[1] with size 0.
    EXPECT_TRUE(transporter.send(bytes, 0));
    EXPECT_EQ(transporter.SendQueueSize(), 5);
    EXPECT_EQ(transporter.PendingSendDataSize(), 5);

    FComSendBuffer buffer;
    buffer.write(bytes, 3);
    EXPECT_TRUE(transporter.send(buffer));
    // Sending a buffer takes its content out, so the caller finds it empty and cannot queue the
    // same bytes twice by accident.
    EXPECT_TRUE(buffer.isEmpty());
    TFBinary<unsigned char> binary(bytes, 2);
    EXPECT_TRUE(transporter.send(binary));
    // 5 + 0 + 3 + 2 bytes: the three ways of sending feed one queue.
    EXPECT_EQ(transporter.SendQueueSize(), 10);

    std::vector<FRecordedEvent> queued;
    for (const auto& e : recorder.events()) {
        EXPECT_EQ(e.type, 13u);
        queued.push_back(e);
    }
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0].size, 5u);
    EXPECT_EQ(queued[1].size, 0u);
    EXPECT_EQ(queued[2].size, 3u);
    EXPECT_EQ(queued[3].size, 2u);

    transporter.stopSending();
    // Once sending is stopped, a send is refused as a whole: the 10 bytes queued earlier stay,
    // nothing is added and the event count remains 4.
    EXPECT_FALSE(transporter.send(bytes, 5));
    EXPECT_EQ(transporter.SendQueueSize(), 10);
    EXPECT_EQ(recorder.events().size(), 4u);
}

TEST_F(Hooked, NothingToReceiveOrPeek)
{
    unsigned char* out = nullptr;
    EXPECT_EQ(transporter.receive(out, 0), 0);
    EXPECT_EQ(transporter.receive(out, 100), 0);
    // The array is the caller's to free. If receive left the pointer null, delete[] does nothing.
    delete[] out;
    // Reset so that the check after peek shows whether peek itself touched the pointer.
    out = nullptr;
    EXPECT_EQ(transporter.peek(out, 10), 0);
    EXPECT_EQ(out, nullptr);
    TFBinary<unsigned char> binary;
    EXPECT_EQ(transporter.receive(binary, 10), 0);
    EXPECT_TRUE(binary.isEmpty());
}

TEST(TcpTransporter, CloneTakesSettingsPropertiesAndPortOnly)
{
    FComTransporterSocket original(true, 15, 20);
    original.Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
    FComTransporterProxyDataValue proxy;
    proxy->strUser = FGStr<wchar_t>(L"user");
    original.Properties().set(PROPERTY_PROXY_DATA, proxy);
    FRef<FComTransporter> copy(original.clone());
    EXPECT_STREQ(copy->Name().c_str(), "TCP Socket");
    EXPECT_TRUE(copy->isDisconnected());
    // The fallback is false, so a true can only come from the copied property.
    EXPECT_TRUE(copy->Properties().get(PROPERTY_READY, false));
    const TFValueBase<FTypeId> copied = copy->Properties().get(PROPERTY_PROXY_DATA);
    EXPECT_EQ(copied.Type(), FTypeStructure);
    // The structure's content has to come along, not just its type.
    EXPECT_TRUE(copied.As<FComTransporterProxyData>().strUser.Value() == L"user");
    // The log id ends in the object's address, so two living transporters cannot share one.
    EXPECT_FALSE(copy->LogId() == original.LogId());
}

TEST(TcpTransporter, BoolPropertyOfAnotherTypeThrows)
{
    FComTransporterSocket transporter(false, 30, 30);
    // A property that was never set gives the fallback passed in.
    EXPECT_FALSE(transporter.Properties().get(PROPERTY_DELETE_AFTER_DISCONNECT, false));
    // Now the property exists but holds a number. The fallback covers only a missing value, so the
    // mismatch throws instead of quietly yielding false.
    transporter.Properties().set(PROPERTY_WAIT_FOR_DISCONNECTION, TFValueBase<FTypeId>(5));
    EXPECT_THROW(transporter.Properties().get(PROPERTY_WAIT_FOR_DISCONNECTION, false), FInvalidOperationException);
    // The destructor reads it as well: it must not end the process.
}

TEST(TransporterProxyData, RecordMembers)
{
    FComTransporterProxyData data;
    EXPECT_STREQ(data.Name().c_str(), "FComTransporterProxyData");
    // Stops the test on a wrong count, because members[0] and members[1] are read next. Their
    // order is checked as well: user first, then password.
    ASSERT_EQ(data.MemberCount(), 2u);
    EXPECT_STREQ(data.Layout().members[0].name, "strUser");
    EXPECT_STREQ(data.Layout().members[1].name, "strPassword");
    EXPECT_EQ(data.Layout().members[0].type, FTypeWString);
    EXPECT_TRUE(data.strUser.Value().isEmpty());
    EXPECT_TRUE(data.strPassword.Value().isEmpty());
}
