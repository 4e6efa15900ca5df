// What the session server sends the service, as packages ready on its
// packager, through the service's dispatch: frames or none, plain or
// compressed headers, XML or not, the service's records with arbitrary
// children. Every ready package is taken in one call, none is left, and no
// package reaches more than one handler. An input is a run of packages,
// each a kind byte, a 2-byte length and that many bytes:
//  0: the bytes as the package's content;
//  1: a plain frame with the bytes as its header;
//  2: a compressed frame of that header;
//  3: a record: the first byte picks the root name, the rest is its inner XML.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FComHeaderCompression.h"
#include "FComMessage.h"
#include "FComScriptedPackager.h"
#include "service_fuzz.h"

using namespace FSpace;
using ServiceFuzz::check;

namespace {

const char* const Roots[] = {"RegisterServiceReply",       "UnregisterServiceReply",
                             "UpdateServiceStateReply",    "UpdateServiceRegistrationReply",
                             "ServiceConnectNotification", "ServiceWOLNotification",
                             "ServiceAutoUpdateNotification", "CapabilityHandshakeReply"};

// Handlers that only count: the real ones send, wait and store.
class CountingService : public KmoHostService {
public:
    using KmoHostService::KmoHostService;
    ~CountingService() override { stopServiceThreads(); }
    size_t calls = 0;
    void onRegisterService(bool, int, const wchar_t*, FGUID) override { ++calls; }
    void onUnregisterService(bool, int, const wchar_t*) override { ++calls; }
    void onUpdateServiceState(bool, int, const wchar_t*, const wchar_t*) override { ++calls; }
    void onUpdateServiceRegistration(bool, int) override { ++calls; }
    void onServiceConnect(const wchar_t*, const wchar_t*) override { ++calls; }
    void onServiceAutoUpdateNotification(const wchar_t*) override { ++calls; }
    void onServiceWOLNotification(const wchar_t*) override { ++calls; }
    void addLogRecord(const FLogRecord&) override {}
};

std::string frameOf(const std::string& header, bool compressed)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    if (compressed) {
        // The encoder takes XML alone; other text stays plain.
        try {
            FComMessageEncoder(true).encode(message);
        } catch (const FException&) {
        }
    }
    const FRef<TFBinary<unsigned char>> bytes = message.serialize();
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()))
                 : std::string();
}

CountingService& service()
{
    static CountingService* instance = [] {
        ServiceFuzz::Rig& rig = ServiceFuzz::rig();
        check(rig.root.writeSettings(
            ServiceFuzz::ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
        return new CountingService(rig.host, rig.platform);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CountingService& target = service();
    FRef<FSpace::Testing::FComScriptedPackager> packager(new FSpace::Testing::FComScriptedPackager());
    int32_t id = 0;
    size_t at = 0;
    while (at + 3 <= size && id < 64) {
        const uint8_t kind = data[at] % 4;
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1]) | (data[at + 2] << 8), size - at - 3);
        std::string bytes(reinterpret_cast<const char*>(data + at + 3), length);
        at += 3 + length;
        std::string content;
        switch (kind) {
        case 0:
            content = bytes;
            break;
        case 1:
        case 2:
            content = frameOf(bytes.c_str(), kind == 2);
            break;
        default: {
            const char* root = Roots[bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % std::size(Roots)];
            const std::string inner = bytes.empty() ? std::string() : bytes.substr(1);
            content = frameOf(std::string("<") + root + ">" + inner.c_str() + "</" + root + ">", false);
            break;
        }
        }
        packager->enqueue(content, ++id);
    }
    const size_t before = target.calls;
    target.onPackageReceived(packager.get(), id);
    check(!packager->getPackage(0));
    check(target.calls - before <= static_cast<size_t>(id));
    return 0;
}
