// The session window's widgets on the screen size of scripts/run's Xvfb.

#include "SessionWindowWidgets.h"

namespace kmo_session_window_widgets {

using Screen1280x800 = Screen<1280, 800>;
INSTANTIATE_TYPED_TEST_SUITE_P(At1280x800, SessionWindowWidgets, Screen1280x800);

}  // namespace kmo_session_window_widgets
