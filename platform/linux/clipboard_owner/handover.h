// The running owner's side of its socket (clipboard_protocol.h): the next capture on the
// display announces the window it takes the clipboard with, takes it, and hands its image
// over, which the owner then serves in place of its own. With it goes the memory the images
// live in: the dropped image's memory may take the new one. Nothing here waits, and nothing
// knows the display: the owner's loop polls the descriptors given here, and says what became
// of the clipboard.
#pragma once

#include <stdint.h>

#include <memory>

#include "platform/linux/clipboard_owner/image_receiver.h"
#include "platform/linux/clipboard_owner/served_image.h"
#include "platform/linux/posix/unique_descriptor.h"

namespace linux_platform {

class Handover {
public:
    // `listener` from ListenForCallers; without one nobody reaches us, and we serve all the
    // same.
    explicit Handover(UniqueDescriptor listener);
    ~Handover();
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // For the loop to poll for input: -1 where there is none.
    int Listener() const { return listener_.Get(); }
    int Caller() const { return caller_.Get(); }
    // Monotonic milliseconds: while an image is awaited, the caller has given up when nothing
    // came by then; -1 otherwise.
    int64_t Deadline() const;

    // A caller is waiting. When we are `open` (we hold the clipboard) it replaces the one
    // before: captures take turns under the lock, so the one before has given up. Otherwise
    // it is turned away at once, and starts an owner of its own.
    void Accept(bool open);
    // Callers find no owner here from now on.
    void StopListening() { listener_.Reset(); }

    enum class Heard {
        Nothing,
        Announced,   // the window that takes the clipboard is known, and the caller answered
        Gone,        // closed, broke the protocol, or could not be answered: End follows
        ImageWhole,  // TakeImage has it
    };
    // The caller's socket is readable: reads what it holds, without waiting.
    Heard Hear();

    // The window the caller announced; 0 before.
    uint32_t Taker() const { return taker_; }

    // We have lost the clipboard, and `dropped` is served no more: its memory may take the
    // caller's image.
    void Lost(std::shared_ptr<ServedImage> dropped);
    // The taker holds the clipboard: the caller hears that we have dropped our image, and
    // its own may come. False when it could not be told.
    bool Dropped();
    // The caller's image, once Hear said it is whole.
    std::shared_ptr<ServedImage> TakeImage();
    // The caller hears that its image is served, and the call ends. False when it no longer
    // waits: it has reported failure.
    bool Confirm();
    // The call ends without a word: the connection closes.
    void End();

private:
    bool Tell(char byte);

    UniqueDescriptor listener_;
    UniqueDescriptor caller_;
    uint8_t notice_[5] = {};  // kEmptyingByte and the window, as they come in
    size_t got_ = 0;
    uint32_t taker_ = 0;  // set once the notice is whole
    bool receiving_ = false;
    std::shared_ptr<ServedImage> dropped_;  // lost to the caller, its memory kept for its image
    IncomingImage incoming_;
};

}  // namespace linux_platform
