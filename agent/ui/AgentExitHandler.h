#pragma once

// The agent's termination handler: SIGTERM, blocked in every thread, arrives
// as readable data on a descriptor the main loop watches; its handler logs
// "Terminating agent: <label>" and ends the application normally. The
// controller is neither stopped nor unregistered on the way out.
//
// Threads: blockTermination before any thread starts; install and the
// handler on the main (Qt) thread.

class QObject;
class QSocketNotifier;

namespace FSpace {

class AgentExitHandler {
public:
    // Blocks SIGTERM for this thread and those it starts later; the
    // descriptor that reads it, or -1 when none could be made.
    static int blockTermination();
    // Once per process: the handler on the descriptor blockTermination made,
    // owned by parent. False when there is no descriptor.
    static bool install(QObject* parent, const char* label);
    // Stops watching and closes the descriptor.
    static void uninstall();

private:
    static int s_descriptor;
    static QSocketNotifier* s_notifier;
};

}  // namespace FSpace
