#pragma once

// A linked queue of NAL units: the NAL reader's queue (not owning: entries point
// into the packet or reassembly buffer) and the SPS and PPS stores (owning: each
// unit copied, padded with zeros to a multiple of 4 bytes, kept in ascending id).

#include <cstdint>

namespace com::morvane::h264 {

struct SNALU {
    SNALU* next = nullptr;
    unsigned char* data = nullptr;  // first byte: the NAL unit header
    int32_t length = 0;             // emulation prevention already removed
    int32_t key = -1;               // parameter-set id in the stores, -1 in the queue
};

class CNALUContainer {
public:
    explicit CNALUContainer(bool owning) : m_owning(owning) {}
    ~CNALUContainer();
    CNALUContainer(const CNALUContainer&) = delete;
    CNALUContainer& operator=(const CNALUContainer&) = delete;

    // Inserts keeping keys ascending; an entry with the same key is replaced.
    void addAscending(const unsigned char* data, int length, int key);
    void add2Beginning(unsigned char* data, int length);
    void add2End(unsigned char* data, int length);
    // The entry with exactly this key, or null.
    SNALU* getNALU(int key) const;
    SNALU* head() const { return m_head; }
    bool empty() const { return m_head == nullptr; }
    // Unlinks and returns the head; null when empty. The caller frees it with deleteNALU.
    SNALU* pop();
    void deleteNALU(SNALU* entry);
    void clear();

private:
    SNALU* makeEntry(const unsigned char* data, int length, int key);

    SNALU* m_head = nullptr;
    SNALU* m_tail = nullptr;
    bool m_owning;
};

} // namespace com::morvane::h264
