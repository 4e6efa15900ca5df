#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

// Runs every test of a suite under the time zone given, so local time cannot
// pass for UTC, and puts the process's own zone back after each test.
class TimeZoneTest : public ::testing::Test {
protected:
    explicit TimeZoneTest(const char* zone) : m_zone(zone) {}

    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        if (m_hadTz) m_oldTz = old;
        setenv("TZ", m_zone, 1);
        tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    const char* m_zone;
    bool m_hadTz = false;
    std::string m_oldTz;
};
