// The Wayland clipboard of a build for X11 alone (CAPTURE_WAYLAND off): never there, so that
// the X11 clipboard serves wherever DISPLAY is set.
#include "platform/linux/owner/clipboard_backend.h"

namespace linux_platform {
namespace {

class AbsentBackend final : public ClipboardBackend {
public:
    ClipboardOpening Open() const override { return ClipboardOpening::Absent; }
};

const AbsentBackend kBackend;

}  // namespace

const ClipboardBackend& WaylandClipboard()
{
    return kBackend;
}

}  // namespace linux_platform
