// What the platform layer asks of a caller that lets other threads run while it captures: the
// interpreter module releases the interpreter's lock for the call, and interpreter code
// changes the process's environment under that lock (os.environ), which a read racing the
// change can find freed.
#pragma once

// Takes, while the caller still keeps the environment from changing, what the platform layer
// will read of it during the next capture the calling thread makes; the layer reads only that
// until the capture has ended. A capture not announced so takes it as it starts, and then the
// caller answers for the environment meanwhile, as with any library that reads it. Nothing to
// do on Windows and on the scripted platform.
#if defined(_WIN32)
inline void TakeEnvironmentForCapture() {}
#else
void TakeEnvironmentForCapture();
#endif
