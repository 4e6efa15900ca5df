/*
 * Manages the pictures of an H.264 coder from allocation to reuse. newPic takes a picture from the
 * pool or allocates one, works out its order count from the slice values in the parameter centre,
 * and builds its reference lists. Once it is coded, markRefPic moves it to the short-term or
 * long-term store, or back to the pool, and saves the frame_num and order count state that the
 * next newPic starts from. Stores and pool chain pictures through the same storeLink, so a picture
 * may sit in only one of them at a time.
 */
#include "CPicManager.h"

#include <algorithm>

#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

namespace {

// Sums are made in 64 bits and cut to their low 32, because signed 32-bit overflow is undefined.
// 2147483648 becomes -2147483648.
int32_t trunc32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
} // namespace

// The newest picture becomes the head, which pop_last relies on to find the oldest. The link is
// overwritten, so the picture must not be in another chain.
void CRefStack::push(CPicture* pic)
{
    pic->storeLink = head;
    head = pic;
    ++count;
}

bool CRefStack::remove(CPicture* pic)
{
    // Walking the address of each link rather than the pictures lets the head be unlinked like any
    // other entry.
    for (CPicture** link = &head; *link != nullptr; link = &(*link)->storeLink) {
        if (*link == pic) {
            *link = pic->storeLink;
            pic->storeLink = nullptr;
            --count;
            return true;
        }
    }
    return false;
}

// Unlinks the picture pushed longest ago, the one the sliding window gives up. An empty stack
// gives null.
CPicture* CShortRefStack::pop_last()
{
    if (head == nullptr)
        return nullptr;
    CPicture** link = &head;
    while ((*link)->storeLink != nullptr)
        link = &(*link)->storeLink;
    CPicture* last = *link;
    *link = nullptr;
    --count;
    return last;
}

// After a true result the caller must not use the picture again, since it may have been deleted
// rather than pooled. False means null was passed.
bool CPicPool::push(CPicture* pic)
{
    if (pic == nullptr)
        return false;
    if (pic->releaseByDestroy) {
        delete pic;
        return true;
    }
    pic->storeLink = head;
    head = pic;
    return true;
}

// The centre is borrowed, not owned, and has to outlive the manager.
CPicManager::CPicManager(CParamCenter* center) : m_center(center) {}

CPicManager::~CPicManager()
{
    // The next link is read before the delete that destroys it.
    auto destroyChain = [](CPicture* p) {
        while (p != nullptr) {
            CPicture* next = p->storeLink;
            delete p;
            p = next;
        }
    };
    delete m_current;
    destroyChain(m_pool.head);
    destroyChain(m_long.head);
    destroyChain(m_short.head);
}

// The picture must already be unlinked from its store, because the pool reuses storeLink and the
// old chain would then run on into the pool.
void CPicManager::release(CPicture* pic)
{
    if (pic == nullptr)
        return;
    pic->longTerm = 0;
    pic->state = 0;
    m_pool.push(pic);
}

void CPicManager::dropCurrent()
{
    // The picture stays current and is built again by the next newPic.
}

// A picture that newPic started but markRefPic never took is handed out again before the pool is
// touched. Null tells the caller to allocate.
CPicture* CPicManager::takeFreePicture(bool)
{
    if (m_current != nullptr)
        return m_current;
    CPicture* pic = m_pool.head;
    if (pic != nullptr) {
        m_pool.head = pic->storeLink;
        pic->storeLink = nullptr;
    }
    return pic;
}

void CPicManager::resetRefList() { clearLists(); }

// Forgets the list entries only; the pictures stay in their stores.
void CPicManager::clearLists()
{
    std::fill(std::begin(m_list0), std::end(m_list0), nullptr);
    std::fill(std::begin(m_list1), std::end(m_list1), nullptr);
    m_count0 = m_count1 = 0;
}

// The order count must come before the lists, since B lists are sorted around the current poc.
// After an error past the allocation the picture stays current and the next call reuses it.
int CPicManager::newPic(bool encoder)
{
    resetRefList();
    CPicture* pic = takeFreePicture(encoder);
    if (pic == nullptr) {
        // Reached when there is no current picture and the pool is empty, so references hold the
        // memory in use. With 4 declared references, allocation stops once more than 4 +
        // kMaxRefFrames are held.
        if (refCount() > std::max<int>(m_center->max_num_ref_frames, 1) + kMaxRefFrames)
            return err::LevelPrefix;
        pic = new CPicture(m_center);
    }
    m_current = pic;
    pic->initReconstPic(encoder);
    pic->uid = nextUid();
    if (int code = calcPicOrderCnt(encoder))
        return code;
    if (int code = constructRefPicList())
        return code;
    if (!encoder) {
        for (int i = 0; i < m_count0; ++i)
            m_list0[i]->state = 2;
        for (int i = 0; i < m_count1; ++i)
            m_list1[i]->state = 2;
    } else {
        // The encoder marks just the entries within its configured range, cut to the list length.
        // With an empty list last is 0, and the second loop condition keeps entry 0 from being
        // read.
        const uint32_t last = std::min<uint32_t>(encRangeLast, m_count0 == 0 ? 0 : m_count0 - 1u);
        for (uint32_t i = encRangeFirst; i <= last && i < m_count0; ++i)
            m_list0[i]->state = 3;
    }
    return 0;
}

// Follows the three order count types of H.264. Types 1 and 2 build on the previous picture's
// frame_num, type 0 on the previous reference picture's order count; an IDR picture starts afresh
// in each.
int CPicManager::calcPicOrderCnt(bool encoder)
{
    CParamCenter& c = *m_center;
    CPicture& pic = *m_current;
    const bool idr = c.IdrPicFlag;
    int64_t top = 0;
    int64_t bottom = 0;
    pic.PicOrderCntMsb = 0;
    pic.FrameNumOffset = 0;
    if (c.pic_order_cnt_type == 0) {
        int64_t prevMsb = idr ? 0 : m_prevRefPocMsb;
        int64_t prevLsb = idr ? 0 : m_prevRefPocLsb;
        const int64_t lsb = c.pic_order_cnt_lsb;
        const int64_t maxLsb = c.MaxPicOrderCntLsb;
        int64_t msb = prevMsb;
        // A jump of half the range or more means the lsb wrapped. With maxLsb 16, going from 14 to
        // 2 adds 16 and gives msb + 18; going from 2 to 14 subtracts 16 and gives msb - 2.
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb = prevMsb + maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb = prevMsb - maxLsb;
        pic.PicOrderCntMsb = trunc32(msb);
        top = msb + lsb;
        bottom = top + c.delta_pic_order_cnt_bottom;
    } else {
        const int64_t prevOffset = m_prevMmco5 ? 0 : m_prevFrameNumOffset;
        int64_t offset = 0;
        // A smaller frame_num than the previous one means it wrapped: with MaxFrameNum 16, going
        // from 15 to 0 adds 16 to the offset.
        if (!idr)
            offset = m_prevFrameNum > c.frame_num ? prevOffset + c.MaxFrameNum : prevOffset;
        pic.FrameNumOffset = trunc32(offset);
        if (c.pic_order_cnt_type == 1) {
            const int64_t n = c.num_ref_frames_in_pic_order_cnt_cycle;
            // An empty cycle gives 0, which also keeps the divisions by n below from running.
            int64_t absFrameNum = n != 0 ? offset + c.frame_num : 0;
            if (!c.refFlag && absFrameNum > 0)
                --absFrameNum;
            int64_t expected = 0;
            if (absFrameNum > 0 && c.offset_for_ref_frame) {
                int64_t deltaCycle = 0;
                for (int64_t i = 0; i < n; ++i)
                    deltaCycle += c.offset_for_ref_frame[i];
                // With a cycle of 2 and absFrameNum 5 this gives 2 full cycles and position 0, so
                // expected is twice the cycle sum plus the first offset.
                const int64_t cycles = (absFrameNum - 1) / n;
                const int64_t inCycle = (absFrameNum - 1) % n;
                expected = cycles * deltaCycle;
                for (int64_t i = 0; i <= inCycle; ++i)
                    expected += c.offset_for_ref_frame[i];
            }
            if (!c.refFlag)
                expected += c.offset_for_non_ref_pic;
            // The encoder works backwards: it knows the order count it wants and stores the delta
            // that makes top come out as target_poc.
            if (encoder)
                c.delta_pic_order_cnt[0] = trunc32(int64_t(c.target_poc) - expected);
            top = expected + c.delta_pic_order_cnt[0];
            bottom = top + c.offset_for_top_to_bottom_field + c.delta_pic_order_cnt[1];
        } else {
            int64_t t = 0;
            // References take even values and other pictures the odd value just below: frame_num 3
            // with offset 0 gives 6 or 5.
            if (!idr)
                t = c.refFlag ? 2 * (offset + c.frame_num) : 2 * (offset + c.frame_num) - 1;
            top = bottom = t;
        }
    }
    pic.TopFieldOrderCnt = trunc32(top);
    pic.BottomFieldOrderCnt = trunc32(bottom);
    pic.poc = std::min(pic.TopFieldOrderCnt, pic.BottomFieldOrderCnt);
    return 0;
}

// Builds the default lists in the order the standard sets, cuts them to the active counts, then
// applies the slice's own reordering. Slices that are neither P nor B end up with empty lists.
int CPicManager::constructRefPicList()
{
    CParamCenter& c = *m_center;
    const int64_t maxFrameNum = c.MaxFrameNum;
    // A frame_num above the current one belongs to the time before the wrap. With MaxFrameNum 16
    // and current frame_num 2, a stored 14 becomes -2 and so sorts as older. findShort depends on
    // these fresh numbers.
    for (CPicture* p = m_short.head; p != nullptr; p = p->storeLink)
        p->PicNum = trunc32(p->frame_num > c.frame_num ? int64_t(p->frame_num) - maxFrameNum : int64_t(p->frame_num));
    m_count0 = m_count1 = 0;
    if (c.slice_type != kSliceP && c.slice_type != kSliceB)
        return 0;

    // Full initial lists first; the active counts cut them afterwards.
    CPicture* full0[2 * kMaxRefFrames + 2] = {};
    CPicture* full1[2 * kMaxRefFrames + 2] = {};
    int n0 = 0;
    int n1 = 0;
    CPicture* shorts[kMaxRefFrames + kMaxListEntries] = {};
    int ns = 0;
    for (CPicture* p = m_short.head; p != nullptr && ns < int(std::size(shorts)); p = p->storeLink)
        shorts[ns++] = p;
    const int longCap = int(std::size(full0)) - std::min(ns, int(std::size(full0)));
    if (c.slice_type == kSliceP) {
        // The highest PicNum is the most recently decoded reference, so it gets the lowest index.
        std::stable_sort(shorts, shorts + ns, [](const CPicture* a, const CPicture* b) { return a->PicNum > b->PicNum; });
        for (int i = 0; i < ns && n0 < int(std::size(full0)); ++i)
            full0[n0++] = shorts[i];
        int nl = 0;
        // Long-term pictures follow in rising LongTermFrameIdx, the order in which insertLong
        // keeps the chain.
        for (CPicture* p = m_long.head; p != nullptr && nl < longCap && n0 < int(std::size(full0)); p = p->storeLink, ++nl)
            full0[n0++] = p;
    } else {
        // List 0 starts with earlier pictures and list 1 with later ones, each group nearest
        // first. For a current poc of 4 and references 0, 2, 6 and 8, list 0 is 2, 0, 6, 8 and
        // list 1 is 6, 8, 2, 0.
        const int32_t cur = m_current->poc;
        CPicture* before[kMaxRefFrames + kMaxListEntries];
        CPicture* after[kMaxRefFrames + kMaxListEntries];
        int nb = 0;
        int na = 0;
        for (int i = 0; i < ns; ++i) {
            if (shorts[i]->poc < cur)
                before[nb++] = shorts[i];
            else
                after[na++] = shorts[i];
        }
        std::stable_sort(before, before + nb, [](const CPicture* a, const CPicture* b) { return a->poc > b->poc; });
        std::stable_sort(after, after + na, [](const CPicture* a, const CPicture* b) { return a->poc < b->poc; });
        const int cap = int(std::size(full0));
        for (int i = 0; i < nb && n0 < cap; ++i)
            full0[n0++] = before[i];
        for (int i = 0; i < na && n0 < cap; ++i)
            full0[n0++] = after[i];
        for (int i = 0; i < na && n1 < cap; ++i)
            full1[n1++] = after[i];
        for (int i = 0; i < nb && n1 < cap; ++i)
            full1[n1++] = before[i];
        for (CPicture* p = m_long.head; p != nullptr; p = p->storeLink) {
            if (n0 < cap)
                full0[n0++] = p;
            if (n1 < cap)
                full1[n1++] = p;
        }
        // When the references lie on one side of the current picture both lists come out equal;
        // swapping two entries gives list 1 a different first choice.
        if (n1 > 1 && n0 == n1 && std::equal(full0, full0 + n0, full1))
            std::swap(full1[0], full1[1]);
    }
    m_count0 = static_cast<uint16_t>(std::min<int>(n0, std::min<int>(c.num_ref_idx_l0_active, kMaxListEntries)));
    std::copy(full0, full0 + m_count0, m_list0);
    if (c.slice_type == kSliceB) {
        m_count1 = static_cast<uint16_t>(std::min<int>(n1, std::min<int>(c.num_ref_idx_l1_active, kMaxListEntries)));
        std::copy(full1, full1 + m_count1, m_list1);
    }
    return RefPicReorder();
}

// Valid only while PicNum was computed against the present frame_num, as constructRefPicList and
// markRefPic do before searching.
CPicture* CPicManager::findShort(int32_t picNum) const
{
    for (CPicture* p = m_short.head; p != nullptr; p = p->storeLink) {
        if (p->PicNum == picNum)
            return p;
    }
    return nullptr;
}

// For frames LongTermPicNum equals LongTermFrameIdx, so the index is compared directly.
CPicture* CPicManager::findLong(int32_t longTermPicNum) const
{
    for (CPicture* p = m_long.head; p != nullptr; p = p->storeLink) {
        if (p->LongTermFrameIdx == longTermPicNum)
            return p;
    }
    return nullptr;
}

// Each command moves one picture to the next position from the front and shifts the rest back. A
// command naming a picture that is not stored ends the call with an error, which newPic passes on.
int CPicManager::RefPicReorder()
{
    CParamCenter& c = *m_center;
    for (int lx = 0; lx < 2; ++lx) {
        const bool flag = lx == 0 ? c.ref_pic_list_modification_flag_l0 : c.ref_pic_list_modification_flag_l1;
        if (!flag || (lx == 1 && c.slice_type != kSliceB))
            continue;
        const SRefPicListModification* ops = lx == 0 ? c.modification_l0.get() : c.modification_l1.get();
        const int opCount = lx == 0 ? c.modification_count_l0 : c.modification_count_l1;
        CPicture** list = lx == 0 ? m_list0 : m_list1;
        const int active = std::min<int>(lx == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l1_active, kMaxListEntries);
        if (ops == nullptr)
            continue;
        const int64_t maxPicNum = c.MaxPicNum;
        const int64_t currPicNum = c.CurrPicNum;
        // The prediction carries from one short-term command to the next; long-term commands leave
        // it alone.
        int64_t pred = currPicNum;
        for (int i = 0, refIdx = 0; i < opCount && refIdx < active; ++i) {
            const SRefPicListModification& op = ops[i];
            CPicture* pic = nullptr;
            bool longTerm = false;
            int32_t num = 0;
            if (op.modification_of_pic_nums_idc == 0 || op.modification_of_pic_nums_idc == 1) {
                // With MaxPicNum 16, CurrPicNum 2 and a subtraction of 4, the result -2 wraps to
                // 14, which is kept as the prediction. As 14 is above 2, num becomes -2, matching
                // the PicNum a stored frame_num of 14 receives.
                int64_t noWrap = op.modification_of_pic_nums_idc == 0 ? pred - op.abs_diff_pic_num : pred + op.abs_diff_pic_num;
                if (noWrap < 0)
                    noWrap += maxPicNum;
                else if (noWrap >= maxPicNum)
                    noWrap -= maxPicNum;
                pred = noWrap;
                num = trunc32(noWrap > currPicNum ? noWrap - maxPicNum : noWrap);
                pic = findShort(num);
            } else if (op.modification_of_pic_nums_idc == 2) {
                num = op.long_term_pic_num;
                pic = findLong(num);
                longTerm = true;
            } else {
                break;
            }
            if (pic == nullptr)
                return err::ReorderMissing;
            // Opens a gap at refIdx, using one slot beyond the active entries so the last one is
            // not lost before the duplicate is removed. Choosing C from A B C D gives C A B C D
            // here.
            for (int k = active; k > refIdx; --k)
                list[k] = list[k - 1];
            list[refIdx++] = pic;
            int n = refIdx;
            // Closes up over the old copy of the chosen picture, so C A B C D becomes C A B D.
            // Short-term and long-term numbers can coincide, so the kind of reference is compared
            // along with the number.
            for (int k = refIdx; k <= active; ++k) {
                CPicture* e = list[k];
                const bool same = e != nullptr && (longTerm ? (e->longTerm != 0 && e->LongTermFrameIdx == num)
                                                            : (e->longTerm == 0 && e->PicNum == num));
                if (!same)
                    list[n++] = e;
            }
            for (; n <= active; ++n)
                list[n] = nullptr;
        }
        list[active] = nullptr;
        // The usable list ends at the first empty entry, and what follows is cleared, so every
        // index below the count holds a picture.
        int count = 0;
        while (count < active && list[count] != nullptr)
            ++count;
        for (int k = count; k <= kMaxListEntries; ++k)
            list[k] = nullptr;
        (lx == 0 ? m_count0 : m_count1) = static_cast<uint16_t>(count);
    }
    return 0;
}

// Keeps the chain in rising LongTermFrameIdx. The picture must be out of the short-term store, and
// any earlier holder of the index must have been released.
void CPicManager::insertLong(CPicture* pic)
{
    pic->longTerm = 1;
    CPicture** link = &m_long.head;
    while (*link != nullptr && (*link)->LongTermFrameIdx < pic->LongTermFrameIdx)
        link = &(*link)->storeLink;
    pic->storeLink = *link;
    *link = pic;
    ++m_long.count;
}

// Ends the current picture's life as current and passes it to exactly one of pool, short-term
// store or long-term store. Does nothing when there is no current picture.
int CPicManager::markRefPic()
{
    CParamCenter& c = *m_center;
    CPicture* pic = m_current;
    if (pic == nullptr)
        return 0;
    m_current = nullptr;
    // Saved for non-reference pictures too, since order count types 1 and 2 follow the previous
    // picture of either kind.
    m_prevFrameNum = pic->frame_num;
    m_prevFrameNumOffset = pic->FrameNumOffset;
    m_prevMmco5 = false;
    if (!pic->reference) {
        release(pic);
        return 0;
    }
    pic->longTerm = 0;
    const int64_t maxFrameNum = c.MaxFrameNum;
    // The marking commands name pictures relative to this one, so the numbers are refreshed
    // against its frame_num.
    for (CPicture* p = m_short.head; p != nullptr; p = p->storeLink)
        p->PicNum = trunc32(p->frame_num > pic->frame_num ? int64_t(p->frame_num) - maxFrameNum : int64_t(p->frame_num));
    pic->PicNum = static_cast<int32_t>(pic->frame_num);

    auto releaseShort = [&](CPicture* p) { m_short.remove(p); release(p); };
    auto releaseLong = [&](CPicture* p) { m_long.remove(p); release(p); };
    auto releaseAll = [&] {
        while (CPicture* p = m_short.head)
            releaseShort(p);
        while (CPicture* p = m_long.head)
            releaseLong(p);
    };
    // Returns after the first match: the release has rewritten the link the loop would follow, and
    // an index has one holder.
    auto releaseLongIdx = [&](int32_t idx, const CPicture* except) {
        for (CPicture* p = m_long.head; p != nullptr; p = p->storeLink) {
            if (p->LongTermFrameIdx == idx && p != except) {
                releaseLong(p);
                return;
            }
        }
    };

    bool markLong = false;
    // An IDR picture empties both stores before it is stored itself. A maximum index of -1 stands
    // for no long-term pictures.
    if (pic->idr) {
        releaseAll();
        if (c.long_term_reference_flag) {
            markLong = true;
            pic->LongTermFrameIdx = 0;
            m_maxLongTermFrameIdx = 0;
        } else {
            m_maxLongTermFrameIdx = -1;
        }
    } else if (c.adaptive_ref_pic_marking_mode_flag) {
        const int ops = std::min<int>(c.mmco_count, CParamCenter::kMaxMarkingOps);
        for (int i = 0; i < ops; ++i) {
            const SMemoryManagementOperation& op = c.mmco[i];
            // The command gives a distance back from this picture: with PicNum 5 and a difference
            // of 2 it names 3.
            const int32_t picNumX = trunc32(int64_t(pic->PicNum) - op.difference_of_pic_nums);
            switch (op.memory_management_control_operation) {
            case 1: {
                CPicture* p = findShort(picNumX);
                // On failure the new picture goes to the pool, while the effects of commands
                // already carried out remain.
                if (p == nullptr) {
                    release(pic);
                    return err::DecoderState;
                }
                releaseShort(p);
                break;
            }
            case 2: {
                CPicture* p = findLong(op.long_term_pic_num);
                if (p == nullptr) {
                    release(pic);
                    return err::DecoderState;
                }
                releaseLong(p);
                break;
            }
            case 3: {
                CPicture* p = findShort(picNumX);
                if (p == nullptr) {
                    release(pic);
                    return err::DecoderState;
                }
                // The index is freed first, because two long-term pictures may not share it. The
                // picture itself then changes stores without passing through the pool.
                releaseLongIdx(op.long_term_frame_idx, nullptr);
                m_short.remove(p);
                p->LongTermFrameIdx = op.long_term_frame_idx;
                insertLong(p);
                break;
            }
            case 4: {
                m_maxLongTermFrameIdx = op.MaxLongTermFrameIdx;
                for (CPicture* p = m_long.head; p != nullptr;) {
                    // The link is read before the release, which pools or deletes the picture. A
                    // new maximum of 1 drops indices 2 and above.
                    CPicture* next = p->storeLink;
                    if (p->LongTermFrameIdx > m_maxLongTermFrameIdx)
                        releaseLong(p);
                    p = next;
                }
                break;
            }
            case 5:
                pic->mmco5 = true;
                releaseAll();
                m_maxLongTermFrameIdx = -1;
                break;
            case 6:
                releaseLongIdx(op.long_term_frame_idx, nullptr);
                pic->LongTermFrameIdx = op.long_term_frame_idx;
                markLong = true;
                break;
            default:
                release(pic);
                return err::DecoderState;
            }
        }
    } else {
        // The sliding window: when the store is full, the oldest short-term picture makes room.
        // Long-term pictures are not touched at this step.
        if (refCount() >= std::max<int>(c.max_num_ref_frames, 1) && m_short.count > 0)
            release(m_short.pop_last());
    }
    // A stream that keeps more references than it declared cannot make the store
    // grow: the oldest reference gives way, as the sliding window would.
    const int bound = std::min<int>(std::max<int>(c.max_num_ref_frames, 1), kMaxRefFrames);
    // Leaves room for the picture about to be stored: with a bound of 4 at most 3 remain.
    // Short-term pictures go first, then the long-term one with the lowest index.
    while (refCount() >= bound) {
        if (m_short.count > 0)
            release(m_short.pop_last());
        else
            releaseLong(m_long.head);
    }

    if (pic->mmco5) {
        // The picture now counts as POC 0 and frame_num 0 for what follows it.
        const int32_t temp = std::min(pic->TopFieldOrderCnt, pic->BottomFieldOrderCnt);
        // Both fields move down by the smaller count, so 10 and 12 become 0 and 2. The saved state
        // below must use these new values, or the next picture's order count would build on the
        // old ones.
        pic->TopFieldOrderCnt = trunc32(int64_t(pic->TopFieldOrderCnt) - temp);
        pic->BottomFieldOrderCnt = trunc32(int64_t(pic->BottomFieldOrderCnt) - temp);
        pic->poc = 0;
        pic->frame_num = 0;
        pic->PicNum = 0;
        pic->FrameNumOffset = 0;
        m_prevFrameNum = 0;
        m_prevFrameNumOffset = 0;
        m_prevMmco5 = true;
        m_prevRefPocMsb = 0;
        m_prevRefPocLsb = pic->TopFieldOrderCnt;
        m_prevRefTopPoc = pic->TopFieldOrderCnt;
    } else {
        m_prevRefTopPoc = pic->TopFieldOrderCnt;
        // Only reference pictures reach this point, as order count type 0 predicts from the
        // previous reference picture.
        m_prevRefPocMsb = pic->PicOrderCntMsb;
        m_prevRefPocLsb = pic->pic_order_cnt_lsb;
    }
    if (markLong)
        insertLong(pic);
    else
        m_short.push(pic);
    return 0;
}

// Looks at the first list 0 entry alone. An empty list, or an encRefCounter above the centre's
// refCounter, counts as not available.
bool CPicManager::isReferenceAvailable() const
{
    return m_count0 > 0 && m_list0[0] != nullptr && m_list0[0]->encRefCounter <= static_cast<int32_t>(m_center->refCounter);
}

} // namespace com::morvane::h264
