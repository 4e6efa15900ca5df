#pragma once

// The picture store of one codec instance: the picture being built, the short-
// and long-term reference pictures and a pool of free pictures; picture order
// counts, reference marking and the reference picture lists of each picture.
// Every picture sits in exactly one of current, short-term list, long-term list
// or pool. Single-threaded.

#include <cstdint>

#include "CPicture.h"

namespace com::morvane::h264 {

class CParamCenter;

// Pictures chained through CPicture::storeLink.
struct CRefStack {
    CPicture* head = nullptr;
    int32_t count = 0;
    void push(CPicture* pic);
    // Unlinks pic; false when it is not in the chain.
    bool remove(CPicture* pic);
};

struct CShortRefStack : CRefStack {
    // The oldest (last) entry, unlinked; null when empty.
    CPicture* pop_last();
};

struct CPicPool {
    CPicture* head = nullptr;
    // False for null; a release-by-destroy picture is destroyed, any other linked
    // at the head.
    bool push(CPicture* pic);
};

class CPicManager {
public:
    // Reference pictures a stream may keep, and list entries a slice may use.
    static constexpr int kMaxRefFrames = 16;
    static constexpr int kMaxListEntries = 32;

    explicit CPicManager(CParamCenter* center);
    virtual ~CPicManager();
    CPicManager(const CPicManager&) = delete;
    CPicManager& operator=(const CPicManager&) = delete;

    // Prepares the current picture and both lists for a new picture; 0 or a code.
    int newPic(bool encoder);
    int calcPicOrderCnt(bool encoder);
    int constructRefPicList();
    int RefPicReorder();
    void resetRefList();
    // Marks the complete current picture and gives it up to a list or the pool.
    int markRefPic();
    bool isReferenceAvailable() const;

    CPicture* current() const { return m_current; }
    CPicture* const* list(int i) const { return i == 0 ? m_list0 : m_list1; }
    int listCount(int i) const { return i == 0 ? m_count0 : m_count1; }
    const CShortRefStack& shortTerm() const { return m_short; }
    const CRefStack& longTerm() const { return m_long; }
    int32_t maxLongTermFrameIdx() const { return m_maxLongTermFrameIdx; }
    // Abandons the current picture without marking it (it is reused by the next newPic).
    void dropCurrent();

    // The encoder's search range in list 0, set by the encoder before newPic(true).
    uint32_t encRangeFirst = 0;
    uint32_t encRangeLast = 0;

protected:
    // A picture to build into: the current one still held, else from the pool, else new.
    virtual CPicture* takeFreePicture(bool encoder);
    void release(CPicture* pic);
    int refCount() const { return m_short.count + m_long.count; }
    CPicture* findShort(int32_t picNum) const;
    CPicture* findLong(int32_t longTermPicNum) const;
    void insertLong(CPicture* pic);
    void clearLists();
    uint32_t nextUid() { return ++m_uid; }

    CParamCenter* m_center;
    CPicture* m_current = nullptr;
    uint32_t m_prevFrameNum = 0;
    int32_t m_prevFrameNumOffset = 0;
    bool m_prevMmco5 = false;
    CShortRefStack m_short;
    CRefStack m_long;
    CPicPool m_pool;
    CPicture* m_list0[kMaxListEntries + 1] = {};
    CPicture* m_list1[kMaxListEntries + 1] = {};
    uint16_t m_count0 = 0;
    uint16_t m_count1 = 0;
    int32_t m_prevRefTopPoc = 0;
    int32_t m_prevRefPocMsb = 0;
    int32_t m_prevRefPocLsb = 0;
    bool m_prevRefMmco5 = false;
    int32_t m_maxLongTermFrameIdx = -1;
    uint32_t m_uid = 0;
};

} // namespace com::morvane::h264
