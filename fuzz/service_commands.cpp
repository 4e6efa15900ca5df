// The server's text commands over a recording container: the client launch
// and the execution thread are counted instead of run, and no bus answers, so
// nothing leaves the process. An input is the command, a zero byte, then the
// parameters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "service_fuzz.h"

using namespace FSpace;
using ServiceFuzz::check;

namespace {

class CommandService : public KmoHostService {
public:
    using KmoHostService::KmoHostService;
    ~CommandService() override { stopServiceThreads(); }
    int launchKalmoClient(const wchar_t*, unsigned int, const wchar_t*) override
    {
        ++launches;
        return 0;
    }
    void threaded_performExecute(unsigned int, bool, FGStr<wchar_t>, FGStr<wchar_t>, FGStr<wchar_t>) override
    {
        ++executions;
    }
    void addLogRecord(const FLogRecord&) override {}
    size_t launches = 0;
    std::atomic<size_t> executions{0};
};

std::unique_ptr<CommandService>& service()
{
    static std::unique_ptr<CommandService> instance;
    return instance;
}

std::wstring wide(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<wchar_t>(data[i]));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static size_t runs = 0;
    static bool once = [] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kmo-fuzz-bus", 1);
        ServiceFuzz::Rig& rig = ServiceFuzz::rig();
        check(rig.root.writeSettings(
            ServiceFuzz::ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
        return true;
    }();
    (void)once;
    // A fresh service now and then, so the schedule maps do not grow for the whole run.
    if (runs++ % 256 == 0) {
        service().reset();
        ServiceFuzz::rig().clean();
        service() = std::make_unique<CommandService>(ServiceFuzz::rig().host, ServiceFuzz::rig().platform);
    }
    size_t split = 0;
    while (split < size && data[split] != 0) {
        ++split;
    }
    const std::wstring command = wide(data, split);
    const std::wstring parameters = split < size ? wide(data + split + 1, size - split - 1) : std::wstring();
    CommandService& target = *service();
    const size_t operations = ServiceFuzz::rig().host.operations().size();
    target.KmoHostService::onServiceConnect(command.c_str(), split < size ? parameters.c_str() : nullptr);
    check(ServiceFuzz::rig().host.operations().size() <= operations + 1);
    return 0;
}
