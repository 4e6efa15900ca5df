#pragma once

// The system font of the small control size: the application font two
// points smaller. The captions and pop-ups drawn small (the chat's receiver
// row, the dial-in group) share it, so that none stands out.

#include <QFont>

namespace FSpace::Client {

QFont smallSystemFont();

}  // namespace FSpace::Client
