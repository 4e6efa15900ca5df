// The background service's daemon. It never forks away: systemd, or a test
// supervisor, runs it in the foreground (--foreground is accepted for a
// uniform start line) and starts it again whenever it ends with status 0.

#include "KmoDaemonMain.h"

int main(int argc, char** argv)
{
    return FSpace::KmoDaemonMain(argc, argv);
}
