#include "FPortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace FTest {

namespace {

int openPortLockFile(unsigned short port, const std::string& address)
{
    const std::string path = "/tmp/kmo-test-port-" + address + "-" + std::to_string(port) + ".lock";
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

FPortLock::FPortLock(unsigned short port, const std::string& address) : m_address(address)
{
    if (m_address.empty()) {
        for (int host = 1; host <= 250 && m_fd < 0; ++host) {
            const std::string candidate = "127.0.5." + std::to_string(host);
            const int fd = openPortLockFile(port, candidate);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                m_address = candidate;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (m_fd >= 0) {
            return;
        }
        m_address = "127.0.5.1";
    }
    m_fd = openPortLockFile(port, m_address);
    if (m_fd >= 0) {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FPortLock::~FPortLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

}  // namespace FTest
