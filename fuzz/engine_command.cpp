// Remote-input commands on the sharing side: arbitrary texts from several
// senders through the local stream's parser, with the control answer of each
// command chosen by the input. Each record is sender (1 byte: a controller,
// a client without control or one not in the session), answer (1 byte: bit 0
// a handler refuses control, bit 1 the local user's consent mark), length
// (1) and the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FEngineConferenceCompressor.h"
#include "engine_fuzz.h"

using namespace FSpace;
using namespace FSpace::Testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GrantedEngineHarness h;
    static const int senders[] = {2, 4, 9, 2};
    // A fresh stream per input: the scripted grabber keeps every call it took.
    FRef<FEngineImageGrabber> grabber(new ScriptedGrabber(16, 16, 1));
    FRef<FClipboardSplitterManager> splitters(new FClipboardSplitterManager(50000));
    FComSessionEngineStream stream(grabber,
                                   FRef<FEngineCompressor>(new FEngineConferenceCompressor(grabber, splitters, 256, 256, 0)),
                                   FEngineKey(3, 1, 1), FReference<FComSessionEngine>(h.engine.get()));
    while (size > 0) {
        const int sender = senders[takeBytes(data, size, 1) & 3];
        const uint32_t answer = takeBytes(data, size, 1);
        h.refuse = (answer & 1) != 0;
        h.engine->ControlConsent((answer & 2) != 0);
        size_t length = takeBytes(data, size, 1);
        length = length < size ? length : size;
        const std::string text(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        stream.ProcessCommand(sender, text.c_str());
    }
    return 0;
}
