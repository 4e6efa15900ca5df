// The session window's widgets on a full HD screen.

#include "SessionWindowWidgets.h"

namespace kmo_session_window_widgets {

using Screen1920x1080 = Screen<1920, 1080>;
INSTANTIATE_TYPED_TEST_SUITE_P(At1920x1080, SessionWindowWidgets, Screen1920x1080);

}  // namespace kmo_session_window_widgets
