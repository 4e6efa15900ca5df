#pragma once

#include <string>

#include "FUniqueFd.h"

namespace FTest {

// Exclusive use of a fixed port of one loopback address among all the
// machine's processes (tests and servers). Without an address the lock takes the first
// address of 127.0.5.1 to 127.0.5.250 that no other process holds at that
// port (waiting only when all are held), so users of one fixed port run at
// once.
class FPortLock {
public:
    explicit FPortLock(unsigned short port, const std::string& address = "127.0.0.1");
    ~FPortLock();
    FPortLock(const FPortLock&) = delete;
    FPortLock& operator=(const FPortLock&) = delete;

    const std::string& address() const { return m_address; }

private:
    FSpace::FUniqueFd m_fd;
    std::string m_address;
};

}  // namespace FTest
