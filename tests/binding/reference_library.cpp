// The capture routine and the real platform layer as one shared library, for the module
// that cffi's generator builds in the conformance test. The linker pulls both in from their
// static libraries; this file adds nothing of its own.
#include "capture/capture_screenshot.h"
