// A timing profile that tests shorten: read and replaced as a whole, from
// any thread.
#pragma once
#include <mutex>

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

}  // namespace FSpace
