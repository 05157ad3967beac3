#pragma once

namespace demo {

// Whether a window can be opened. The GUI library aborts the process when
// it finds no display, so this is asked before the window and before any
// output file: an X display named by $DISPLAY must accept a connection.
// A platform chosen through $QT_QPA_PLATFORM other than xcb is trusted.
bool displayAvailable();

}  // namespace demo
