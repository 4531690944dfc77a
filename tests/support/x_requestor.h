// A requestor of our own, speaking the selection protocol step by step, so that a test can
// read the clipboard in pieces, interleave two transfers, or walk away in the middle.
#pragma once

#include <stdint.h>
#include <xcb/xcb.h>

#include <deque>
#include <string>

namespace clipboard_test {

class Requestor {
public:
    explicit Requestor(const std::string& display);
    ~Requestor();
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    bool Connected() const { return window_ != 0; }
    xcb_window_t Window() const { return window_; }
    xcb_atom_t Atom(const char* name);

    // Asks for CLIPBOARD in `target` and waits for the answer. False when refused or when no
    // answer came. The reply's type and first value are then in Type() and Value().
    bool Convert(const char* target);
    // The same in two steps: the request, then the answer. AwaitAnswer tells through
    // `answered` whether any answer came, a refusal included.
    void Ask(const char* target);
    bool AwaitAnswer(bool* answered = nullptr);
    // After a round trip: whether the answer to Ask has come (a refusal included), without
    // waiting for it. It is left for AwaitAnswer.
    bool AnswerWaiting();
    xcb_atom_t Type() const { return type_; }
    const std::string& Value() const { return value_; }

    // Deletes the property and waits for the owner's next piece (transfers in pieces only).
    // False when none came in time; an empty piece ends the transfer.
    bool NextPiece(std::string* piece);
    // The same in two steps: the deletion (sent at once), then the wait for the piece.
    void AskNextPiece();
    bool AwaitPiece(std::string* piece);

    // Reads the whole value, following a transfer in pieces to its end.
    bool ReadAll(const char* target, std::string* value, bool* inPieces = nullptr);

    // Takes CLIPBOARD for our window, as of a real server time; true if the server agrees.
    bool TakeClipboard();

    // The owner of CLIPBOARD as the server sees it.
    xcb_window_t ClipboardOwner();
    // Waits until the owner of CLIPBOARD is no longer `owner`; false if it still was after
    // `timeoutMs`.
    bool AwaitOwnerOtherThan(xcb_window_t owner, int timeoutMs);

    // A round trip: the server has handled every request sent before.
    void Sync();

    // Ends the connection now (its window goes with it).
    void Vanish();

private:
    bool ReadProperty(bool remove);
    xcb_generic_event_t* Wait(int timeoutMs);

    std::deque<xcb_generic_event_t*> pending_;  // read by AnswerWaiting, handed out first
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0;
    xcb_atom_t property_ = 0;
    xcb_atom_t type_ = 0;
    std::string value_;
};

}  // namespace clipboard_test
