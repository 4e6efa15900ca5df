// kmo_scripted_peer: one scripted participant of kmo_loopback_server in a
// process of its own, so that a test can stop it (SIGSTOP) as a frozen
// client would be, and see what it is told once it runs again.
//
//   kmo_scripted_peer ADDRESS PORT SIGNER-HEX IV SESSION PASSWORD NAME
//
// prints, one flushed line each: "joined client=C" once in the meeting,
// "failure CODE" when its link is refused (999: the server does not know its
// GUID), "disconnected" when the link ended. It ends on SIGTERM, or with 2
// when it cannot join.

#include "ScriptedParticipant.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_out;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Peer : public FSpace::Testing::ScriptedParticipant {
public:
    void onPackagerConnectionFailure(FSpace::IFComPackager*, unsigned int error) override
    {
        say("failure " + std::to_string(error));
    }
    void onPackagerDisconnected(FSpace::IFComPackager*, bool) override { say("disconnected"); }
};

std::vector<uint8_t> bytesOfHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fputs("usage: kmo_scripted_peer ADDRESS PORT SIGNER-HEX IV SESSION PASSWORD NAME\n", stderr);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const std::string iv = argv[4];
    Peer peer;
    peer.keep(false);
    if (!peer.connect(argv[1], static_cast<unsigned short>(std::stoi(argv[2])), bytesOfHex(argv[3]),
                      std::vector<uint8_t>(iv.begin(), iv.end()))) {
        say("error no link");
        return 2;
    }
    const int client = peer.join(std::stoi(argv[5]), argv[6], argv[7]);
    if (client <= 0) {
        say("error not joined");
        return 2;
    }
    say("joined client=" + std::to_string(client));
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
