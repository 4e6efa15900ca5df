#pragma once

// A network namespace of the tests' own: a child that sleeps in a new one
// (unshare -n) holds it, a thread joins it with setns, and ip runs in it
// through nsenter. Where namespaces cannot be made here, available() says
// so once.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FUniqueFd.h"
#include "PeerProcess.h"

namespace FSpace::Testing {

class NetNamespace {
public:
    static bool available()
    {
        static const bool probed = std::system("unshare -n true >/dev/null 2>&1") == 0;
        return probed;
    }

    NetNamespace()
    {
        if (!available() || !m_holder.start({"unshare", "-n", "sleep", "100000"}, false)) {
            return;
        }
        struct stat own{};
        ::stat("/proc/self/ns/net", &own);
        const std::string path = "/proc/" + std::to_string(m_holder.pid()) + "/ns/net";
        // Ready once the child runs in a namespace other than ours.
        m_ok = waitUntil(
            [&] {
                struct stat theirs{};
                return ::stat(path.c_str(), &theirs) == 0 && theirs.st_ino != own.st_ino;
            },
            30000, 5);
    }
    bool ok() const { return m_ok; }
    // The calling thread joins the namespace.
    bool enter() const
    {
        const FSpace::FUniqueFd space(
            ::open(("/proc/" + std::to_string(m_holder.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        return space && ::setns(space.get(), CLONE_NEWNET) == 0;
    }
    // ip with the arguments in the namespace; its exit status.
    int ip(const std::string& arguments) const
    {
        const std::string command =
            "nsenter -t " + std::to_string(m_holder.pid()) + " -n ip " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    ChildProcess m_holder;
    bool m_ok = false;
};

}  // namespace FSpace::Testing
