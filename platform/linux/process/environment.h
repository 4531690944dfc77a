// The environment as the layer reads it during a capture (platform/environment.h). getenv
// walks the environment while the host may be changing it on another thread, and setenv
// frees what it replaces; so a capture reads a copy of the whole environment taken at one
// moment the caller answers for, and every library the layer calls is given what it would
// have read (a display name, an authority file, a socket path or descriptor, a bus address,
// the environment of a program started). The copy is the thread's. One taken for the thread's
// next capture by TakeEnvironmentForCapture serves every display context and clipboard that
// capture opens, and goes when the last of them is closed. Without one, each display context
// and each opened clipboard takes a copy of its own as it opens, as it would have read the
// environment then; the newest is the one in force.
#pragma once

namespace linux_platform {

class EnvironmentSnapshot;

// A display context's or an open clipboard's hold on the copy in force on its thread; the
// copy lives while any hold on it does. Move-only.
class EnvironmentHold {
public:
    EnvironmentHold() = default;
    // Takes over one count of `snapshot`'s, which the thread whose records are at `thread`
    // has in force.
    EnvironmentHold(EnvironmentSnapshot* snapshot, const void* thread)
        : snapshot_(snapshot), thread_(thread)
    {
    }
    EnvironmentHold(EnvironmentHold&& other) noexcept
        : snapshot_(other.snapshot_), thread_(other.thread_)
    {
        other.snapshot_ = nullptr;
    }
    EnvironmentHold& operator=(EnvironmentHold&& other) noexcept;
    EnvironmentHold(const EnvironmentHold&) = delete;
    EnvironmentHold& operator=(const EnvironmentHold&) = delete;
    ~EnvironmentHold() { Release(); }

private:
    void Release();

    EnvironmentSnapshot* snapshot_ = nullptr;
    const void* thread_ = nullptr;
};

// The copy taken for this thread's capture, else one taken now.
EnvironmentHold HoldEnvironment();

// A variable as the copy in force on this thread has it, null when it is not set. Without a
// copy in force (a program of the layer's own, which has its environment to itself), the
// environment's. Valid while the copy's holds live.
const char* EnvironmentValue(const char* name);

// The environment for a program the layer starts: the copy in force, else the process's own.
// WAYLAND_SOCKET never goes along: the descriptor it names is this process's to use once.
char* const* EnvironmentForProgram();

// The descriptor WAYLAND_SOCKET hands over, for the one connection that may use it; -1 when
// it names none, or a connection took it already. The variable is gone from the environment
// from then on, as the compositor's library makes it go when it connects: taken for a capture
// by TakeEnvironmentForCapture, it went then, under the caller's lock; otherwise it goes now.
int TakeHandedWaylandSocket();

}  // namespace linux_platform
