#pragma once

// Pictures waiting for output, chained through CPicture::outputLink (not owned:
// each also sits in the store). The top is the last pushed, which the decoder
// keeps as the smallest POC waiting.

#include "CPicture.h"

namespace com::morvane::h264 {

class CDeliveryStack {
public:
    // Most pictures that may wait; the decoder delivers the top before pushing
    // beyond it, so a peer's POCs cannot make pictures pile up.
    static constexpr int kMaxWaiting = 16;

    // Clears the picture's released-from-output flag and links it on top, unless
    // it is already the top.
    void push(CPicture* pic);
    CPicture* pop();
    // The top only if its POC is not above poc, else null.
    CPicture* pop(int poc);
    CPicture* top() const { return m_head; }
    int size() const { return m_size; }
    bool contains(const CPicture* pic) const;
    // Unlinks pic wherever it is.
    void remove(const CPicture* pic);

private:
    CPicture* m_head = nullptr;
    int m_size = 0;
};

} // namespace com::morvane::h264
