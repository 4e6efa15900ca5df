// User-manager content as the server could send it, through the session's
// dispatcher into a user manager: the first byte picks the root element
// ("GetUsersChunk", "User", "Group", "Role", "UserManagerSettings") and
// whether a transfer ends after it; the rest is the element's inner text
// (counts, GUIDs, times and root-node lists included). The objects of a
// kind are bounded low, so a long run keeps its memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComUserManager.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Harness : ScriptedSession {
    Harness() { FComSetUserManagerMaxObjects(500); }
    FUserManager manager{FReference<FComSession>(session.get())};
};

const char* const Roots[] = {"GetUsersChunk", "User", "Group", "Role", "UserManagerSettings"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static Harness h;
    const uint8_t pick = data[0];
    const std::string root = Roots[pick % 5];
    const std::string inner(reinterpret_cast<const char*>(data + 1), size - 1);
    h.packager->enqueue(frameOf("<" + root + ">" + inner + "</" + root + ">", std::string()));
    h.session->onPackageReceived(h.packager, 0);
    if ((pick & 0x80) != 0) {
        h.packager->enqueue(frameOf(std::string("<GetUsersReply><base><bSuccess>") +
                                        ((pick & 0x40) != 0 ? "true" : "false") + "</bSuccess></base></GetUsersReply>",
                                    std::string()));
        h.session->onPackageReceived(h.packager, 0);
    }
    FUserInfoMsg message;
    h.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"Abcdef1!"), message);
    h.packager->clearSent();
    return 0;
}
