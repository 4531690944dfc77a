// A Wayland seat's selection served through wlroots' data control: a source that offers
// image/png and image/bmp (the bitmap file's bytes). Each paste gets a descriptor to write
// into: every one is written without blocking, as it takes the bytes, so that a reader that
// stops reading holds up no other; one that takes nothing for a while is dropped. While a
// capture holds the clipboard the pastes are kept, and answered once it lets go.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <wayland-client.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/owner/data_control_device.h"
#include "platform/linux/owner/png_maker.h"
#include "platform/linux/owner/selection_server.h"
#include "platform/linux/owner/served_image.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {

class WaylandSelectionServer : public SelectionServer {
public:
    // `display` is the owner's connection, with the seat and the manager bound on it.
    WaylandSelectionServer(wl_display* display, zwlr_data_control_manager_v1* manager,
                           wl_seat* seat, PngMaker* png);
    ~WaylandSelectionServer() override;
    WaylandSelectionServer(const WaylandSelectionServer&) = delete;
    WaylandSelectionServer& operator=(const WaylandSelectionServer&) = delete;

    // False when the seat's device cannot be had.
    bool Start();

    bool Claim(int64_t deadline, std::shared_ptr<ServedImage>* dropped) override;
    bool Offer(std::shared_ptr<ServedImage> image, int64_t deadline) override;
    void Release() override;
    std::shared_ptr<ServedImage> Withdraw() override;
    void PngDone(const std::shared_ptr<ServedImage>& image) override;
    void Poll(std::vector<struct pollfd>* polled) override;
    bool Ready() const override { return lost_ || failed_; }
    Happened Dispatch(const struct pollfd* polled, size_t count) override;
    int64_t DropStalled() override;
    bool Busy() const override { return !transfers_.empty() || !pngWaiting_.empty(); }
    void Finish() override;

private:
    using Source = WaylandObject<zwlr_data_control_source_v1, DestroyDataControlSource>;
    struct Transfer;
    struct Waiting;
    struct PngWaiting;

    bool SetSource();
    bool RoundTrip();
    void Answer(const char* type, UniqueDescriptor reader);
    void Send(const uint8_t* data, size_t size, const std::shared_ptr<ServedImage>& keep,
              UniqueDescriptor reader);

    static void Sent(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd);
    static void Cancelled(void* data, zwlr_data_control_source_v1* source);
    static const zwlr_data_control_source_v1_listener kListener;

    wl_display* display_;
    zwlr_data_control_manager_v1* manager_;
    wl_seat* seat_;
    PngMaker& png_;
    DataControlDevice device_;
    Source source_;                   // the seat's selection, as far as we know; none when not ours
    bool sourceServed_ = false;       // it has offered an image: the next one gets a new source
    std::vector<Source> superseded_;  // replaced by ours, until the compositor says so
    bool holding_ = false;            // a capture holds the clipboard: pastes wait
    bool lost_ = false;               // another client set the selection, not yet told
    bool failed_ = false;             // the connection is gone
    bool reading_ = false;            // between Poll and Dispatch
    size_t polledTransfers_ = 0;
    std::shared_ptr<ServedImage> served_;
    std::vector<Waiting> waiting_;
    std::vector<Transfer> transfers_;
    std::vector<PngWaiting> pngWaiting_;
};

}  // namespace linux_platform
