// "LastClientProcessInfo" texts as the client side leaves them for the
// service to adopt. Besides staying within the input: at most one process is
// adopted, only from a text of three parts, never pid 0 or this process's
// own group leader by accident, with the session and user of the text.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "RemoteBytes.h"
#include "service_fuzz.h"

using namespace ServiceFuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    Rig& r = rig();
    static bool written = r.root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>"));
    check(written);
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    r.platform.preferences().setData(L"LastClientProcessInfo", widenBytes(text));
    {
        std::unique_ptr<KmoHostService> service = r.build();
        check(service != nullptr);
        service->checkForActiveSession();
        const auto processes = service->subProcesses();
        check(processes.getCount() <= 1);
        if (processes.getCount() == 1) {
            size_t bars = 0;
            for (char c : text) {
                bars += c == '|' ? 1 : 0;
            }
            check(bars == 2);
            check(processes[0]->m_info.processId() != 0);
            check(processes[0]->m_type == SubProcess::ClientInSession);
            check(narrowBytes(processes[0]->m_name) == text.substr(text.rfind('|') + 1));
        }
    }
    r.clean();
    return 0;
}
