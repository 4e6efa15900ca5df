#pragma once

// A count bound that tests can set and the environment can change: a value
// set here wins; otherwise the environment variable, read once, if it holds a
// count from low to high; otherwise the default. Setting 0 goes back to that.

#include <atomic>
#include <mutex>

#include "FComTransporter.h"

namespace FSpace {

class FComCountSetting {
public:
    constexpr FComCountSetting(const char* name, unsigned long long low, unsigned long long high,
                               unsigned long long fallback, const char* what)
        : m_name(name), m_low(low), m_high(high), m_fallback(fallback), m_what(what)
    {
    }
    FComCountSetting(const FComCountSetting&) = delete;
    FComCountSetting& operator=(const FComCountSetting&) = delete;

    unsigned long long get()
    {
        const unsigned long long set = m_set.load();
        if (set != 0) {
            return set;
        }
        std::call_once(m_read, [this] {
            m_environment.store(FComCountFromEnvironment(m_name, m_low, m_high, m_fallback, m_what));
        });
        return m_environment.load();
    }

    // A value below floor is raised to it (0 stays 0).
    void set(unsigned long long value, unsigned long long floor = 0)
    {
        m_set.store(value != 0 && value < floor ? floor : value);
    }

private:
    const char* m_name;
    unsigned long long m_low;
    unsigned long long m_high;
    unsigned long long m_fallback;
    const char* m_what;
    std::atomic<unsigned long long> m_set{0};
    std::atomic<unsigned long long> m_environment{0};
    std::once_flag m_read;
};

}  // namespace FSpace
