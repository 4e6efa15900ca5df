/*
 * Keeps NAL units in a singly linked list that serves as a queue or as a store sorted by key. In
 * owning mode entries hold their own copy of the bytes, otherwise just the caller's pointer, which
 * must then outlive them. pop() hands an entry over unlinked, and deleteNALU() releases it.
 */
#include "CNALUContainer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace com::morvane::h264 {

CNALUContainer::~CNALUContainer() { clear(); }

void CNALUContainer::clear()
{
    while (SNALU* e = pop())
        deleteNALU(e);
}

SNALU* CNALUContainer::makeEntry(const unsigned char* data, int length, int key)
{
    SNALU* e = new SNALU;
    e->length = length;
    e->key = key;
    if (m_owning) {
        // The copy is rounded up to whole 4-byte words with zeros behind the data: 5 bytes take 8,
        // and an empty unit takes 4.
        const std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~std::size_t(3);
        auto* copy = static_cast<unsigned char*>(std::calloc(padded == 0 ? 4 : padded, 1));
        if (copy == nullptr) {
            delete e;
            throw std::bad_alloc();
        }
        if (length > 0)
            std::memcpy(copy, data, static_cast<std::size_t>(length));
        e->data = copy;
    } else {
        e->data = const_cast<unsigned char*>(data);
    }
    return e;
}

void CNALUContainer::addAscending(const unsigned char* data, int length, int key)
{
    // Made before the list is touched, so a failed allocation changes nothing.
    SNALU* e = makeEntry(data, length, key);
    SNALU* prev = nullptr;
    SNALU* cur = m_head;
    while (cur != nullptr && cur->key < key) {
        prev = cur;
        cur = cur->next;
    }
    // An equal key means replacement: the new entry takes over the old one's place, and the tail
    // if it was last.
    if (cur != nullptr && cur->key == key) {
        e->next = cur->next;
        if (m_tail == cur)
            m_tail = e;
        cur->next = nullptr;
        deleteNALU(cur);
    } else {
        e->next = cur;
        if (cur == nullptr)
            m_tail = e;
    }
    if (prev == nullptr)
        m_head = e;
    else
        prev->next = e;
}

void CNALUContainer::add2Beginning(unsigned char* data, int length)
{
    SNALU* e = makeEntry(data, length, -1);
    e->next = m_head;
    m_head = e;
    if (m_tail == nullptr)
        m_tail = e;
}

void CNALUContainer::add2End(unsigned char* data, int length)
{
    SNALU* e = makeEntry(data, length, -1);
    if (m_tail == nullptr)
        m_head = e;
    else
        m_tail->next = e;
    m_tail = e;
}

SNALU* CNALUContainer::getNALU(int key) const
{
    // The walk stops at the first key not below the wanted one, which relies on the ascending
    // order kept by addAscending.
    SNALU* cur = m_head;
    while (cur != nullptr && cur->key < key)
        cur = cur->next;
    return cur != nullptr && cur->key == key ? cur : nullptr;
}

SNALU* CNALUContainer::pop()
{
    SNALU* e = m_head;
    if (e == nullptr)
        return nullptr;
    m_head = e->next;
    if (m_head == nullptr)
        m_tail = nullptr;
    e->next = nullptr;
    return e;
}

void CNALUContainer::deleteNALU(SNALU* entry)
{
    if (entry == nullptr)
        return;
    if (m_owning)
        std::free(entry->data);
    delete entry;
}

} // namespace com::morvane::h264
