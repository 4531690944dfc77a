#pragma once

// The size of the screen that DISPLAY names; false when there is none to ask.
bool ScreenSize(int* width, int* height);
