// What a service sends the loopback server's service side: any header under
// any of the four request names, answered as each script says. Nothing may
// crash; every answer is exactly one reply record of the request's reply
// name that reads back; a silent script answers nothing; every request is
// kept with its root. The first byte picks request and script, the rest is
// the header's inner XML (or, with the top bit, the whole header).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FEncXml.h"
#include "LoopbackServiceAdmin.h"
#include "LoopbackSessionServer.h"
#include "service_fuzz.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using ServiceFuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LoopbackSessionServer* server = new LoopbackSessionServer();
    if (size == 0) {
        return 0;
    }
    // One per input: what a long run keeps would make every input a leak check.
    auto admin = std::make_unique<LoopbackServiceAdmin>(*server);
    const auto request = static_cast<LoopbackServiceAdmin::Request>(data[0] % LoopbackServiceAdmin::RequestKinds);
    LoopbackServiceAdmin::Script script;
    script.kind = static_cast<LoopbackServiceAdmin::Script::Kind>((data[0] >> 2) % 3);
    script.failuresFirst = (data[0] >> 4) & 1;
    script.code = data[0];
    script.text = L"fuzz <&>";
    admin->script(request, script);
    const std::string root = LoopbackServiceAdmin::nameOf(request);
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string header = (data[0] & 0x80) != 0 ? rest.c_str() : "<" + root + ">" + rest.c_str() + "</" + root + ">";
    const size_t before = admin->requestCount();
    const auto replies = admin->answer(0, root, header);
    check(admin->requestCount() == before + 1);
    check(replies.size() <= 1);
    check(script.kind != LoopbackServiceAdmin::Script::Kind::Silent || script.failuresFirst > 0 || replies.empty());
    for (const std::string& reply : replies) {
        FEncXmlDocument<char> document;
        check(document.loadXml(reply.c_str()) && document.m_root);
        check(std::string(document.m_root->TagName().c_str()) == root + "Reply");
    }
    check(admin->requests().size() == 1 && admin->requests()[0].root == root);
    return 0;
}
