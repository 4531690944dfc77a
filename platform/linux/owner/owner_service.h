// The owner's life, the same on every desktop: the conversation with the capture that holds
// the clipboard (clipboard_protocol.h, owner_messages.h), and what it means for the selection
// the desktop's server serves (selection_server.h). One state machine:
// - idle: started by a capture, welcomed it, holds nothing yet;
// - serving: the selection is ours and serves an image; a capture may reach us;
// - held: a capture holds the clipboard: pastes wait, the capture's image may come;
// - draining: the selection is another's or empty: pastes under way finish, nothing new;
// - done.
// Every wait is bounded: a capture that holds the clipboard lets go of it at the latest
// kHoldLimitMs after it took it, one that says nothing for kCallerIdleLimitMs is given up on.
#pragma once

#include <functional>
#include <memory>

#include "platform/linux/owner/owner_messages.h"
#include "platform/linux/owner/png_maker.h"
#include "platform/linux/owner/selection_server.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// A capture that holds the clipboard longer than this (between Empty and the end of its
// call) is taken to have given up: the pastes it held are answered then.
constexpr int kHoldLimitMs = 5000;
// A capture that says nothing for this long, holding nothing, has given up without closing.
constexpr int kCallerIdleLimitMs = 5000;

class OwnerService {
public:
    // `server` serves the desktop's selection, with `png` making its PNGs. `starter` is the
    // channel of the capture that started us; `listen` makes the socket on which the next
    // captures reach us, once we serve (an invalid descriptor: nobody does).
    OwnerService(SelectionServer* server, PngMaker* png, const OwnerBuild& build,
                 UniqueDescriptor starter, std::function<UniqueDescriptor()> listen);
    OwnerService(const OwnerService&) = delete;
    OwnerService& operator=(const OwnerService&) = delete;

    // Until done.
    void Run();

private:
    enum class State { Idle, Serving, Held, Draining, Done };

    struct Call {
        UniqueDescriptor socket;
        bool welcomed = false;   // said Hello, of our build
        bool holding = false;    // emptied the clipboard: it holds it
        bool placed = false;     // its image is offered
        bool committed = false;  // and stays
        int64_t deadline = 0;    // monotonic ms: given up on past this
    };

    void Hear();
    bool OnMessage(OwnerMessage* message);
    void EndCall();
    void Accept();
    void Lost();
    void Enter(State state);
    void Listen();

    SelectionServer& server_;
    PngMaker& png_;
    OwnerBuild build_;
    std::function<UniqueDescriptor()> listen_;
    UniqueDescriptor listener_;
    bool listened_ = false;  // made once: a socket given up is not made again
    Call call_;
    State state_ = State::Idle;
};

}  // namespace linux_platform
