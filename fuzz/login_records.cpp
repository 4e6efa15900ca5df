// A login-records file of any bytes: the lookups read whole records only,
// each field to its size, and find what a graphical record names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FSysInfoSession.h"
#include "FSysRoot.h"

using namespace FSpace;

namespace {

std::string prepareRoot()
{
    char pattern[] = "/tmp/kfuzz-utmp-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    const std::string root = made;
    ::setenv(FSysRoot::EnvironmentVariable, root.c_str(), 1);
    std::string folder = root + "/var";
    ::mkdir(folder.c_str(), 0755);
    folder += "/run";
    ::mkdir(folder.c_str(), 0755);
    return folder + "/utmp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = prepareRoot();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    const ssize_t written = ::write(fd, data, size);
    ::close(fd);
    if (written != static_cast<ssize_t>(size)) {
        return 0;
    }
    const FRef<FSysInfoSession> last = FOSXSysInfoSession::getLastLoginSession();
    if (last) {
        const FGStr<wchar_t> user = last->getProperty(L"WTSUserName");
        FGStr<char> name;
        name.appendValueOf(user.c_str());
        // The newest graphical login's user has a graphical login.
        if (!name.isEmpty() && !(name == "loginwindow")) {
            const FSysInfoSession session = FOSXSysInfoSession::getLoginSessionForUser(name.c_str());
            if (session.IsConsole()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
