/*
 * Gives the screen codec tests their common parts: byte and string conversions, a recorder that
 * logs calls, builders for simple-codec messages and an in-process conference connection.
 * ConferencePair is the centre of the latter: a step takes slots from the compressor, stores them
 * in a table and, if wanted, hands them to the decompressor in the same order. Everything is
 * inline or a class, so several test sources can include it.
 */
#pragma once

// Shared by the screen codec suites: a recorder that keeps every call, a
// frame builder for hand-made simple-codec messages and picture comparison.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "FEngineCompressor.h"
#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"
#include "FEncPictureRgbPng.h"
#include "OffscreenRenderer.h"
#include "ScriptedGrabber.h"

namespace kmo_test {

using namespace FSpace;
using Bytes = std::vector<unsigned char>;

// A null reference and an empty buffer both give an empty vector, so callers cannot tell the two
// apart.
inline Bytes bytesOf(const FRef<TFBinary<unsigned char>>& b)
{
    if (!b || b->Size() == 0)
        return Bytes();
    return Bytes(b->Data(), b->Data() + b->Size());
}

inline FRef<TFBinary<unsigned char>> refOf(const Bytes& b) { return fMakeBytes(b.data(), static_cast<long>(b.size())); }

// Keeps the low byte of each character, which is enough for the ASCII slot names used here; the
// text ends at the first zero.
inline std::string narrow(const FGStr<wchar_t>& s)
{
    std::string out;
    for (const wchar_t* p = s.c_str(); *p; ++p)
        out.push_back(static_cast<char>(*p));
    return out;
}

// One logged recorder call. A channel write leaves the slot name empty, and a close leaves the
// type 0 and the data empty as well.
struct RecordedCall {
    std::string what;  // "slot", "channel", "close"
    int type = 0;
    std::string slot;
    Bytes data;
};

// Logs writes and closes in order of arrival. The list is guarded by the mutex because codecs may
// write from several threads; stream identifiers are dropped, and openStream and flush leave no
// trace.
class TestRecorder : public FEngineRecorder {
public:
    void openStream(FGUID) override {}
    void writeSlotData(FGUID, FEngineRecordHeader::CompressorType type, FGStr<wchar_t> slot,
                       FRef<TFBinary<unsigned char>> data) override
    {
        std::lock_guard<std::mutex> g(m);
        // bytesOf copies the content, so the log keeps no reference to the codec's buffer and
        // later changes to it do not show here.
        calls.push_back({"slot", type, narrow(slot), bytesOf(data)});
    }
    void writeChannelData(FGUID, FEngineRecordHeader::CompressorType type, FRef<TFBinary<unsigned char>> data) override
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({"channel", type, "", bytesOf(data)});
    }
    void flush() override {}
    void closeStream(FGUID) override
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({"close", 0, "", {}});
    }
    bool isRecording() override { return recording; }
    void setRecording(bool on)
    {
        // The flag changes before the event is raised, so a handler that asks isRecording() gets
        // the new value. The event is raised even if the flag already had that value.
        recording = on;
        if (on) {
            RecordingBegunArg arg;
            RecordingBegun.raise(this, arg);
        } else {
            RecordingEndedArg arg;
            RecordingEnded.raise(this, arg);
        }
    }
    // Returns a copy made under the lock, which a test can walk through while codecs go on
    // writing.
    std::vector<RecordedCall> taken()
    {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }

    std::mutex m;
    std::vector<RecordedCall> calls;
    bool recording = false;
};

// One simple-codec message as a peer could send it.
struct SimpleMessage {
    FEngineDataHeader header;
    Bytes payload;

    Bytes bytes() const
    {
        FEngineDataHeader h = header;
        // The size is filled in only if it was left 0 and the header size is the usual one. A test
        // can thus set a false size and have it sent as it is. The change is made to a copy, so
        // calling bytes() twice gives the same result.
        if (h.totalSize == 0 && h.headerSize == FEngineDataHeader::kSize)
            h.totalSize = FEngineDataHeader::kSize + static_cast<int32_t>(payload.size());
        Bytes out(FEngineDataHeader::kSize);
        h.write(out.data());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

// The zlib form of the encoders: 4-byte stored length, then the zlib stream.
inline Bytes zlibForm(const Bytes& plain, uint32_t stored)
{
    // compressBound gives the worst-case size. compress2 then replaces room with the real length,
    // and the resize below cuts the buffer to that length plus the 4 bytes in front.
    uLongf room = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(4 + room);
    EXPECT_EQ(compress2(out.data() + 4, &room, plain.data(), static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(4 + room);
    // The stored length comes from the caller, not from plain, so a test can announce a length
    // that does not match the data.
    fWriteLE32(out.data(), static_cast<int32_t>(stored));
    return out;
}

// A frame message filling rect with one colour.
inline SimpleMessage frameMessage(int video, int number, int width, int height, FWinRect rect, uint32_t colour)
{
    SimpleMessage m;
    m.header.videoId = video;
    m.header.frameNumber = number;
    m.header.width = width;
    m.header.height = height;
    m.header.rect = rect;
    m.header.colorMode = 32;
    // Four bytes are made for each pixel of rect, not of the whole frame: a rect 16 wide and 16
    // high gives 256 pixels and 1024 bytes before compression.
    const size_t n = static_cast<size_t>(rect.calcWidth()) * static_cast<size_t>(rect.calcHeight());
    Bytes plain(n * 4);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(&plain[4 * i], &colour, 4);
    m.payload = zlibForm(plain, static_cast<uint32_t>(plain.size()));
    return m;
}

// Number of pixels whose colour (alpha ignored) differs.
inline long differingPixels(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    // Pictures of different size give -1, so a check for 0 differing pixels fails instead of
    // comparing just part of them.
    if (a.size() != b.size())
        return -1;
    long n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += (a[i] & 0x00FFFFFFu) != (b[i] & 0x00FFFFFFu);
    return n;
}


inline FEngineConferenceHeader conferenceHeaderOf(const Bytes& value)
{
    FEngineConferenceHeader h;
    // With fewer than 56 bytes the header is not read and keeps its default values, so a short
    // slot value does not cause a read past its end.
    if (value.size() >= 56)
        h.read(value.data());
    return h;
}

// The slot table as the session keeps it: newest value per name, names in
// order of first arrival.
struct SlotTable {
    std::vector<std::pair<std::string, Bytes>> slots;
    void put(const std::string& name, const Bytes& value)
    {
        // A known name keeps its place and gets the new value; only a new name goes to the end.
        // Putting A, B and then A again leaves the order A, B.
        for (auto& s : slots)
            if (s.first == name) {
                s.second = value;
                return;
            }
        slots.emplace_back(name, value);
    }
    // Returns null for an unknown name. The pointer leads into the vector, so a later put may
    // overwrite the value or, by adding a name, make the pointer invalid.
    const Bytes* find(const std::string& name) const
    {
        for (const auto& s : slots)
            if (s.first == name)
                return &s.second;
        return nullptr;
    }
};

inline FGStr<wchar_t> wide(const std::string& s)
{
    FGStr<wchar_t> out;
    for (char c : s) {
        // The step through unsigned char keeps bytes from 0x80 up positive; a signed char would
        // otherwise be extended to a different wide character. The zero ends the one-character
        // string for the append.
        const wchar_t unit[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
        out.append(FStrToken<wchar_t>(unit));
    }
    return out;
}

// A compressor on a scripted desktop and a decompressor on an offscreen
// renderer, joined in process through a slot table.
struct ConferencePair {
    ConferencePair(int width, int height, uint32_t seed, int mode)
        : grabberImpl(new ScriptedGrabber(width, height, seed)),
          grabber(grabberImpl),
          rendererImpl(new OffscreenRenderer),
          splitters(new FClipboardSplitterManager(50000)),
          compressor(grabber, splitters, 256, 256, 0),
          decompressor(FRef<FEngineImageRenderer>(rendererImpl))
    {
        compressor.ColorMode(static_cast<FEngineImageColorMode>(mode));
        // The compressor reads its time from this object's `now`, which moves only when a test
        // changes it. The lambda holds `this`, so a pair must stay where it was built and not be
        // copied or moved.
        compressor.setClock([this] { return now; });
    }
    // One send step; its entries go into the table and, in their order, to the viewer.
    std::vector<std::pair<std::string, Bytes>> step(bool deliver = true)
    {
        std::vector<std::pair<std::string, Bytes>> entries;
        // The entries are copied into the result and the table whether or not they are delivered,
        // so a test can replay them later or feed another viewer.
        FEngineSlotMap out = compressor.getDataForSlots();
        for (long i = 0; i < out.getCount(); ++i) {
            entries.emplace_back(narrow(out[i].key), bytesOf(out[i].value));
            table.put(entries.back().first, entries.back().second);
            if (deliver)
                decompressor.putSlotData(out[i].key, out[i].value);
        }
        // Rendering is asked for once, after the whole batch has been put.
        if (deliver)
            decompressor.forceRender(false);
        return entries;
    }
    long differing() { return grabberImpl->differingPixels(*rendererImpl); }

    uint64_t now = 1000;
    // Members are constructed in the order of declaration, whatever the initialiser list says. The
    // grabber, renderer and splitters have to stay above the compressor and decompressor, which
    // are built from them.
    FRef<ScriptedGrabber> grabberImpl;
    FRef<FEngineImageGrabber> grabber;
    FRef<OffscreenRenderer> rendererImpl;
    FRef<FClipboardSplitterManager> splitters;
    FEngineConferenceCompressor compressor;
    FEngineConferenceDecompressor decompressor;
    SlotTable table;
};

// Finds the first entry of that name, or null. The result points into the vector passed in, so
// that vector must outlive it; the result of step() has to be kept in a variable first.
inline const Bytes* entry(const std::vector<std::pair<std::string, Bytes>>& entries, const std::string& name)
{
    for (const auto& e : entries)
        if (e.first == name)
            return &e.second;
    return nullptr;
}

// Order and repetitions are kept, so a test can compare the exact sequence in which a step sent
// its slots.
inline std::vector<std::string> namesOf(const std::vector<std::pair<std::string, Bytes>>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.first);
    return out;
}

}  // namespace kmo_test
