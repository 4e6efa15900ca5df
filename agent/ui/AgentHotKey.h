#pragma once

// The agent's global hot key, Control + Super + Up, grabbed on the root
// window (also with Lock and NumLock held, which X counts as modifiers) and
// read from Qt's X events: a press calls back, a release is consumed.
//
// Threads: the main (Qt) thread only; needs Qt's xcb platform.

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>

namespace FSpace {

class AgentHotKey : public QAbstractNativeEventFilter {
public:
    // The registration's signature 'shst' and number ('2234').
    static constexpr uint32_t Signature = 0x73687374;
    static constexpr uint32_t Identifier = 842150708;

    explicit AgentHotKey(std::function<void()> pressed);
    ~AgentHotKey() override;  // unregisterHotKey()
    AgentHotKey(const AgentHotKey&) = delete;
    AgentHotKey& operator=(const AgentHotKey&) = delete;

    // False, logged "RegisterEventHotKey failed: <X error>", when another
    // client holds the key or there is no X connection.
    bool registerHotKey();
    void unregisterHotKey();
    bool registered() const { return m_keycode != 0; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    const std::function<void()> m_pressed;
    uint8_t m_keycode = 0;  // 0 while not registered
    bool m_filtering = false;
};

}  // namespace FSpace
