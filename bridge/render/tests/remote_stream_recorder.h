/*
 * Turns the sink callbacks into a readable history: the overrides pack their arguments into a Call
 * through add(), which appends it to one vector in arrival order. The test side reads that vector
 * with calls() or count() and empties it with clear(). One mutex guards the vector on both sides,
 * so callbacks may arrive on another thread while a test polls.
 */
#pragma once

// A stream sink that records what the remote picture renderer forwards, for
// the renderer suites. Its key stands for the engine's stream key.

#include <mutex>
#include <string>
#include <vector>

#include "FRemoteStreamSink.h"

namespace FSpace::Testing {

class RemoteStreamRecorder : public FRemoteStreamSink {
public:
    explicit RemoteStreamRecorder(int key) : m_key(key) {}

    struct Call {
        std::string name;
        // Also carries values that are not a rectangle: mousePosition(5, 7) is stored as {5, 7, 0,
        // 0}, and cursorData puts the hot spot first and the size second.
        FPictureRect rect;
        bool flag = false;
        FRef<TFBinary<unsigned char>> data;
    };

    std::vector<Call> calls()
    {
        // The copy is made under the lock, so later callbacks cannot change the list a test is
        // examining.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }
    int key() const { return m_key; }

    void initializeDisplaySize(double width, double height) override { add("initializeDisplaySize", {0, 0, width, height}); }
    void putFrameData(FRef<TFBinary<unsigned char>> data, const FPictureRect& position) override
    {
        add("putFrameData", position, false, data);
    }
    void mouseVisible(bool visible) override { add("mouseVisible", {}, visible); }
    void mousePosition(double x, double y) override { add("mousePosition", {x, y, 0, 0}); }
    void cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height, double hotSpotX,
                    double hotSpotY) override
    {
        add("cursorData", {hotSpotX, hotSpotY, width, height}, false, pixels);
    }
    void repaint(const FPictureRect& rect) override { add("repaint", rect); }
    void receivedMonitorThumb(FRef<TFBinary<unsigned char>> thumbnail) override
    {
        add("receivedMonitorThumb", {}, false, thumbnail);
    }
    bool isEqual(const FRemoteStreamSink* other) const override
    {
        // The cast gives null both for a null argument and for another sink type, so either
        // compares unequal.
        const auto* recorder = dynamic_cast<const RemoteStreamRecorder*>(other);
        return recorder != nullptr && recorder->m_key == m_key;
    }

private:
    void add(const char* name, const FPictureRect& rect, bool flag = false,
             FRef<TFBinary<unsigned char>> data = FRef<TFBinary<unsigned char>>())
    {
        Call call;
        call.name = name;
        call.rect = rect;
        call.flag = flag;
        call.data = std::move(data);
        // Locked once the entry is complete, which keeps the critical section down to the append.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    const int m_key;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

}  // namespace FSpace::Testing
