// How the clipboard layer hands an image to its owner process, which serves CLIPBOARD after
// the capture has returned and after the calling process has exited.
//
// The caller starts `kClipboardOwnerName` from the directory that holds its own code, with
// the display name as the only argument and two descriptors in place:
// - kImageDescriptor: a sealed memory file holding the bitmap file's bytes (14-byte file
//   header, 40-byte info header, 32-bit pixels bottom row first), which the owner maps;
// - kReadyDescriptor: the write end of a pipe, on which the owner writes kReadyByte once the
//   server has made it the selection's owner, then closes it. Anything else (end of file,
//   silence) means it did not take the clipboard.
// Standard input, output and error are /dev/null; every other descriptor is closed by the
// owner before it does anything else. The started process forks the long-lived owner and
// exits at once, so the caller reaps it straight away and leaves no zombie.
#pragma once

namespace linux_platform {

constexpr const char kClipboardOwnerName[] = "clipboard-owner";
constexpr int kImageDescriptor = 3;
constexpr int kReadyDescriptor = 4;
constexpr char kReadyByte = 'R';

}  // namespace linux_platform
