// What the native tests and the benchmarks ask of the kept compositor connection
// (wayland_kept_connection.h) beyond what a capture uses. Only they include this header.
#pragma once

namespace linux_platform {

// How long the pool stays unused before it is given back; 0 or less restores the shipped delay.
void SetWaylandPoolIdleForTests(int milliseconds);

// For benchmarks: false makes every use a connection of its own, with a fresh buffer for every
// frame, closed as the use ends, as before the connection was kept; true restores keeping.
void SetWaylandKeepingForBenchmarks(bool keep);

// The connections kept now (0 or 1).
int KeptWaylandConnections();

// Whether the kept connection holds its pool now.
bool KeptWaylandPool();

// Closes the kept connection when nobody uses it now, as the process's end does.
void ReleaseKeptWaylandConnections();

}  // namespace linux_platform
