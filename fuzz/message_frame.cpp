// Message frames come from the session server inside every data package, and
// a frame of encoding 2 has its header expanded before it is dispatched.
// Besides staying within the input: a frame that reads must write back as the
// same bytes, owning and viewing buffers must read alike, and whatever the
// expander writes must compress and expand back to itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FComHeaderCompression.h"
#include "FComMessage.h"
#include "FType.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::string headerOf(const FComMessage& m)
{
    const TFBinary<unsigned char> h = m.Header();
    return h.Size() > 0 ? std::string(reinterpret_cast<const char*>(h.Data()), static_cast<size_t>(h.Size())) : std::string();
}

std::string contentOf(const FComMessage& m)
{
    const char* p = static_cast<const char*>(static_cast<const void*>(m));
    return m.ContentLength() > 0 ? std::string(p, static_cast<size_t>(m.ContentLength())) : std::string();
}

void fuzzFrame(const uint8_t* data, size_t size)
{
    // Exactly sized copies, so the sanitizer sees any read past the input.
    std::vector<unsigned char> viewed(data, data + size);
    TFBinary<unsigned char> owning(data, static_cast<long>(size));
    TFBinary<unsigned char> view;
    view.setData(viewed.empty() ? nullptr : viewed.data(), static_cast<long>(viewed.size()), false);

    FComMessage a(FComMessage::EncodingPlain);
    FComMessage b(FComMessage::EncodingPlain);
    const bool readA = a.deserializeBin(owning);
    const bool readB = b.deserializeBin(view);
    check(readA == readB);
    check(owning.Size() == view.Size());
    if (!readA) {
        check(a.TotalLength() == 8 && a.HeaderLength() == 0);
        return;
    }
    check(headerOf(a) == headerOf(b) && contentOf(a) == contentOf(b) && a.Encoding() == b.Encoding());
    check(a.ContentLength() >= 0 && a.TotalLength() == 8 + a.HeaderLength() + a.ContentLength());
    check(static_cast<size_t>(a.TotalLength()) <= size);

    // Plain length fields of 32768 and more are written back in the long form.
    const uint32_t lengthField = data[4] | (data[5] << 8);
    const uint32_t encodingField = data[6] | (data[7] << 8);
    if (lengthField < 32768 || (encodingField >= 101 && encodingField <= 899)) {
        FRef<TFBinary<unsigned char>> frame = a.serialize();
        check(!frame.isNull() && frame->Size() == a.TotalLength());
        check(std::memcmp(frame->Data(), data, static_cast<size_t>(frame->Size())) == 0);
    }
}

void fuzzExpansion(const uint8_t* data, size_t size)
{
    if (size >= 32768) {
        return;
    }
    FComMessage m(FComMessage::EncodingPlain);
    std::vector<unsigned char> frame(8);
    const uint32_t total = static_cast<uint32_t>(8 + size);
    frame[0] = static_cast<unsigned char>(total);
    frame[1] = static_cast<unsigned char>(total >> 8);
    frame[2] = static_cast<unsigned char>(total >> 16);
    frame[3] = static_cast<unsigned char>(total >> 24);
    frame[4] = static_cast<unsigned char>(size);
    frame[5] = static_cast<unsigned char>(size >> 8);
    frame[6] = 2;
    frame.insert(frame.end(), data, data + size);
    TFBinary<unsigned char> buffer;
    buffer.setData(frame.data(), static_cast<long>(frame.size()), false);
    if (!m.deserializeBin(buffer)) {
        return;
    }
    // The dictionary is only read after construction; one pair serves every run.
    static FComMessageEncoder decoder(false);
    static FComMessageEncoder encoder(true);
    check(decoder.decode(m) == 0);
    check(m.Encoding() == FComMessage::EncodingCompressed);
    const std::string expanded = headerOf(m);
    check(expanded.find('\0') == std::string::npos);
    check(m.TotalLength() == 8 + static_cast<int32_t>(expanded.size()));

    // The compressor fails exactly on a "<" with no ">" after it.
    const size_t lastOpen = expanded.rfind('<');
    const size_t lastClose = expanded.rfind('>');
    const bool unterminated = lastOpen != std::string::npos && (lastClose == std::string::npos || lastClose < lastOpen);

    FComMessage again(FComMessage::EncodingPlain);
    again.Header(expanded.c_str());
    bool threw = false;
    try {
        check(encoder.encode(again) == 0);
    } catch (const FException&) {
        threw = true;
    }
    check(threw == unterminated);
    if (threw) {
        check(headerOf(again) == expanded && again.Encoding() == FComMessage::EncodingPlain);
        return;
    }
    check(again.Encoding() == FComMessage::EncodingCompressed);
    check(encoder.decode(again) == 0);
    check(headerOf(again) == expanded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzFrame(data, size);
    fuzzExpansion(data, size);
    return 0;
}
