// The viewer's renderer taking a peer's cursor record and forwarding its pixels.

#include <cstddef>
#include <cstdint>

#include "osx_renderer.h"

using namespace FSpace;

namespace {

struct CountingSink : FRemoteStreamSink {
    void initializeDisplaySize(double, double) override {}
    void putFrameData(FRef<TFBinary<unsigned char>>, const FPictureRect&) override {}
    void mouseVisible(bool) override {}
    void mousePosition(double, double) override {}
    // Size and dimensions are compared as doubles at four bytes per pixel: a 2 by 3 cursor must
    // come with exactly 24 bytes. Null pixels trap too, whatever the size.
    void cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height, double, double) override
    {
        // The pixels must cover the size announced with them.
        if (!pixels || static_cast<double>(pixels->Size()) != width * height * 4)
            __builtin_trap();
    }
    void repaint(const FPictureRect&) override {}
    void receivedMonitorThumb(FRef<TFBinary<unsigned char>>) override {}
    bool isEqual(const FRemoteStreamSink* other) const override { return other == this; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The sink outlives every renderer, which is handed only its plain address. The renderer is
    // new for each input, so a cursor set by one input is not there for the next.
    static CountingSink sink;
    osx_renderer renderer;
    renderer.set_objc_remote_stream(&sink);
    renderer.PutCursorData(fMakeBytes(data, static_cast<long>(size)));
    renderer.GetCursor();
    return 0;
}
