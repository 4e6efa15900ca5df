// Arbitrary server versions and capability strings through
// "CapabilityHandshakeReply" in the offline state: the bytes up to the first
// zero byte are the version, the rest the capability string; both travel as
// the record's XML in a message frame through the receive path.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComMessage.h"
#include "FComStructs.h"
#include "FEncStruct.h"
#include "FLog.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

FSessionSettings mediaServerOff()
{
    FSessionSettings settings;
    settings.bMediaServerOff = true;
    return settings;
}

struct Harness : ScriptedSession {
    Harness() : ScriptedSession(mediaServerOff())
    {
        session->updateState(FComSession::StateOffline);
        packager->setTransporterName("HTTP");
    }
};

FGStr<wchar_t> widened(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<wchar_t>(data[i]));
    }
    return FGStr<wchar_t>(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    size_t split = 0;
    while (split < size && data[split] != 0) {
        ++split;
    }
    Structs::CapabilityHandshakeReply reply;
    reply.strVersion = widened(data, split);
    reply.strCapabilities = split < size ? widened(data + split + 1, size - split - 1) : FGStr<wchar_t>();
    FMStr<char> header;
    FEncXmlTools<char>::serializeStructure(reply, header, true);

    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    harness.packager->enqueue(std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size())));
    harness.session->onPackageReceived(harness.packager, 0);
    harness.session->clearRecords();
    harness.packager->clearSent();
    return 0;
}
