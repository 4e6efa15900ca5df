/*
 * Answers the control messages that reach the helper's side of a connection: a known action sends
 * one reply through the inherited frame writer, and the returned bool tells the caller whether to
 * read on.
 */
#include "PHAgentProtocolHandler.h"

#include "CNSLog.h"

namespace FSpace {

bool PHAgentProtocolHandler::processControlMessage(const PHMessage& message)
{
    // at() throws when the key is absent, so isControlMessage must have accepted the message
    // first.
    const PHMessage& control = message.at("Ctrl");
    CNSDbgLog("Control message: %s", message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    const std::string action = control.is_string() ? control.get<std::string>() : std::string();
    if (action == "bye") {
        sendBody(lastBody());
        closeConnection();
        return false;
    }
    // A reply that cannot be sent returns false and so ends the reading too.
    if (action == "ping") {
        return sendMessage(PHMessage{{"Ctrl", "alive"}});
    }
    if (action == "getVersion") {
        return sendMessage(PHMessage{{"Ctrl", "vInfo"}, {"version", m_version}});
    }
    // A text as it stands, any other value in its JSON form.
    CNSLog("Ignoring unknown control action: %s",
           control.is_string() ? action.c_str()
                               : control.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return true;
}

}  // namespace FSpace
