// Arbitrary bytes as the service's "settings.xml": the three readers on any
// setting name the bytes hold, and the service built from the file. Besides
// staying within the input: a service builds only with a client path, its
// waits and state intervals follow their rules, and the readers agree with
// getString.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FXmlConfigFile.h"
#include "RemoteBytes.h"
#include "service_fuzz.h"

using namespace ServiceFuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    FXmlConfigFile settings;
    if (settings.loadFromBytes(bytes.data(), bytes.size()) == 0) {
        for (const wchar_t* key : {L"KalmoClient", L"State", L"NoConnectionWaitTime", L"DirectConnectionServer", L"a"}) {
            FGStr<wchar_t> text;
            const bool found = settings.getString(key, text);
            const unsigned int number = settings.getInteger(key, 12345);
            if (!found || text.isEmpty()) {
                check(number == 12345);
            } else {
                check(number == FXmlConfigFile::readNumber(text.c_str()));
            }
            FList<FGStr<wchar_t>> list;
            check(settings.getStringList(key, list) == found);
            for (const FGStr<wchar_t>& item : list) {
                check(!item.isEmpty());
            }
            FMap<FGStr<wchar_t>, unsigned int> map;
            check(settings.getIntegerMap(key, L"key", L"interval", map) == found);
            for (const auto& pair : map) {
                check(!pair.key.isEmpty());
            }
        }
    }

    Rig& r = rig();
    check(r.root.writeSettings(bytes));
    {
        std::unique_ptr<KmoHostService> service = r.build();
        if (service) {
            check(!service->clientProgramPath().isEmpty());
            for (const auto& state : service->stateIntervals()) {
                check(state.value != 0 && (state.value < 0 || state.value >= 30));
            }
            const std::string folder = narrowBytes(service->logFolder());
            check(!folder.empty() && folder.back() == '/');
            check(folder.compare(0, r.root.path().size(), r.root.path()) == 0);
        }
    }
    r.clean();
    return 0;
}
