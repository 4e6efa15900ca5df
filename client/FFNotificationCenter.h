// Short notices over the session window: one shared notification panel,
// titled with the text of "APPTITLE", showing one text at the top of the
// window's screen for five seconds. A newer notice replaces the text and
// restarts the five seconds. Notices that arrive faster than the main loop
// runs are shown as one: the newest.
//
// Threads: the deliver calls from any thread (they only post to the main
// loop); the others on the GUI thread.
#pragma once
#include <QPointer>
#include <QWidget>

#include <string>

namespace FSpace::Client {

class FFNotificationPanel;

class FFNotificationCenter {
public:
    // Queues the showing of text for window (the primary screen's top when
    // null or gone) and returns at once. The text is shown as plain text.
    static void deliverNotification_forWindow(const std::string& text, QPointer<QWidget> window);
    // The same for the main window of the newest open document, chosen on
    // the main loop.
    static void deliverNotificationForLastDocument(const std::string& text);
    // Closes the shared panel and forgets it; the next notice makes a new one.
    static void closeNotificationPanels();

    // The shared panel; null while there is none.
    static FFNotificationPanel* panel();

    // Main thread: shows text at once.
    static void show(const QString& text, QWidget* window);
};

}  // namespace FSpace::Client
