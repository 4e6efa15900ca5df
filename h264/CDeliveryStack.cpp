/*
 * Chains waiting pictures last in, first out through a link inside each picture, so waiting costs
 * no allocation.
 */
#include "CDeliveryStack.h"

namespace com::morvane::h264 {

void CDeliveryStack::push(CPicture* pic)
{
    if (pic == nullptr || pic == m_head)
        return;
    pic->releasedFromOutput = false;
    pic->outputLink = m_head;
    m_head = pic;
    ++m_size;
}

CPicture* CDeliveryStack::pop()
{
    CPicture* pic = m_head;
    if (pic != nullptr) {
        m_head = pic->outputLink;
        pic->outputLink = nullptr;
        --m_size;
    }
    return pic;
}

// Looks only at the top, so callers repeat it until null: with 4 above 8, pop(6) gives 4, then
// null.
CPicture* CDeliveryStack::pop(int poc)
{
    if (m_head == nullptr || m_head->poc > poc)
        return nullptr;
    return pop();
}

bool CDeliveryStack::contains(const CPicture* pic) const
{
    for (const CPicture* p = m_head; p != nullptr; p = p->outputLink) {
        if (p == pic)
            return true;
    }
    return false;
}

void CDeliveryStack::remove(const CPicture* pic)
{
    // Walking the links themselves lets the head be unlinked like any other entry.
    for (CPicture** link = &m_head; *link != nullptr; link = &(*link)->outputLink) {
        if (*link == pic) {
            *link = pic->outputLink;
            const_cast<CPicture*>(pic)->outputLink = nullptr;
            --m_size;
            return;
        }
    }
}

} // namespace com::morvane::h264
