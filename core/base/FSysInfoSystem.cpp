#include "FSysInfoSystem.h"

namespace FSpace {

FSysInfoSystemData FSysInfoSystem::m_data;

int FSysInfoSystem::getTempPath(FGStr<wchar_t>& path)
{
    path = m_data.strTempPath;
    return 0;
}

}  // namespace FSpace
