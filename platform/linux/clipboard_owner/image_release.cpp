#include "platform/linux/clipboard_owner/image_release.h"

#include <system_error>
#include <thread>
#include <utility>

namespace linux_platform {

void ReleaseSoon(ImageMemory* memory)
{
    if (memory->size > kMemoryHandledAtOnce) {
        try {
            std::thread([held = std::move(*memory)]() mutable { held = ImageMemory(); }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: freed here after all.
        }
    }
    *memory = ImageMemory();
}

}  // namespace linux_platform
