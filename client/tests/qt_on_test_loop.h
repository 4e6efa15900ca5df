// The threaded client cases run Qt on the test main loop's thread: Debian's
// Qt is not built for ThreadSanitizer, so hand-offs through its own queued
// calls would show races that are not there, while the test loop's are seen.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "TestMainLoop.h"

namespace FSpace::Client::Testing {

class QtOnTestLoop : public ::testing::Test {
protected:
    // Runs job on the loop's thread and waits until it and what it posted
    // ran (a dialog's whole loop, under the thread checker on two cores).
    void onLoop(std::function<void()> job)
    {
        ASSERT_TRUE(loop->post(std::move(job)));
        ASSERT_TRUE(loop->drain(std::chrono::seconds(120)));
    }
    // On the loop's thread: the offscreen application.
    void makeApp()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = std::make_unique<QApplication>(argc, argv);
    }

    FSpace::Testing::ScopedTestMainLoop loop;
    int argc = 1;
    char name[16] = "client_mt";
    char* argv[2] = {name, nullptr};
    // Made, used and ended on the loop's thread only.
    std::unique_ptr<QApplication> app;
};

}  // namespace FSpace::Client::Testing
