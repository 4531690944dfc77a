// How the clipboard layer hands an image to its owner process, which serves CLIPBOARD after
// the capture has returned and after the calling process has exited.
//
// The caller starts `kClipboardOwnerName` from the directory that holds its own code, with
// the display name as the only argument and one descriptor in place:
// - kChannelDescriptor: one end of a local stream socket. The caller writes the bitmap
//   file's bytes into it (14-byte file header, 40-byte info header, 32-bit pixels bottom row
//   first; the header says how many follow), while the owner is still starting. The owner
//   keeps them in memory of its own, takes the clipboard, and only then writes kReadyByte
//   back and closes its end. Anything else (end of file, silence) means it did not take the
//   clipboard; bytes that stop short of the size in the header make it give up unseen.
// A stream of bytes instead of a shared memory file: the owner's memory can be in huge
// pages, which a memory file cannot have here, and faulting in a fresh memory file page by
// page cost more than copying the bytes through the socket.
// Standard input, output and error are /dev/null; every other descriptor is closed by the
// owner before it does anything else. Once it holds the clipboard, the started process
// forks the long-lived owner and answers, then exits, so the caller reaps it straight away
// and leaves no zombie.
#pragma once

namespace linux_platform {

constexpr const char kClipboardOwnerName[] = "clipboard-owner";
constexpr int kChannelDescriptor = 3;
constexpr char kReadyByte = 'R';

}  // namespace linux_platform
