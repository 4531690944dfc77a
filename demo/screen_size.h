#pragma once

// The size of the screen a capture reads: the compositor's (see wayland_outputs.h) where
// WAYLAND_DISPLAY or WAYLAND_SOCKET names one, else DISPLAY's; false when there is none to ask.
bool ScreenSize(int* width, int* height);
