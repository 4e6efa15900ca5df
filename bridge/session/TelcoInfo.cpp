/*
 * Builds the one-line text of a dial-in entry, without its default flag.
 */
#include "TelcoInfo.h"

namespace FSpace {

std::string TelcoInfo::description() const
{
    return "TelcoInfo: " + m_langCode + ", " + m_country + ", " + m_langId + "  phone: " + m_phoneNr + " " + m_costs;
}

}  // namespace FSpace
