// The whole call a user makes, for weighing the clipboard's layers against the plain path:
// our routine captures to a file and the clipboard, then a reader of our own pastes, and the
// paste must see the new image. Built once with the product; the harness runs it beside
// builds of the same program with a layer switched off.
//
//   bench_layers [--steal]
//
// One line a request on standard input:
//   capture PATH X Y W H -> "ok CALL READY PASTE" in seconds from the call's start: until
//                           the routine returned, until the reader got the clipboard's time
//                           (newer than any it saw before, so the clipboard holds the new
//                           image), and until the reader had the whole bitmap, which must be
//                           the file's bytes; or "error TEXT"
//   steal                -> "ok" once the reader has taken CLIPBOARD and the owner that had it
//                           has gone, or at once when no other client has it (for captures
//                           made by other processes)
//   quit
// With --steal, the reader then takes CLIPBOARD itself, outside the timing, and waits until
// the owner that served the capture has gone: the next capture finds no owner running, so it
// starts a new one and hands the image to it, as the plain path does.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/worker_loop.h"
#include "capture/capture_screenshot.h"

namespace {

// Generous: a paste of a 4K bitmap on a busy machine takes a fraction of this.
constexpr int kEventTimeoutMs = 10000;

struct Reader {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0, timestamp = 0, bmp = 0, incr = 0, property = 0, stamp = 0;
    uint32_t lastTime = 0;
    bool sawTime = false;
};

xcb_atom_t Intern(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
}

bool OpenReader(Reader* reader)
{
    int screenNumber = 0;
    reader->connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(reader->connection))
        return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(reader->connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    reader->window = xcb_generate_id(reader->connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(reader->connection, XCB_COPY_FROM_PARENT, reader->window, it.data->root, 0, 0,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    reader->clipboard = Intern(reader->connection, "CLIPBOARD");
    reader->timestamp = Intern(reader->connection, "TIMESTAMP");
    reader->bmp = Intern(reader->connection, "image/bmp");
    reader->incr = Intern(reader->connection, "INCR");
    reader->property = Intern(reader->connection, "BENCH_PASTE");
    reader->stamp = Intern(reader->connection, "BENCH_STAMP");
    return reader->clipboard && reader->timestamp && reader->bmp && reader->incr &&
           reader->property && reader->stamp;
}

// The next event, or none once kEventTimeoutMs have passed without one.
xcb_generic_event_t* NextEvent(xcb_connection_t* connection)
{
    for (;;) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection))
            return event;
        if (xcb_connection_has_error(connection))
            return nullptr;
        struct pollfd readable = {xcb_get_file_descriptor(connection), POLLIN, 0};
        if (poll(&readable, 1, kEventTimeoutMs) <= 0)
            return nullptr;
    }
}

// The property's value, deleted as it is read.
bool TakeProperty(Reader* reader, xcb_atom_t* type, std::vector<uint8_t>* value)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        reader->connection,
        xcb_get_property(reader->connection, 1, reader->window, reader->property,
                         XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr);
    if (!reply)
        return false;
    *type = reply->type;
    const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    value->assign(bytes, bytes + length);
    free(reply);
    return true;
}

// Asks CLIPBOARD for `target` and reads the answer, in pieces when it comes that way.
bool Paste(Reader* reader, xcb_atom_t target, std::vector<uint8_t>* out, std::string* error)
{
    out->clear();
    xcb_convert_selection(reader->connection, reader->window, reader->clipboard, target,
                          reader->property, XCB_CURRENT_TIME);
    xcb_flush(reader->connection);
    bool incr = false;
    for (;;) {
        xcb_generic_event_t* event = NextEvent(reader->connection);
        if (!event) {
            *error = "no answer from the clipboard";
            return false;
        }
        const uint8_t kind = event->response_type & 0x7f;
        bool step = false;
        bool refused = false;
        if (!incr && kind == XCB_SELECTION_NOTIFY) {
            refused = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_NONE;
            step = true;
        } else if (incr && kind == XCB_PROPERTY_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            step = notice->atom == reader->property && notice->state == XCB_PROPERTY_NEW_VALUE;
        }
        free(event);
        if (refused) {
            *error = "the clipboard refused the paste";
            return false;
        }
        if (!step)
            continue;
        xcb_atom_t type = 0;
        std::vector<uint8_t> piece;
        if (!TakeProperty(reader, &type, &piece)) {
            *error = "the paste's property could not be read";
            return false;
        }
        if (!incr && type == reader->incr) {
            incr = true;  // our deletion asked for the first piece
            xcb_flush(reader->connection);
            continue;
        }
        if (!incr) {
            *out = std::move(piece);
            return true;
        }
        if (piece.empty())
            return true;
        out->insert(out->end(), piece.begin(), piece.end());
        xcb_flush(reader->connection);
    }
}

// The server's time now, by a property change on the reader's own window.
bool ServerTime(Reader* reader, xcb_timestamp_t* time)
{
    xcb_change_property(reader->connection, XCB_PROP_MODE_APPEND, reader->window, reader->stamp,
                        XCB_ATOM_INTEGER, 8, 0, nullptr);
    xcb_flush(reader->connection);
    while (xcb_generic_event_t* event = NextEvent(reader->connection)) {
        const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
        const bool ours =
            (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notice->atom == reader->stamp;
        if (ours)
            *time = notice->time;
        free(event);
        if (ours)
            return true;
    }
    return false;
}

// Takes CLIPBOARD from the owner that serves it and waits until that owner's window is gone.
// With nobody owning it, true when `none` is fine.
bool Steal(Reader* reader, bool none, std::string* error)
{
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        reader->connection, xcb_get_selection_owner(reader->connection, reader->clipboard),
        nullptr);
    const xcb_window_t served = owner ? owner->owner : XCB_NONE;
    free(owner);
    if (served == XCB_NONE || served == reader->window) {
        *error = "nobody owns the clipboard";
        return none;
    }
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(reader->connection, served, XCB_CW_EVENT_MASK, &structure);
    xcb_timestamp_t now = 0;
    if (!ServerTime(reader, &now)) {
        *error = "no server time";
        return false;
    }
    xcb_set_selection_owner(reader->connection, reader->window, reader->clipboard, now);
    xcb_flush(reader->connection);
    while (xcb_generic_event_t* event = NextEvent(reader->connection)) {
        const bool gone = (event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
                          reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == served;
        free(event);
        if (gone)
            return true;
    }
    *error = "the owner did not go after losing the clipboard";
    return false;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::ifstream file(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return file.good() || file.eof();
}

std::string Round(Reader* reader, bool steal, const std::string& path, bench::Rect rect)
{
    const std::wstring wide(path.begin(), path.end());
    std::vector<uint8_t> stamp, image;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const CaptureScreenshotError result =
        CaptureScreenshot(wide.c_str(), rect.x, rect.y, rect.x + rect.width, rect.y + rect.height);
    const auto called = std::chrono::steady_clock::now();
    if (result != NoError)
        return "error result " + std::to_string(static_cast<int>(result));
    if (!Paste(reader, reader->timestamp, &stamp, &error))
        return "error TIMESTAMP: " + error;
    const auto ready = std::chrono::steady_clock::now();
    if (!Paste(reader, reader->bmp, &image, &error))
        return "error image/bmp: " + error;
    const auto pasted = std::chrono::steady_clock::now();

    uint32_t time = 0;
    if (stamp.size() != sizeof time)
        return "error TIMESTAMP of " + std::to_string(stamp.size()) + " bytes";
    memcpy(&time, stamp.data(), sizeof time);
    if (reader->sawTime && static_cast<int32_t>(time - reader->lastTime) <= 0)
        return "error the clipboard's time did not move: the old image is served";
    reader->lastTime = time;
    reader->sawTime = true;
    std::vector<uint8_t> file;
    if (!ReadFile(path, &file) || file != image)
        return "error the pasted bitmap is not the file's bytes";
    if (steal && !Steal(reader, false, &error))
        return "error stealing: " + error;

    std::ostringstream reply;
    reply.precision(9);
    reply << "ok " << bench::Seconds(called - start) << ' ' << bench::Seconds(ready - start) << ' '
          << bench::Seconds(pasted - start);
    return reply.str();
}

}  // namespace

int main(int argc, char** argv)
{
    const bool steal = argc > 1 && strcmp(argv[1], "--steal") == 0;
    Reader reader;
    if (!OpenReader(&reader)) {
        std::cerr << "bench_layers: no display for the reader\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, path;
        words >> command;
        if (command == "quit")
            break;
        if (command == "steal") {
            std::string error;
            std::cout << (Steal(&reader, true, &error) ? "ok" : "error " + error) << std::endl;
            continue;
        }
        bench::Rect rect{};
        if (command != "capture" ||
            !(words >> path >> rect.x >> rect.y >> rect.width >> rect.height)) {
            std::cout << "error bad command" << std::endl;
            continue;
        }
        std::cout << Round(&reader, steal, path, rect) << std::endl;
    }
    xcb_disconnect(reader.connection);
    return 0;
}
