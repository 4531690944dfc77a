// What the native tests and the benchmarks ask of the kept X connections (x11_kept_connection.h)
// beyond what a capture uses. Only they include this header.
#pragma once

namespace linux_platform {

// How long a segment stays unused before it is given back; 0 or less restores the shipped
// delay.
void SetX11SegmentIdleForTests(int milliseconds);

// For benchmarks: false makes every use a connection of its own, closed as the use ends, as
// before connections were kept (so each copy takes the plain request); true restores keeping.
void SetX11KeepingForBenchmarks(bool keep);

// The connections kept now.
int KeptX11Connections();

// Gives back the segments and closes the connections nobody uses now, as the process's end
// does.
void ReleaseKeptX11Connections();

}  // namespace linux_platform
