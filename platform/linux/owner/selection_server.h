// One desktop's clipboard as the owner serves it: X11's CLIPBOARD selection
// (x11_selection_server.h) or a Wayland seat's selection through wlroots' data control
// (wayland_selection_server.h). The owner's service (owner_service.h) drives it, and knows
// nothing of either desktop: it offers an image, holds the pastes while a capture holds the
// clipboard, and lets them go; the server answers each paste in the type it asks for, the
// bitmap file's bytes or its PNG (png_maker.h), into whatever the desktop gives it to fill.
//
// No call waits for the desktop longer than the layer's bound; the loop polls the server's
// descriptors, and after every poll calls Dispatch once.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/linux/owner/served_image.h"

namespace linux_platform {

class SelectionServer {
public:
    virtual ~SelectionServer() = default;

    // Makes the selection ours and empty, taking it when it is not ours yet; `dropped` gets the
    // image served until now, if any, which is served no more. Pastes are held from now on,
    // until Release. False when the desktop did not agree by `deadline` (monotonic ms).
    virtual bool Claim(int64_t deadline, std::shared_ptr<ServedImage>* dropped) = 0;

    // Serves `image` from now on under a fresh claim, which tells the desktop's watchers that
    // the clipboard changed; the pastes held stay held. False when the selection could not be
    // had again by `deadline`: then nothing is served.
    virtual bool Offer(std::shared_ptr<ServedImage> image, int64_t deadline) = 0;

    // Answers the pastes held with the image served now, or refuses them when none is, and
    // holds no more.
    virtual void Release() = 0;

    // Serves nothing from now on, and lets the selection go when it is still ours. The pastes
    // under way finish; the image served until now is returned.
    virtual std::shared_ptr<ServedImage> Withdraw() = 0;

    // The PNG of `image` is done, made or not (image->png.state): the pastes that waited for it
    // are answered.
    virtual void PngDone(const std::shared_ptr<ServedImage>& image) = 0;

    // Adds the descriptors to poll, with the events wanted.
    virtual void Poll(std::vector<struct pollfd>* polled) = 0;
    // After Poll: it has work that no descriptor will show, and the loop must not wait.
    virtual bool Ready() const = 0;

    enum class Happened {
        Nothing,
        Lost,    // another client took the selection: nothing is served from now on
        Failed,  // the desktop's connection is gone
    };
    // After poll, with what it found for the descriptors Poll added, in their order.
    virtual Happened Dispatch(const struct pollfd* polled, size_t count) = 0;

    // Drops the pastes that have stalled; the time (monotonic milliseconds) at which the next
    // one would, -1 for none.
    virtual int64_t DropStalled() = 0;

    // Pastes under way.
    virtual bool Busy() const = 0;

    // The process ends: what was sent reaches the desktop before the connection goes.
    virtual void Finish() = 0;
};

}  // namespace linux_platform
