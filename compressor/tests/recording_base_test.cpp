/*
 * Tests the base class that ties a codec to a recorder: attaching, replacing and detaching it,
 * following its recording flag and passing writes on. A small codec notes the state changes it is
 * told about, and TestRecorder notes the calls it receives, so each test drives one side and looks
 * at the other. The last test is separate and checks the colour modes offered by the simple codec
 * pair.
 */
#include <gtest/gtest.h>

#include "screen_pair.h"

namespace kmo_test {

namespace {

// Keeps the reported flags in order of arrival, so a test can see a repeated or missing report as
// well as a wrong value.
class CountingCodec : public FEngineRecordingBase {
public:
    ~CountingCodec() override = default;
    void onRecordStateChanged(bool recording) override { changes.push_back(recording); }
    std::vector<bool> changes;
};

long closes(TestRecorder& r)
{
    long n = 0;
    // The comparison adds 1 for a close call and 0 for another. The loop runs over the copy that
    // taken() returns, so the recorder's lock is not held meanwhile.
    for (const RecordedCall& c : r.taken())
        n += c.what == "close";
    return n;
}

}  // namespace

TEST(RecordingBase, SameRecorderAgainChangesNothing)
{
    CountingCodec codec;
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    codec.Recorder(FRef<FEngineRecorder>(recorder));
    // Attaching a recorder gives the codec a stream identifier; it is kept here to show whether a
    // later assignment starts a new stream.
    const FGUID first = codec.streamId();
    EXPECT_FALSE(first.isCleared());
    codec.Recorder(FRef<FEngineRecorder>(recorder));
    EXPECT_TRUE(codec.streamId() == first);
    EXPECT_EQ(closes(*recorder), 0);
}

TEST(RecordingBase, NewRecorderClosesTheOldStreamAndTakesANewIdentifier)
{
    CountingCodec codec;
    auto one = FRef<TestRecorder>(new TestRecorder);
    auto two = FRef<TestRecorder>(new TestRecorder);
    codec.Recorder(FRef<FEngineRecorder>(one));
    const FGUID first = codec.streamId();
    codec.Recorder(FRef<FEngineRecorder>(two));
    EXPECT_FALSE(codec.streamId() == first);
    EXPECT_EQ(closes(*one), 1);
    // The old recorder's events no longer reach the codec.
    one->setRecording(true);
    // setRecording raises its event on every call, so an empty list shows that the codec is no
    // longer subscribed to the first recorder.
    EXPECT_TRUE(codec.changes.empty());
    two->setRecording(true);
    ASSERT_EQ(codec.changes.size(), 1u);
    EXPECT_TRUE(codec.changes[0]);
}

TEST(RecordingBase, CheckWithoutRecorderKeepsFalseAndCallsNothing)
{
    CountingCodec codec;
    codec.checkRecordState();
    EXPECT_FALSE(codec.isRecordingFlag());
    EXPECT_TRUE(codec.changes.empty());
}

TEST(RecordingBase, EachChangeOfTheFlagIsReportedOnce)
{
    CountingCodec codec;
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    codec.Recorder(FRef<FEngineRecorder>(recorder));
    recorder->setRecording(true);
    // The event has already updated the flag. Asking again finds the same value and must stay
    // silent, otherwise the list below would hold true twice.
    codec.checkRecordState();  // unchanged: no second report
    recorder->setRecording(false);
    EXPECT_EQ(codec.changes, (std::vector<bool>{true, false}));
    // Detaching while recording reads false from no recorder.
    recorder->setRecording(true);
    // The recorder itself still says it is recording. The fourth entry, false, therefore comes
    // from the detachment and not from an event.
    codec.Recorder(FRef<FEngineRecorder>());
    EXPECT_EQ(codec.changes, (std::vector<bool>{true, false, true, false}));
}

TEST(RecordingBase, WritesWithoutRecorderKeepNoReference)
{
    CountingCodec codec;
    auto data = refOf(Bytes{1, 2, 3});
    codec.writeChannelData(FEngineRecordHeader::CompressorSimple, data);
    codec.writeSlotData(FEngineRecordHeader::CompressorConference, L"IMGCOUNTER", data);
    // The count is back to the test's own reference, so neither write kept the buffer for a
    // recorder that might come later.
    EXPECT_EQ(data.getRefCount(), 1);
}

TEST(RecordingBase, WritesReachAnAttachedRecorderWithTypeAndName)
{
    CountingCodec codec;
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    codec.Recorder(FRef<FEngineRecorder>(recorder));
    codec.writeChannelData(FEngineRecordHeader::CompressorSimple, refOf(Bytes{7}));
    codec.writeSlotData(FEngineRecordHeader::CompressorConference, L"CURSOR", refOf(Bytes{9, 9}));
    const auto calls = recorder->taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "channel");
    // The types are compared as plain numbers, 1 for the simple and 2 for the conference
    // compressor, so renumbering the enumeration makes the test fail.
    EXPECT_EQ(calls[0].type, 1);
    EXPECT_EQ(calls[0].data, Bytes{7});
    EXPECT_EQ(calls[1].what, "slot");
    EXPECT_EQ(calls[1].type, 2);
    EXPECT_EQ(calls[1].slot, "CURSOR");
    EXPECT_EQ(calls[1].data, (Bytes{9, 9}));
}

TEST(RecordingBase, DestructionClosesTheStream)
{
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    {
        // The inner scope destroys the codec while the recorder lives on. A subscription left
        // behind would make the setRecording call after it reach a destroyed object.
        CountingCodec codec;
        codec.Recorder(FRef<FEngineRecorder>(recorder));
    }
    EXPECT_EQ(closes(*recorder), 1);
    recorder->setRecording(true);  // no codec left to call
}

TEST(ColourModes, SimpleCodecOffersFourModes)
{
    auto grabber = FRef<FEngineImageGrabber>(new ScriptedGrabber(32, 32, 1));
    FEngineSimpleCompressor compressor(grabber, FRef<FClipboardSplitterManager>());
    FEngineSimpleDecompressor decompressor(FRef<FEngineImageRenderer>(new OffscreenRenderer));
    // 60 is 4 + 8 + 16 + 32, four bits set, and both ends of the simple codec have to report the
    // same set.
    EXPECT_EQ(compressor.getAvailableColorModes(), 60);
    EXPECT_EQ(decompressor.getAvailableColorModes(), 60);
}

}  // namespace kmo_test
