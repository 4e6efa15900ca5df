#pragma once

namespace FSpace {
class FComTransporter;
}

namespace FSpace::Testing {

// The transporter the session gives its packager, aimed at the loopback
// server: an aggregator over two TCP transporters (the session's settings)
// that connect to 127.0.0.1 on the given port.
FComTransporter* sessionTransporter(unsigned short port);

}  // namespace FSpace::Testing
