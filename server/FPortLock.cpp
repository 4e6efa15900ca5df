#include "FPortLock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace FTest {

namespace {

int openPortLockFile(unsigned short port, const std::string& address)
{
    const std::string path = "/tmp/kmo-test-port-" + address + "-" + std::to_string(port) + ".lock";
    // /tmp is everyone's: a link put there in place of the file is not followed.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Whether a listener could take address:port now. A process that does not
// take these locks (or a forked child still holding a listener) can keep an
// address busy: such an address is passed over.
bool bindable(const std::string& address, unsigned short port)
{
    const FSpace::FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1 &&
           ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
}

}  // namespace

FPortLock::FPortLock(unsigned short port, const std::string& address) : m_address(address)
{
    if (m_address.empty()) {
        for (int host = 1; host <= 250 && !m_fd; ++host) {
            const std::string candidate = "127.0.5." + std::to_string(host);
            FSpace::FUniqueFd fd(openPortLockFile(port, candidate));
            if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && bindable(candidate, port)) {
                m_fd = std::move(fd);
                m_address = candidate;
            }
        }
        if (m_fd) {
            return;
        }
        m_address = "127.0.5.1";
    }
    m_fd.reset(openPortLockFile(port, m_address));
    if (m_fd) {
        while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FPortLock::~FPortLock()
{
    if (m_fd) {
        ::flock(m_fd.get(), LOCK_UN);
    }
}

}  // namespace FTest
