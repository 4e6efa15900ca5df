#pragma once

// The session's send buffers: one queue per priority of stream pieces
// (channel data for one target) and property elements (the newest value of
// one slot), and the selection of what one drain pass takes.
//
// Types: D is the stream id (FComSessionDataId in the session), K the
// property key (FComSessionSlotKeyEx), J the job id (int). K needs a default
// constructor, copies and ==; its default value is the key of a stream
// element. J needs std::hash: queued jobs and bytes are counted as elements
// come and go, so asking about a job or the size walks no queue.
//
// Threads: FComSessionBuffer has no lock of its own; the priority buffer's
// lock guards every buffer, the job counter and every element.

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "FComSessionDataId.h"
#include "FComSessionSlot.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeThread.h"

namespace FSpace {

using FComSessionBytes = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;

template <class D, class K, class J>
class FComSessionBufferedElement {
public:
    // A property element holding a copy of length bytes.
    FComSessionBufferedElement(const K& key, const J& jobId, const void* data, long length) : m_key(key)
    {
        m_jobs.add(jobId);
        m_data.write(static_cast<const unsigned char*>(data), length);
    }
    // A stream element holding a copy of length bytes.
    FComSessionBufferedElement(const D& id, const J& jobId, const void* data, long length)
        : m_bStream(true), m_id(id)
    {
        m_jobs.add(jobId);
        m_data.write(static_cast<const unsigned char*>(data), length);
    }
    FComSessionBufferedElement(const FComSessionBufferedElement&) = delete;
    FComSessionBufferedElement& operator=(const FComSessionBufferedElement&) = delete;

    bool m_bStream = false;
    D m_id;
    K m_key;
    FList<J> m_jobs;
    FComSessionBytes m_data;
};

template <class D, class K, class Lock, class J>
class FComSessionBuffer {
public:
    using Element = FComSessionBufferedElement<D, K, J>;

    void addStream(const J& jobId, const D& id, const void* data, long length)
    {
        m_elements.push_back(std::make_unique<Element>(id, jobId, data, length));
        ++m_jobCounts[jobId];
        m_size += m_elements.back()->m_data.UnreadSize();
    }

    // Replaces the bytes of a queued value of the same key (which keeps its
    // place and gains the job), else appends a new element.
    void addProperty(const J& jobId, const K& key, const void* data, long length)
    {
        for (auto& element : m_elements) {
            if (!element->m_bStream && element->m_key == key) {
                m_size -= element->m_data.UnreadSize();
                element->m_data.clear();
                element->m_data.write(static_cast<const unsigned char*>(data), length);
                m_size += element->m_data.UnreadSize();
                element->m_jobs.add(jobId);
                ++m_jobCounts[jobId];
                return;
            }
        }
        m_elements.push_back(std::make_unique<Element>(key, jobId, data, length));
        ++m_jobCounts[jobId];
        m_size += m_elements.back()->m_data.UnreadSize();
    }

    // Withdraws the property element of the key (there is at most one); its
    // jobs are never reported. True when one was removed.
    bool removeProperty(const K& key)
    {
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
            Element& element = **it;
            if (!element.m_bStream && element.m_key == key) {
                m_size -= element.m_data.UnreadSize();
                forgetJobs(element);
                m_elements.erase(it);
                return true;
            }
        }
        return false;
    }

    // Up to maxBytes of the first stream's elements (the same id joined
    // across property elements, up to another id). The jobs of every element
    // bytes were taken from are appended, each time.
    bool getStream(FComSessionBytes& out, long maxBytes, D& id, FList<J>& jobIds)
    {
        bool took = false;
        bool fixed = false;
        long left = maxBytes;
        for (auto it = m_elements.begin(); it != m_elements.end() && left > 0;) {
            Element& element = **it;
            if (!element.m_bStream) {
                ++it;
                continue;
            }
            if (!fixed) {
                id = element.m_id;
                fixed = true;
            } else if (!(element.m_id == id)) {
                break;
            }
            const long unread = element.m_data.UnreadSize();
            const long n = unread < left ? unread : left;
            if (n > 0) {
                const unsigned char* bytes = element.m_data.UnreadData();
                out.write(bytes, n);
                element.m_data.consume(n);
                m_size -= n;
                left -= n;
                took = true;
                for (const J& job : element.m_jobs) {
                    jobIds.add(job);
                }
            }
            if (element.m_data.isEmpty()) {
                forgetJobs(element);
                it = m_elements.erase(it);
            } else {
                ++it;
            }
        }
        return took;
    }

    // The first property element when it fits in maxBytes (values are never
    // split); its jobs replace jobIds.
    bool getProperty(FComSessionBytes& out, long maxBytes, K& key, FList<J>& jobIds)
    {
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
            Element& element = **it;
            if (element.m_bStream) {
                continue;
            }
            const long size = element.m_data.UnreadSize();
            if (size > maxBytes) {
                return false;
            }
            out.write(element.m_data.UnreadData(), size);
            key = element.m_key;
            jobIds = element.m_jobs;
            m_size -= size;
            forgetJobs(element);
            m_elements.erase(it);
            return true;
        }
        return false;
    }

    // Whether an element holds bytes, and the kind of the first that does.
    // A value of 0 bytes never leads a pass, but must not hide what was
    // queued behind it.
    bool headHoldsData(bool& stream) const
    {
        for (const auto& element : m_elements) {
            if (!element->m_data.isEmpty()) {
                stream = element->m_bStream;
                return true;
            }
        }
        return false;
    }

    long Size() const { return m_size; }

    bool lists(const J& jobId) const { return m_jobCounts.count(jobId) != 0; }

    long Count() const { return static_cast<long>(m_elements.size()); }
    void clear()
    {
        m_elements.clear();
        m_jobCounts.clear();
        m_size = 0;
    }

private:
    void forgetJobs(const Element& element)
    {
        for (const J& job : element.m_jobs) {
            const auto found = m_jobCounts.find(job);
            if (found != m_jobCounts.end() && --found->second <= 0) {
                m_jobCounts.erase(found);
            }
        }
    }

    std::deque<std::unique_ptr<Element>> m_elements;
    // How many elements list each job, and the unread bytes of all elements.
    std::unordered_map<J, long> m_jobCounts;
    long m_size = 0;
};

template <class D, class K, class Lock, class J>
class FComSessionPriorityBuffer {
public:
    using Buffer = FComSessionBuffer<D, K, FThreadPseudoLock_T<pthread_mutex_t>, J>;

    // Slot values go only while fewer unconfirmed slot bytes than this wait.
    static constexpr long SlotBytesLimit = 240000;
    static constexpr long LargestSlotValue = 200000000;
    static constexpr long StreamCreditMinimum = 16;

    enum TakenKind { TakenNothing = 0, TakenStream = 1, TakenProperty = 2 };
    // What one drain pass took.
    struct Taken {
        TakenKind kind = TakenNothing;
        FComSessionBytes bytes;
        D id;
        K key;
        FList<J> jobs;
    };

    J addStream(unsigned int priority, const D& id, const void* data, long length)
    {
        FLockGuard<Lock> guard(m_lock);
        const J job = nextJob();
        bufferAt(priority).addStream(job, id, data, length > 0 && data != nullptr ? length : 0);
        return job;
    }

    J addProperty(unsigned int priority, const K& key, const void* data, long length)
    {
        FLockGuard<Lock> guard(m_lock);
        const J job = nextJob();
        bufferAt(priority).addProperty(job, key, data, length > 0 && data != nullptr ? length : 0);
        return job;
    }

    // Withdraws the key's queued values from every priority; queued stream
    // data stays. Their jobs are never reported. The number withdrawn.
    long removeProperty(const K& key)
    {
        FLockGuard<Lock> guard(m_lock);
        long removed = 0;
        for (auto& buffer : m_buffers) {
            if (buffer->removeProperty(key)) {
                ++removed;
            }
        }
        return removed;
    }

    // The bytes waiting at priorities 0 to priority.
    long Size(unsigned int priority) const
    {
        FLockGuard<Lock> guard(m_lock);
        long total = 0;
        for (size_t p = 0; p < m_buffers.size() && p <= priority; ++p) {
            total += m_buffers[p]->Size();
        }
        return total;
    }

    bool isQueued(const J& jobId) const
    {
        FLockGuard<Lock> guard(m_lock);
        for (const auto& buffer : m_buffers) {
            if (buffer->lists(jobId)) {
                return true;
            }
        }
        return false;
    }

    // Drops every element; their jobs are never reported.
    void clear()
    {
        FLockGuard<Lock> guard(m_lock);
        for (auto& buffer : m_buffers) {
            buffer->clear();
        }
    }

    long BufferCount() const
    {
        FLockGuard<Lock> guard(m_lock);
        return static_cast<long>(m_buffers.size());
    }
    long ElementCount(unsigned int priority) const
    {
        FLockGuard<Lock> guard(m_lock);
        return priority < m_buffers.size() ? m_buffers[priority]->Count() : 0;
    }

    // One pass: the head (the first element holding bytes, by priority)
    // decides whether a slot value or stream bytes are tried first; either
    // one slot value or one stream chunk is taken, never both. available is
    // the stream credit, slotBytes the unconfirmed slot bytes.
    void takePass(long available, long slotBytes, Taken& taken)
    {
        FLockGuard<Lock> guard(m_lock);
        taken.kind = TakenNothing;
        bool headIsStream = false;
        bool found = false;
        for (const auto& buffer : m_buffers) {
            if (buffer->headHoldsData(headIsStream)) {
                found = true;
                break;
            }
        }
        if (!found) {
            // Only values of 0 bytes are left: they go as slot values, or
            // they and their jobs would wait for the next write.
            bool queued = false;
            for (const auto& buffer : m_buffers) {
                queued = queued || buffer->Count() > 0;
            }
            if (!queued) {
                return;
            }
        }
        const bool slotsGo = slotBytes < SlotBytesLimit;
        const bool streamsGo = available >= StreamCreditMinimum;
        const long chunk = (available & ~15L) - 4;
        auto tryProperty = [&] {
            for (auto& buffer : m_buffers) {
                if (buffer->getProperty(taken.bytes, LargestSlotValue, taken.key, taken.jobs)) {
                    taken.kind = TakenProperty;
                    return;
                }
            }
        };
        auto tryStream = [&] {
            for (auto& buffer : m_buffers) {
                if (buffer->getStream(taken.bytes, chunk, taken.id, taken.jobs)) {
                    taken.kind = TakenStream;
                    return;
                }
            }
        };
        if (!headIsStream) {
            if (slotsGo) {
                tryProperty();
            }
            if (taken.kind == TakenNothing && streamsGo) {
                tryStream();
            }
        } else {
            if (streamsGo) {
                tryStream();
            }
            if (taken.kind == TakenNothing && slotsGo) {
                tryProperty();
            }
        }
    }

private:
    // Positive ids; after the largest the count starts again at 1.
    J nextJob()
    {
        m_counter = m_counter >= INT32_MAX ? 1 : m_counter + 1;
        return m_counter;
    }
    Buffer& bufferAt(unsigned int priority)
    {
        while (m_buffers.size() <= priority) {
            m_buffers.push_back(std::make_unique<Buffer>());
        }
        return *m_buffers[priority];
    }

    mutable Lock m_lock;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
    J m_counter = 0;
};

}  // namespace FSpace
