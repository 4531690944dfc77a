// How a capture hands its image to the clipboard owner program, which serves the clipboard
// after the capture has returned and after the calling process has exited. The messages are
// owner_messages.h's, one to a packet of a local SOCK_SEQPACKET socket.
//
// One owner program serves every desktop. A capture opening the clipboard reaches the running
// owner of its desktop through the owner's socket (owner_socket.h), or starts the owner program
// from the directory that holds its own code, with two arguments (kX11Desktop and the X
// display's name, or kWaylandDesktop and the path of the compositor's socket) and one
// descriptor in place: kChannelDescriptor, its end of a socket pair. Standard input,
// output and error are /dev/null; every other descriptor is closed by the owner before it does
// anything else. The started process forks the long-lived owner at once and exits, so that the
// capture reaps it and leaves no zombie; the owner answers.
//
// One call, from OpenClipboard to CloseClipboard, is one conversation:
// - Hello, with the build the capture would start (owner_build.h): the owner answers Welcome
//   with its own build, once it can reach the desktop. Builds that differ end the conversation
//   at once: the capture starts an owner of its own build, which takes the clipboard from the
//   other; an owner of another build is never handed an image.
// - Empty: the owner makes the clipboard its own and empty (taking it from whoever held it),
//   and holds every paste from then on. It answers Emptied, with the memory file of the image
//   it dropped when no paste still reads it, for the capture's pixels.
// - Image: the bitmap file's headers and the memory file (image_memory.h) that holds its
//   pixels from the offset given on. The owner checks both, serves the image under a fresh
//   claim on the clipboard, and answers Placed, or Refused.
// - Commit, once Placed came in time: the image stays whatever becomes of the capture. An image
//   never committed is withdrawn once the call ends: a capture that gave up waiting for Placed
//   has reported a failure, and the clipboard it emptied stays empty.
// - The end of the conversation (the socket closed, or the capture gone) ends the call: the
//   pastes held are answered with the image committed, or refused when there is none. The
//   owner takes the call to be over at the latest kHoldLimitMs after Empty, and gives up on a
//   capture that says nothing for kCallerIdleLimitMs (owner_service.h).
// A capture waits a bounded time for each answer; an owner that does not answer in time is
// killed and replaced. Anything that is not the next message of the conversation ends it.
//
// The owner keeps serving while a capture is on its way: a paste in pieces of the old image
// goes on while the new one comes in. An owner that has lost the clipboard to another client
// finishes the transfers under way and listens no more: a capture then starts its own.
#pragma once

namespace linux_platform {

constexpr const char kClipboardOwnerName[] = "_CaptureScreenshot-clipboard-owner";
constexpr const char kX11Desktop[] = "x11";
constexpr const char kWaylandDesktop[] = "wayland";
constexpr int kChannelDescriptor = 3;

}  // namespace linux_platform
