// The helper's end of a connection: the control messages it answers itself.
#pragma once
#include <string>

#include "PHProtocolHandler.h"

namespace FSpace {

// Used by its worker's thread only.
class PHAgentProtocolHandler : public PHProtocolHandler {
public:
    PHAgentProtocolHandler(int32_t fd, bool trace, std::string version)
        : PHProtocolHandler(fd, trace), m_version(std::move(version))
    {
    }

    static bool isControlMessage(const PHMessage& message) { return message.contains("Ctrl"); }
    // Answers per the control table; whether the worker reads on. "bye" is
    // echoed with the bytes it arrived in, then the connection closes.
    bool processControlMessage(const PHMessage& message);

private:
    const std::string m_version;
};

}  // namespace FSpace
