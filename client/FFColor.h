// The participants' colours, chosen by client id.
#pragma once
#include <QColor>

#include <array>
#include <cstdint>

namespace FSpace {
class FOCClient;
}

namespace FSpace::Client {

class FFColor {
public:
    // The one table, made on first use; GUI thread.
    static const FFColor& shared();

    // The colour of slot ((id - 1) mod 7) + 1, opaque; an id below 1 counts
    // on in the same cycle (0 takes slot 7).
    QColor colorOf(int32_t clientId) const;

    // The shared table's colour.
    static QColor colorForClientId(int32_t clientId);
    static QColor colorForClient(const FOCClient& client);

private:
    FFColor();
    std::array<QColor, 7> text_color;
};

}  // namespace FSpace::Client
