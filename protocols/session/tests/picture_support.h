/*
 * Supplies a picture format small enough to check by hand and a listener that turns service events
 * into journal lines. testPictureBytes fills a codec through create and serializes it, which gives
 * the same bytes that deserialize reads back, while testCodecs wraps two codecs that differ in
 * GUID into a list for a service. The listener subscribes in its constructor and unsubscribes in
 * its destructor through one shared table of events and handlers. It keeps plain references, so
 * the service and the journal must outlive it.
 */
#pragma once

// The picture service as the suites see it: a small picture codec of our
// own with a chosen GUID, and a listener that journals the service's seven
// events.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FComSessionPicture.h"
#include "fast_support.h"

namespace FSpace::Testing {

using Picture = FComSessionPicture;
using PictureCodec = FComSessionPicture::Codec;
using Pixel = TFEncColorRgb<unsigned char>;

// Its format: "PIC", width and height (one byte each), then the pixels row
// by row, three bytes each. Bytes after a whole picture are left unread.
class TestPictureCodec : public PictureCodec {
public:
    explicit TestPictureCodec(const FGUID& guid) : m_guid(guid) {}

    FGUID Guid() const override { return m_guid; }
    // Forwards to clone, so both ways of copying yield the same type with the GUID, the size and a
    // separate copy of the pixels; a later set on one copy does not show in the other.
    FEncCodec* cloneCodec() override { return clone(); }
    PictureCodec* clone() override { return new TestPictureCodec(*this); }

    int serialize(TFBinary<unsigned char>& out) override
    {
        // The narrowing casts lose nothing because create refuses sides above 255. A codec that
        // was never filled writes a 0 × 0 header and no pixels.
        const unsigned char head[5] = {'P', 'I', 'C', static_cast<unsigned char>(m_width),
                                       static_cast<unsigned char>(m_height)};
        out.append(head, 5);
        if (!m_pixels.empty()) {
            out.append(reinterpret_cast<const unsigned char*>(m_pixels.data()),
                       static_cast<long>(m_pixels.size() * sizeof(Pixel)));
        }
        return 0;
    }
    // Checks everything before it calls create, so wrong or short input returns -1 and leaves the
    // current picture as it was.
    int deserialize(TFBinary<unsigned char>& in) override
    {
        const unsigned char* bytes = in.Data();
        // The size test has to come first: memcmp and the reads of bytes 3 and 4 need the whole
        // header to be there.
        if (in.Size() < 5 || std::memcmp(bytes, "PIC", 3) != 0) {
            return -1;
        }
        const int width = bytes[3];
        const int height = bytes[4];
        // A 2 × 3 picture needs 5 + 2 * 3 * 3 = 23 bytes. The largest, 255 × 255, needs 195080,
        // which fits a 32-bit long.
        const long need = 5 + static_cast<long>(width) * height * 3;
        if (in.Size() < need) {
            return -1;
        }
        // The pointer leads into the input buffer; create copies the pixels out, so the buffer
        // need not outlive this call.
        return create(width, height, reinterpret_cast<const Pixel*>(bytes + 5));
    }
    int serialize(FEncCharStream&) override { return -1; }
    int deserialize(FEncCharStream&) override { return -1; }

    // Accepts sides from 0 to 255, the range one header byte can hold, and keeps the old picture
    // on refusal. A null pixels gives a black picture; otherwise it must point to width * height
    // pixels.
    int create(int width, int height, const Pixel* pixels) override
    {
        if (width < 0 || height < 0 || width > 255 || height > 255) {
            return -1;
        }
        m_width = width;
        m_height = height;
        m_pixels.assign(static_cast<size_t>(width * height), Pixel{0, 0, 0});
        // A side of 0 leaves the vector empty, and then nothing is read from pixels.
        if (pixels != nullptr && !m_pixels.empty()) {
            std::memcpy(m_pixels.data(), pixels, m_pixels.size() * sizeof(Pixel));
        }
        return 0;
    }
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int get(int column, int row, Pixel& out) override
    {
        Pixel* at = nullptr;
        if (getPixelPtr(column, row, &at) != 0) {
            return -1;
        }
        out = *at;
        return 0;
    }
    int set(int column, int row, const Pixel& value) override
    {
        Pixel* at = nullptr;
        if (getPixelPtr(column, row, &at) != 0) {
            return -1;
        }
        *at = value;
        return 0;
    }
    // Does the bounds check for get, set and getRow, and leaves *out alone on failure. Pixels lie
    // row by row: at width 4, column 1 of row 2 is index 2 * 4 + 1 = 9. The pointer is good until
    // the next create or successful deserialize replaces the pixels.
    int getPixelPtr(int column, int row, Pixel** out) override
    {
        if (column < 0 || row < 0 || column >= m_width || row >= m_height) {
            return -1;
        }
        *out = &m_pixels[static_cast<size_t>(row * m_width + column)];
        return 0;
    }
    int getRow(int row, Pixel** out) override { return getPixelPtr(0, row, out); }
    // An empty picture is a failure here, and *out becomes null, unlike in getPixelPtr, which does
    // not write it.
    int getData(Pixel** out) override
    {
        *out = m_pixels.empty() ? nullptr : m_pixels.data();
        return m_pixels.empty() ? -1 : 0;
    }

private:
    FGUID m_guid;
    int m_width = 0;
    int m_height = 0;
    std::vector<Pixel> m_pixels;
};

// The number wraps, so 3 gives the first GUID again. The references stay good because the table is
// static.
inline const FGUID& testCodecGuid(unsigned int n)
{
    static const FGUID guids[3] = {FGUID(0x11111111u, 1, 1, 1, 1, 1, 1, 1, 1, 1),
                                   FGUID(0x22222222u, 2, 2, 2, 2, 2, 2, 2, 2, 2),
                                   FGUID(0x33333333u, 3, 3, 3, 3, 3, 3, 3, 3, 3)};
    return guids[n % 3];
}

// Codecs of the first two test GUIDs; the third names no codec of the list.
inline Picture::CodecList testCodecs()
{
    Picture::CodecList codecs;
    codecs.add(FRef<PictureCodec>(new TestPictureCodec(testCodecGuid(0))));
    codecs.add(FRef<PictureCodec>(new TestPictureCodec(testCodecGuid(1))));
    return codecs;
}

// The bytes of a width × height picture whose pixels count up from seed.
inline TFBinary<unsigned char> testPictureBytes(int width, int height, unsigned char seed)
{
    TestPictureCodec codec(testCodecGuid(0));
    std::vector<Pixel> pixels(static_cast<size_t>(width * height));
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Values wrap at 256: with seed 254, pixel 0 is (254, 255, 0) and pixel 3 starts at 1.
        const auto v = static_cast<unsigned char>(seed + i);
        pixels[i] = Pixel{v, static_cast<unsigned char>(v + 1), static_cast<unsigned char>(v + 2)};
    }
    codec.create(width, height, pixels.data());
    TFBinary<unsigned char> out;
    codec.serialize(out);
    return out;
}

// Keeps the low byte of each character, which is exact for ASCII names; U+0141 would come out as
// "A". A null text gives an empty string.
inline std::string narrowName(const FGStr<wchar_t>& name)
{
    std::string out;
    for (const wchar_t* c = name.c_str(); c != nullptr && *c != 0; ++c) {
        out.push_back(static_cast<char>(*c & 0xFF));
    }
    return out;
}

// "<event> <client id> <name>" per event, in order; leaves the events when
// destroyed. onPicture runs on the raising thread after the line is added.
class PictureListener {
public:
    using P = FComSessionPicture;

    PictureListener(P& service, Journal& journal) : m_service(service), m_journal(journal)
    {
        each([this](auto& event, auto method) { event.add(delegate(method)); });
    }
    ~PictureListener()
    {
        // Passes newly built delegates for the same object and methods, as the ones added earlier
        // were not kept.
        each([this](auto& event, auto method) { event.remove(delegate(method)); });
    }
    PictureListener(const PictureListener&) = delete;
    PictureListener& operator=(const PictureListener&) = delete;

    std::function<void(const std::string& event, int client, const std::wstring& name)> onPicture;

private:
    template <class A>
    FEventDelegate<PictureListener, P, A>* delegate(void (PictureListener::*method)(P*, A&))
    {
        return new FEventDelegate<PictureListener, P, A>(this, method);
    }
    // The one place that pairs events with handlers. As adding and removing both run through it,
    // an event listed here is also unsubscribed.
    template <class F>
    void each(F f)
    {
        f(m_service.PictureNotified, &PictureListener::notified);
        f(m_service.PictureReceived, &PictureListener::received);
        f(m_service.PictureCleared, &PictureListener::cleared);
        f(m_service.UnknownReceived, &PictureListener::unknown);
        f(m_service.SoundNotified, &PictureListener::soundNotified);
        f(m_service.SoundReceived, &PictureListener::sound);
        f(m_service.SoundCleared, &PictureListener::soundCleared);
    }
    template <class A>
    void note(const char* event, const A& arg)
    {
        // The line is written before onPicture runs, so the callback can already find it in the
        // journal.
        m_journal.add(std::string(event) + " " + std::to_string(arg.iClientId) + " " + narrowName(arg.strName));
        if (onPicture) {
            const wchar_t* name = arg.strName.c_str();
            // Building a std::wstring from a null pointer is undefined, hence the empty string for
            // a missing name.
            onPicture(event, arg.iClientId, name != nullptr ? std::wstring(name) : std::wstring());
        }
    }
    void notified(P*, P::PictureArg& arg) { note("notified", arg); }
    void received(P*, P::PictureArg& arg) { note("received", arg); }
    void cleared(P*, P::PictureArg& arg) { note("cleared", arg); }
    void unknown(P*, P::PictureArg& arg) { note("unknown", arg); }
    void soundNotified(P*, P::SoundArg& arg) { note("sound-notified", arg); }
    void sound(P*, P::SoundArg& arg) { note("sound", arg); }
    void soundCleared(P*, P::SoundArg& arg) { note("sound-cleared", arg); }

    P& m_service;
    Journal& m_journal;
};

}  // namespace FSpace::Testing
