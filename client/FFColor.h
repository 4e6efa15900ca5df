// The participants' colours, chosen by client id.
#pragma once
#include <QColor>

#include <cstdint>

namespace FSpace {
class FOCClient;
}

namespace FSpace::Client {

class FFColor {
public:
    // The colour of slot ((id - 1) mod 7) + 1, opaque.
    static QColor colorForClientId(int32_t clientId);
    static QColor colorForClient(const FOCClient& client);
};

}  // namespace FSpace::Client
