// X-Resource QueryClientIds replies as the window list takes a window's
// process id from them: any id count, masks, value lengths and values, in a
// reply buffer of the size XCB hands over (the 32-byte head and the reply's
// length in 4-byte units). The id read never reaches past the reply, and is
// one the reply holds under the local-client-pid mask, or 0.
// Layout: one byte of announced id count, then the reply's body as given
// (padded to 4 bytes like the wire).

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FX11WindowReader.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096) {
        return 0;
    }
    const size_t body = size - 1;
    const size_t words = (body + 3) / 4;
    // Exactly the reply's bytes, so that a read past them is caught.
    const size_t total = sizeof(xcb_res_query_client_ids_reply_t) + words * 4;
    std::unique_ptr<unsigned char, Testing::MallocFreed> buffer(static_cast<unsigned char*>(std::malloc(total)));
    std::memset(buffer.get(), 0, total);
    auto* head = reinterpret_cast<xcb_res_query_client_ids_reply_t*>(buffer.get());
    head->response_type = 1;
    head->length = static_cast<uint32_t>(words);
    head->num_ids = data[0];
    std::memcpy(buffer.get() + sizeof *head, data + 1, body);

    const int32_t pid = serverPidOfReply(*head);
    fuzzCheck(pid >= 0);
    if (pid > 0) {
        // Some whole id of the reply carries it under the pid mask.
        bool found = false;
        size_t at = sizeof *head;
        for (uint32_t i = 0; i < head->num_ids && at + sizeof(xcb_res_client_id_value_t) <= total; ++i) {
            xcb_res_client_id_value_t id;
            std::memcpy(&id, buffer.get() + at, sizeof id);
            at += sizeof id;
            const size_t valueBytes = static_cast<size_t>(id.length / 4) * 4;
            if (at + valueBytes > total) {
                break;
            }
            uint32_t first = 0;
            if (valueBytes >= 4) {
                std::memcpy(&first, buffer.get() + at, 4);
            }
            if ((id.spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && valueBytes >= 4 &&
                static_cast<int32_t>(first) == pid) {
                found = true;
                break;
            }
            at += valueBytes;
        }
        fuzzCheck(found);
    }
    return 0;
}
