// Which build of the clipboard owner program a caller would start, and which one an owner
// is: an owner of another build is replaced, never handed an image (clipboard_protocol.h).
#pragma once

#include <stdint.h>

namespace linux_platform {

// The conversation's version: a caller and an owner that do not share it do not talk. Its
// first version, before the frames, was a byte a message.
constexpr uint32_t kOwnerProtocol = 2;

// Which build of the owner program a caller would start, or an owner is: the conversation's
// version and the program file as the system knows it. A file installed anew (another
// install, an update, the same install after it was removed) is another file, and an owner
// that serves from a deleted file is not the one a caller would start.
struct OwnerBuild {
    uint32_t protocol = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;

    bool operator==(const OwnerBuild& other) const
    {
        return protocol == other.protocol && device == other.device && inode == other.inode &&
               size == other.size && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const OwnerBuild& other) const { return !(*this == other); }
};

// The build of the program file at `path`; false when there is none there.
bool ProgramBuild(const char* path, OwnerBuild* build);

// The build of the program this process runs, its file deleted or not.
bool RunningProgramBuild(OwnerBuild* build);

}  // namespace linux_platform
