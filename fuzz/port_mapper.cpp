// Port-mapper messages with arbitrary headers and contents over two mapped
// connections that only count what reaches them. An input is a header, a
// zero byte, then the content.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComMessage.h"
#include "FComScriptedTransporter.h"
#include "KmoRemotePortmapper.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

namespace {

class CountingTransporter : public FTest::FComScriptedTransporter {
public:
    CountingTransporter()
        : FComScriptedTransporter(FRef<FTest::FComTransporterScript>(new FTest::FComTransporterScript("m", true)))
    {
    }
    // Takes the whole buffer as sent: its size is added, the data stays as it is, and the caller
    // is told it succeeded.
    bool send(TFBinary<unsigned char>& data) override
    {
        bytes += static_cast<size_t>(data.Size());
        return true;
    }
    void stopSending() override {}
    void stopReceiving() override {}
    // A running total over all inputs, never reset, so it is read before and after a message.
    size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KmoRemotePortmapper* mapper = nullptr;
    static CountingTransporter* counting = nullptr;
    // Built on the first input and kept, so state in the mapper carries over to later inputs.
    if (!mapper) {
        mapper = new KmoRemotePortmapper();
        counting = new CountingTransporter();
        FRef<KmoRemotePortmapper::Mapping> mapping(new KmoRemotePortmapper::Mapping(L"m", FRef<FComServerSocket>()));
        mapper->addMappingConnection(0, mapping, FRef<FComTransporter>(counting));
        // This transporter has its own count, so the check below measures connection 0 alone.
        mapper->addMappingConnection(1, mapping, FRef<FComTransporter>(new CountingTransporter()));
    }
    size_t split = 0;
    while (split < size && data[split] != 0) {
        ++split;
    }
    const std::string header(reinterpret_cast<const char*>(data), split);
    // For the five bytes "ab", 0, "cd", split is 2, the content size is 5 - 2 - 1 = 2 and the
    // content starts at offset 3. Without a zero byte, split equals size and the content is empty.
    const size_t contentSize = split < size ? size - split - 1 : 0;
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    message.Content(data + split + (split < size ? 1 : 0), static_cast<long>(contentSize));
    const size_t before = counting->bytes;
    mapper->processMessage(message);
    fuzzCheck(counting->bytes - before <= contentSize);
    return 0;
}
