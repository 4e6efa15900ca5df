// What every client test program shares: its one QApplication, made on first
// use and ended after the last test, and a wait that runs Qt's events.
#pragma once
#include <QApplication>
#include <chrono>
#include <functional>

namespace FSpace::Client::Testing {

// Makes the application on the calling thread (the test's main thread).
// `platform` is the Qt platform plugin of the first call ("offscreen" for
// widget tests, "xcb" with DISPLAY set for the X tests).
QApplication& qtTestApp(const char* platform = "offscreen");

// Runs Qt's events, deferred deletes included, until `done` holds; false
// when `timeout` passed first.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the events already posted, deferred deletes included, once.
void processPendingEvents();

// Runs Qt's events until every job posted to the main loop before the call
// has run; false without a main loop or when `timeout` passed first.
bool drainMainLoop(std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace FSpace::Client::Testing
