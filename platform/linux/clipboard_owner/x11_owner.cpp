// The clipboard owner on X11: takes CLIPBOARD on the display and serves the image it was
// handed (clipboard_protocol.h) until another client takes the clipboard or the display goes
// away. The next capture on the display may instead hand it a new image through its socket,
// which it then serves in place of the old one. Its life is the state machine below; the
// selection is served by X11SelectionServer, the socket and the memory are the Handover's.
// The loop never waits on one of them for long: reads are made as data comes, the PNG is
// made on a thread, and each turn's exchanges with the server are bounded.
#include "platform/linux/clipboard_owner/x11_owner.h"

#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/clipboard_owner/handover.h"
#include "platform/linux/clipboard_owner/served_image.h"
#include "platform/linux/clipboard_owner/x11_selection_server.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/clipboard_x11.h"
#include "platform/linux/clipboard_shared/owner_socket.h"
#include "platform/linux/posix/clock.h"
#include "platform/linux/x11_connection/x11_connect.h"
#include "platform/linux/x11_connection/x11_watchdog.h"

namespace linux_platform {
namespace {

// Time allowed for the server to answer while taking the clipboard, and to say who took it.
constexpr int64_t kTakeTimeoutMs = 5000;

// The owner's connection, let go of once.
class OwnerConnection {
public:
    OwnerConnection(const char* displayName, int* screen)
        : connection_(X11ConnectWithLimit(displayName, screen))
    {
    }
    ~OwnerConnection() { X11Disconnect(connection_); }
    OwnerConnection(const OwnerConnection&) = delete;
    OwnerConnection& operator=(const OwnerConnection&) = delete;

    xcb_connection_t* Get() const { return connection_; }
    bool Failed() const { return xcb_connection_has_error(connection_) != 0; }

private:
    xcb_connection_t* connection_;
};

enum class State {
    Serving,      // we hold CLIPBOARD; a caller may announce the window that takes it next
    HandingOver,  // that window took it: we wait for the caller's image, to serve it instead
    Draining,     // lost otherwise: transfers under way finish, nothing new is served
    Done,         // the process ends
};

enum class Event {
    ClipboardLost,   // another window owns CLIPBOARD
    OwnerKnown,      // the server said which (asked for once the clipboard was lost)
    CallerGone,      // the caller closed, broke the protocol, or went quiet for too long
    ImageWhole,      // the caller's image is all here
    Idle,            // no transfer and no PNG answer under way
    ConnectionLost,  // the X connection failed
};

class X11Owner {
public:
    X11Owner(xcb_connection_t* connection, HeldEvents* held, X11SelectionServer* server,
             Handover* handover)
        : connection_(connection), held_(held), server_(*server), handover_(*handover)
    {
    }

    void Run();

private:
    void On(Event event, xcb_window_t window = XCB_NONE);
    void Enter(State state);
    void Dispatch(const std::vector<struct pollfd>& ready);
    void Pump();
    void Handle(const xcb_generic_event_t* event);
    std::vector<struct pollfd> Polled() const;

    xcb_connection_t* connection_;
    HeldEvents* held_;
    X11SelectionServer& server_;
    Handover& handover_;
    State state_ = State::Serving;
    int64_t next_ = -1;  // when DropStalled wants to run again
};

// Every change of state, and what each event means in each.
void X11Owner::On(Event event, xcb_window_t window)
{
    if (event == Event::ConnectionLost) {
        Enter(State::Done);
        return;
    }
    switch (state_) {
    case State::Serving:
        if (event == Event::ClipboardLost) {
            handover_.Lost(server_.Withdraw());
            // Only the window our caller announced takes it for a handover; anyone else
            // taking it ends us, as it always did.
            if (handover_.Taker()) {
                server_.AskOwner(MonotonicMilliseconds() + kTakeTimeoutMs);
                Enter(State::HandingOver);
            } else {
                handover_.End();
                Enter(State::Draining);
            }
        } else if (event == Event::CallerGone) {
            handover_.End();
        }
        break;
    case State::HandingOver:
        if (event == Event::OwnerKnown) {
            if (window != handover_.Taker() || !handover_.Dropped()) {
                handover_.End();
                Enter(State::Draining);
            }
        } else if (event == Event::ImageWhole) {
            // Served under a fresh claim on the clipboard.
            if (!server_.Take(handover_.TakeImage(), MonotonicMilliseconds() + kTakeTimeoutMs)) {
                handover_.End();
                Enter(State::Draining);
            } else if (!handover_.Confirm()) {
                // A caller that no longer waits has reported failure: nobody expects this
                // clipboard, which goes with our window.
                Enter(State::Done);
            } else {
                Enter(State::Serving);
            }
        } else if (event == Event::CallerGone) {
            handover_.End();
            Enter(State::Draining);
        }
        break;
    case State::Draining:
        if (event == Event::Idle)
            Enter(State::Done);
        break;
    case State::Done:
        break;
    }
}

void X11Owner::Enter(State state)
{
    state_ = state;
    // A caller must not hand its image to an owner that does not hold the clipboard: it
    // starts one of its own instead.
    if (state == State::Draining)
        handover_.StopListening();
}

void X11Owner::Handle(const xcb_generic_event_t* event)
{
    if (server_.Handle(event) == X11SelectionServer::Happened::Lost)
        On(Event::ClipboardLost);
}

// The server's side of a turn: its events, the answer awaited from it, the transfers that
// stalled, and what we have for it.
void X11Owner::Pump()
{
    for (;;) {
        while (xcb_generic_event_t* event = PollForEvent(connection_, held_)) {
            Handle(event);
            free(event);
        }
        xcb_window_t owner = XCB_NONE;
        if (server_.OwnerAnswer(&owner))
            On(Event::OwnerKnown, owner);
        next_ = server_.DropStalled();
        if (!server_.Busy())
            On(Event::Idle);
        xcb_flush(connection_);
        if (xcb_connection_has_error(connection_)) {
            On(Event::ConnectionLost);
            return;
        }
        // Flushing may have read more events into the queue: poll() would not see those.
        xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_);
        if (!event)
            return;
        Handle(event);
        free(event);
    }
}

// The server's connection, our socket's listener, the caller, then the PNG encodings;
// negative descriptors are skipped.
std::vector<struct pollfd> X11Owner::Polled() const
{
    std::vector<struct pollfd> polled = {{xcb_get_file_descriptor(connection_), POLLIN, 0},
                                         {handover_.Listener(), POLLIN, 0},
                                         {handover_.Caller(), POLLIN, 0}};
    server_.PollEncodings(&polled);
    return polled;
}

void X11Owner::Dispatch(const std::vector<struct pollfd>& ready)
{
    if (ready.size() < 3)
        return;
    server_.FinishEncodings(ready.data() + 3, ready.size() - 3);
    if (ready[2].revents && ready[2].fd == handover_.Caller()) {
        const Handover::Heard heard = handover_.Hear();
        if (heard == Handover::Heard::Gone)
            On(Event::CallerGone);
        else if (heard == Handover::Heard::ImageWhole)
            On(Event::ImageWhole);
    }
    if (ready[1].revents & POLLIN)
        handover_.Accept(state_ == State::Serving);
    const int64_t deadline = handover_.Deadline();
    if (deadline >= 0 && deadline <= MonotonicMilliseconds())
        On(Event::CallerGone);
}

void X11Owner::Run()
{
    std::vector<struct pollfd> ready;
    for (;;) {
        {
            // Every reply awaited and every write to the server in this turn is bounded.
            X11WaitScope bounded(connection_);
            Dispatch(ready);
            Pump();
        }
        if (state_ == State::Done) {
            // The server has handled all we sent (the last piece of a transfer, say) before the
            // connection goes: it drops what a client that has gone left unread.
            X11WaitScope bounded(connection_);
            free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
            return;
        }
        int64_t next = next_;
        const int64_t deadline = handover_.Deadline();
        if (deadline >= 0 && (next < 0 || deadline < next))
            next = deadline;
        const int64_t wait = next < 0 ? -1 : next - MonotonicMilliseconds() + 1;
        ready = Polled();
        if (poll(ready.data(), ready.size(), wait < 0 ? -1 : static_cast<int>(wait)) <= 0) {
            for (struct pollfd& descriptor : ready)
                descriptor.revents = 0;
        }
    }
}

}  // namespace

int RunX11Owner(const char* displayName)
{
    // The starter exits at once, and the caller that waits for its answer reaps it; the owner
    // is its child, which the system adopts, and which leads a session of its own so that
    // the starter's terminal and process group have no hold on it. It forks before it
    // connects: the connection starts the watchdog's thread, and a process with threads is
    // not to be forked (a lock another thread holds stays held in the child).
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child > 0)
        _exit(0);
    setsid();

    int screenNumber = 0;
    OwnerConnection connection(displayName, &screenNumber);
    if (connection.Failed())
        return 1;
    ClipboardAtomRequests atomRequests;
    {
        // The server answers while the image comes in.
        X11WaitScope bounded(connection.Get());
        RequestClipboardAtoms(connection.Get(), &atomRequests);
    }
    auto image = std::make_shared<ServedImage>();
    if (!ReceiveImage(kChannelDescriptor, kCallerIdleLimitMs, &image->image))
        return 1;

    HeldEvents held;  // read while we waited for the server's time, not yet handled
    ClipboardAtoms atoms = {};
    xcb_window_t window = XCB_NONE;
    {
        X11WaitScope bounded(connection.Get());
        xcb_screen_t* screen = ChosenScreen(connection.Get(), screenNumber);
        if (!screen || !CollectClipboardAtoms(connection.Get(), atomRequests, &atoms))
            return 1;
        window = CreateClipboardWindow(connection.Get(), screen);
    }
    X11SelectionServer server(connection.Get(), window, atoms, &held);
    {
        X11WaitScope bounded(connection.Get());
        if (!server.Measure() ||
            !server.Take(std::move(image), MonotonicMilliseconds() + kTakeTimeoutMs))
            return 1;  // the window goes with the connection, and the clipboard with it
    }
    // Listening before the answer, so that callers find this process from then on.
    Handover handover(ListenForCallers(displayName));  // without it, we serve all the same
    // A starter that gave up waiting has closed its end: then nobody expects this clipboard,
    // and it goes with our window.
    if (send(kChannelDescriptor, &kReadyByte, 1, MSG_NOSIGNAL) != 1)
        return 1;
    close(kChannelDescriptor);

    X11Owner owner(connection.Get(), &held, &server, &handover);
    owner.Run();
    return 0;
}

}  // namespace linux_platform
