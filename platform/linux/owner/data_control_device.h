// wlroots' data control as the clipboard's owner and its callers reach it: the globals it
// needs (a seat and the manager), and the owner's device on the seat. The compositor announces
// every selection to every device with an offer, which the owner does not read: each offer is
// destroyed as soon as its selection has been announced, and those left when the device goes.
#pragma once

#include <vector>

#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {

// The generated destructors have internal linkage, which a class in a header cannot name.
inline void DestroyDataControlDevice(zwlr_data_control_device_v1* device)
{
    zwlr_data_control_device_v1_destroy(device);
}
inline void DestroyDataControlSource(zwlr_data_control_source_v1* source)
{
    zwlr_data_control_source_v1_destroy(source);
}
inline void DestroyDataControlManager(zwlr_data_control_manager_v1* manager)
{
    zwlr_data_control_manager_v1_destroy(manager);
}
inline void DestroyClipboardSeat(wl_seat* seat)
{
    wl_seat_destroy(seat);
}
inline void DestroyClipboardRegistry(wl_registry* registry)
{
    wl_registry_destroy(registry);
}

// The seat and the data control manager of a compositor: the first of each that it names,
// bound at version 1, which has all that is used of them.
struct DataControlGlobals {
    // Lists the globals of `display` to be bound as they come, at its next round trip; false
    // when they cannot be listed.
    bool Listen(wl_display* display);
    // Whether both came.
    bool Found() const { return seat && manager; }

    // Declared before the objects, so destroyed after them.
    WaylandObject<wl_registry, DestroyClipboardRegistry> registry;
    WaylandObject<wl_seat, DestroyClipboardSeat> seat;
    WaylandObject<zwlr_data_control_manager_v1, DestroyDataControlManager> manager;
};

class DataControlDevice {
public:
    DataControlDevice() = default;
    DataControlDevice(const DataControlDevice&) = delete;
    DataControlDevice& operator=(const DataControlDevice&) = delete;
    ~DataControlDevice() { Reset(); }

    // The seat's device; false when it cannot be made.
    bool Make(zwlr_data_control_manager_v1* manager, wl_seat* seat)
    {
        Reset();
        device_ = Device(zwlr_data_control_manager_v1_get_data_device(manager, seat));
        return device_ &&
               zwlr_data_control_device_v1_add_listener(device_.Get(), &kListener, this) == 0;
    }

    zwlr_data_control_device_v1* Get() const { return device_.Get(); }

    // The compositor is done with the device (its seat went away).
    bool Finished() const { return finished_; }

    void Reset()
    {
        Sweep();
        device_.Reset();
        finished_ = false;
    }

private:
    using Device = WaylandObject<zwlr_data_control_device_v1, DestroyDataControlDevice>;

    void Sweep()
    {
        for (zwlr_data_control_offer_v1* offer : offers_)
            zwlr_data_control_offer_v1_destroy(offer);
        offers_.clear();
    }

    static void Offered(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        static_cast<DataControlDevice*>(data)->offers_.push_back(offer);
    }
    // The offer named is one of those made before: all of them are done with.
    static void Announced(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*)
    {
        static_cast<DataControlDevice*>(data)->Sweep();
    }
    static void Ended(void* data, zwlr_data_control_device_v1*)
    {
        static_cast<DataControlDevice*>(data)->finished_ = true;
    }

    static constexpr zwlr_data_control_device_v1_listener kListener = {Offered, Announced, Ended,
                                                                       Announced};

    Device device_;
    std::vector<zwlr_data_control_offer_v1*> offers_;
    bool finished_ = false;
};

}  // namespace linux_platform
