#pragma once

namespace harrowlin::agent::x11 {

// Whether the display that $DISPLAY names is reachable and offers the X extension ("MIT-SHM",
// "XTEST"), asked over a connection of its own that is closed again. False when $DISPLAY is unset
// or empty. For code that checks what the desktop allows without holding a display open.
bool displayHasExtension(const char* extension);

}  // namespace harrowlin::agent::x11
