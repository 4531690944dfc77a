#include "platform/linux/owner/owner_service.h"

#include <errno.h>
#include <poll.h>

#include <utility>
#include <vector>

#include "platform/linux/owner/owner_socket.h"
#include "platform/linux/process/clock.h"

namespace linux_platform {

namespace {

// Time allowed for the desktop to agree while the selection is taken.
constexpr int64_t kTakeLimitMs = 5000;

}  // namespace

OwnerService::OwnerService(SelectionServer* server, PngMaker* png, const OwnerBuild& build,
                           UniqueDescriptor starter, std::function<UniqueDescriptor()> listen)
    : server_(*server), png_(*png), build_(build), listen_(std::move(listen))
{
    call_.socket = std::move(starter);
    call_.deadline = MonotonicMilliseconds() + kCallerIdleLimitMs;
}

void OwnerService::Listen()
{
    if (!listened_) {
        listener_ = listen_();
        listened_ = true;
    }
}

void OwnerService::Enter(State state)
{
    state_ = state;
    if (state == State::Serving)
        Listen();
    // A caller must not hand its image to an owner that does not hold the clipboard: it
    // starts one of its own instead.
    if (state == State::Draining || state == State::Done)
        listener_.Reset();
}

bool OwnerService::OnMessage(OwnerMessage* message)
{
    const int socket = call_.socket.Get();
    const int64_t now = MonotonicMilliseconds();
    switch (message->kind) {
    case OwnerMessageKind::Hello: {
        if (call_.welcomed)
            return false;
        OwnerMessage welcome;
        welcome.kind = OwnerMessageKind::Welcome;
        welcome.build = build_;
        // A caller of another build hears ours, and starts an owner of its own, which takes
        // the clipboard from us.
        if (!SendOwnerMessage(socket, welcome) || message->build != build_)
            return false;
        call_.welcomed = true;
        call_.deadline = now + kCallerIdleLimitMs;
        return true;
    }
    case OwnerMessageKind::Empty: {
        // Again while it holds the clipboard: what it placed since goes too.
        if (!call_.welcomed || (state_ != State::Idle && state_ != State::Serving &&
                                !(state_ == State::Held && call_.holding)))
            return false;
        std::shared_ptr<ServedImage> dropped;
        if (!server_.Claim(now + kTakeLimitMs, &dropped))
            return false;
        call_.holding = true;
        call_.placed = false;
        call_.committed = false;
        call_.deadline = MonotonicMilliseconds() + kHoldLimitMs;
        Enter(State::Held);
        // The dropped image's memory may take the caller's image, unless a paste under way
        // still reads it.
        OwnerMessage emptied;
        emptied.kind = OwnerMessageKind::Emptied;
        if (dropped && dropped.use_count() == 1)
            emptied.memory = std::move(dropped->image.storage.fd);
        dropped.reset();
        return SendOwnerMessage(socket, emptied);
    }
    case OwnerMessageKind::Image: {
        if (!call_.holding || call_.placed)
            return false;
        auto image = std::make_shared<ServedImage>();
        call_.placed = TakeImage(message, &image->image) &&
                       server_.Offer(std::move(image), now + kTakeLimitMs);
        // Listening before the answer: the caller's next capture, which may start as soon as
        // it has committed, finds this process.
        if (call_.placed)
            Listen();
        return SendOwnerMessage(
            socket, call_.placed ? OwnerMessageKind::Placed : OwnerMessageKind::Refused);
    }
    case OwnerMessageKind::Commit:
        if (!call_.placed || call_.committed)
            return false;
        call_.committed = true;
        return true;
    default:
        return false;
    }
}

void OwnerService::Hear()
{
    while (call_.socket.Valid()) {
        OwnerMessage message;
        const OwnerReceipt receipt = ReceiveOwnerMessage(call_.socket.Get(), &message);
        if (receipt == OwnerReceipt::Nothing)
            return;
        if (receipt == OwnerReceipt::Ended || !OnMessage(&message))
            EndCall();
    }
}

// The call is over: the caller closed, broke off, was given up on, or gave way to another.
// The pastes it held get what it leaves: its image once committed, otherwise nothing, as the
// clipboard it emptied is empty.
void OwnerService::EndCall()
{
    if (!call_.socket.Valid())
        return;
    const Call call = std::move(call_);
    call_ = Call();
    if (call.holding) {
        if (!call.committed)
            server_.Withdraw();
        server_.Release();
        Enter(call.committed ? State::Serving : State::Draining);
    } else if (state_ == State::Idle) {
        Enter(State::Done);  // the caller that started us went away
    }
}

// A caller is waiting. One that comes while we serve replaces the one before: captures take
// turns under the lock, so the one before has given up. Otherwise it is turned away at once,
// and starts an owner of its own.
void OwnerService::Accept()
{
    UniqueDescriptor caller = AcceptCaller(listener_.Get());
    if (!caller.Valid() || (state_ != State::Serving && state_ != State::Held))
        return;
    EndCall();
    if (state_ != State::Serving)
        return;
    call_.socket = std::move(caller);
    call_.deadline = MonotonicMilliseconds() + kCallerIdleLimitMs;
}

// Another client took the selection: the pastes held are refused, a caller on its way is
// turned away, and what is under way finishes.
void OwnerService::Lost()
{
    if (state_ == State::Held)
        server_.Release();
    call_ = Call();
    Enter(state_ == State::Idle ? State::Done : State::Draining);
}

void OwnerService::Run()
{
    std::vector<struct pollfd> polled;
    std::vector<std::shared_ptr<ServedImage>> encoded;
    while (state_ != State::Done) {
        int64_t next = server_.DropStalled();
        if (state_ == State::Draining && !server_.Busy()) {
            Enter(State::Done);
            break;
        }
        if (call_.socket.Valid() && (next < 0 || call_.deadline < next))
            next = call_.deadline;
        polled.clear();
        polled.push_back({listener_.Get(), POLLIN, 0});
        polled.push_back({call_.socket.Get(), POLLIN, 0});
        png_.Poll(&polled);
        const size_t serverAt = polled.size();
        server_.Poll(&polled);
        const int64_t left = next < 0 ? -1 : next - MonotonicMilliseconds() + 1;
        const int wait = server_.Ready() ? 0
                         : next < 0      ? -1
                         : left < 0      ? 0
                                         : static_cast<int>(left);
        if (poll(polled.data(), polled.size(), wait) < 0) {
            for (struct pollfd& entry : polled)
                entry.revents = 0;
        }

        const SelectionServer::Happened happened =
            server_.Dispatch(polled.data() + serverAt, polled.size() - serverAt);
        if (happened == SelectionServer::Happened::Failed) {
            Enter(State::Done);
            break;
        }
        if (happened == SelectionServer::Happened::Lost)
            Lost();
        encoded.clear();
        png_.Finish(polled.data() + 2, serverAt - 2, &encoded);
        for (const std::shared_ptr<ServedImage>& image : encoded)
            server_.PngDone(image);
        if (polled[1].revents && polled[1].fd == call_.socket.Get())
            Hear();
        if (polled[0].revents & POLLIN)
            Accept();
        if (call_.socket.Valid() && call_.deadline <= MonotonicMilliseconds())
            EndCall();
    }
    server_.Finish();
}

}  // namespace linux_platform
