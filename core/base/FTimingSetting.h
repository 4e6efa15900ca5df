// A timing profile that tests shorten: read and replaced as a whole, from
// any thread.
#pragma once
#include <functional>
#include <mutex>
#include <string>

namespace FSpace {

template <class Profile>
class FTimingSetting {
public:
    Profile get() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_profile;
    }
    void set(const Profile& profile)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_profile = profile;
    }

private:
    mutable std::mutex m_lock;
    Profile m_profile{};
};

// The entries of a "name=ms,..." timing text: take(name, ms) for each whose
// value is at most ten digits and at most maxValue; a text longer than
// maxText gives none.
inline void forEachTimingEntry(const std::string& text, size_t maxText, unsigned int maxValue,
                               const std::function<void(const std::string& name, unsigned int ms)>& take)
{
    if (text.size() > maxText) {
        return;
    }
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t equals = text.find('=', at);
        if (equals < end && equals + 1 < end && end - equals - 1 <= 10) {
            unsigned long long value = 0;
            bool valid = true;
            for (size_t i = equals + 1; i < end; ++i) {
                const char c = text[i];
                valid = valid && c >= '0' && c <= '9';
                value = value * 10 + static_cast<unsigned long long>(c - '0');
            }
            if (valid && value <= maxValue) {
                take(text.substr(at, equals - at), static_cast<unsigned int>(value));
            }
        }
        at = end + 1;
    }
}

}  // namespace FSpace
