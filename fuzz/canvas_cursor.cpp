// A peer's cursor record through the viewer's renderer and stream object
// into the canvas, and cursor pixels of any size and length straight in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FComSessionEngine.h"
#include "FOCEngineRemoteStream.h"
#include "FOCRemoteStreamCanvas.h"
#include "input_reader.h"
#include "osx_renderer.h"

using namespace FSpace;
using FSpace::Testing::Reader;

// Runs the input through the canvas twice: first whole, as a cursor record passed to the renderer,
// then cut into sizes, hot spot and pixels handed straight to the canvas.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FRef<FEngineImageRenderer> renderer(new osx_renderer());
    FRef<FComSessionEngineRemoteStream> engineStream(new FComSessionEngineRemoteStream(
        FRef<FEngineDecompressor>(), renderer, FEngineKey(2, 1, 1), FReference<FComSessionEngine>()));
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    {
        // The stream lives only in this block, while the canvas is shared and outlasts it, so the
        // direct calls below run after the stream is gone.
        FOCEngineRemoteStream stream(&engineStream);
        stream.setRenderingDelegate(canvas);
        stream.attachToRenderer();
        canvas->initializeSize(64, 64);
        // The downcast holds because the renderer was created above as an osx_renderer.
        static_cast<osx_renderer*>(renderer.get())->PutCursorData(fMakeBytes(data, static_cast<long>(size)));
        static_cast<osx_renderer*>(renderer.get())->MousePos(FWinCoords{static_cast<int>(size), 3});
        static_cast<osx_renderer*>(renderer.get())->MouseVisible(true);
    }
    // Reading starts again at the first byte, so the same bytes serve both routes.
    Reader in(data, size);
    // The remainder keeps each side between 0 and 69: a byte of 75 gives 5, and 70 gives an empty
    // side.
    const double width = in.byte() % 70;
    const double height = in.byte() % 70;
    const double hotX = in.number();
    const double hotY = in.number();
    const std::string rest = in.rest();
    TFBinary<unsigned char> pixels(reinterpret_cast<const unsigned char*>(rest.data()), static_cast<long>(rest.size()));
    // The pixel length is whatever input is left, so it need not match width times height.
    canvas->cursorData(&pixels, width, height, hotX, hotY);
    canvas->mousePosition(hotX, -hotY);
    // A 5 by 3 cursor must hold exactly 15 pixels here, and one with a zero side none.
    const FOCRemoteStreamCanvas::Cursor cursor = canvas->cursor();
    // The shape kept always covers the size kept with it.
    if (cursor.pixels.size() != static_cast<size_t>(cursor.width) * static_cast<size_t>(cursor.height))
        __builtin_trap();
    return 0;
}
