// How the clipboard layer hands an image to its owner process, which serves CLIPBOARD after
// the capture has returned and after the calling process has exited.
//
// The caller starts `kClipboardOwnerName` from the directory that holds its own code, with
// the display name as the only argument and one descriptor in place:
// - kChannelDescriptor: one end of a local stream socket. The caller writes the bitmap
//   file's bytes into it (14-byte file header, 40-byte info header, 32-bit pixels bottom row
//   first; the header says how many follow), while the owner is still starting. The owner
//   keeps them in a memory file of its own (image_memory.h), takes the clipboard, and only
//   then writes kReadyByte back and closes its end. Anything else (end of file, silence) means
//   it did not take the clipboard; bytes that stop short of the size in the header make it
//   give up unseen.
// Standard input, output and error are /dev/null; every other descriptor is closed by the
// owner before it does anything else. The started process forks the long-lived owner at once
// and exits, so that the caller reaps it as soon as the owner has answered and leaves no
// zombie; the owner answers.
//
// The running owner also listens on a local socket (owner_socket.h), so that the next capture
// on the display hands it the new image instead of starting another owner. On that socket:
// - the caller sends kEmptyingByte and the 32-bit id of the window with which it is about to
//   take CLIPBOARD; the owner answers kAcceptedByte. Only a SelectionClear after which that
//   window owns CLIPBOARD lets the owner live on; any other client that takes it ends it.
// - once the caller has taken CLIPBOARD, the owner drops its image and answers kDroppedByte;
//   from then on it only waits (briefly) for the new image on this connection.
// - the caller sends the two headers of the bitmap file (54 bytes, as above), and the owner
//   checks them. When its dropped image's memory file is of the same size, and no transfer
//   still reads it, it answers kMemoryByte with that memory file attached; the caller maps it,
//   writes the pixels after the headers, unmaps it and sends kWrittenByte. Otherwise it answers
//   kStreamByte, and the caller sends the pixels through the socket. Either way the owner then
//   takes CLIPBOARD again with a fresh time and answers kReadyByte.
// The connection ending at any point before that leaves the owner without an image: it exits
// once it has lost the clipboard. A caller that waits in vain for an answer kills the owner.
// The owner keeps serving while a caller is on its way: a paste in pieces of the old image
// goes on while the new one comes in. An owner that has lost the clipboard otherwise, and
// only finishes the transfers under way, listens no more: a caller then starts its own.
#pragma once

namespace linux_platform {

constexpr const char kClipboardOwnerName[] = "_CaptureScreenshot-clipboard-owner";
constexpr int kChannelDescriptor = 3;
constexpr char kReadyByte = 'R';
constexpr char kEmptyingByte = 'E';
constexpr char kAcceptedByte = 'A';
constexpr char kDroppedByte = 'D';
constexpr char kMemoryByte = 'M';
constexpr char kWrittenByte = 'W';
constexpr char kStreamByte = 'S';

}  // namespace linux_platform
