// KWin's own screenshot of its whole workspace, without the cursor, printed on standard output
// as a binary PPM: what the KDE tests compare the capture with, apart from the desktop portal.
//
//   kwin_screenshot      (DBUS_SESSION_BUS_ADDRESS names KWin's session bus)
//
// KWin writes the picture into a pipe it is handed, as raw rows whose size, stride and layout
// (a Qt image format) the call's reply gives. Exit status 0 on success, 1 with the reason on
// standard error otherwise.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/process/unique_descriptor.h"

namespace {

using linux_platform::UniqueDescriptor;

// Qt's image formats KWin gives for its workspace: 32-bit words 0xAARRGGBB in the machine's
// order, the alpha unused, plain or premultiplied (opaque pixels are the same in each).
constexpr uint32_t kFormatRgb32 = 4, kFormatArgb32 = 5, kFormatArgb32Premultiplied = 6;

// Generous: the machine may be busy with many other tests.
constexpr uint64_t kCallLimitUs = 30 * 1000 * 1000;
constexpr int kReadLimitMs = 30000;

struct Picture {
    uint32_t width = 0, height = 0, stride = 0, format = 0;
    std::string type;
};

struct CloseBus {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct UnrefMessage {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

bool Fail(const std::string& why)
{
    fprintf(stderr, "kwin_screenshot: %s\n", why.c_str());
    return false;
}

// The reply's a{sv}: the picture's type and, for raw rows, their size, stride and format.
bool ReadResults(sd_bus_message* reply, Picture* picture)
{
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0)
        return false;
    int r;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0)
            return false;
        uint32_t* number = strcmp(key, "width") == 0    ? &picture->width
                           : strcmp(key, "height") == 0 ? &picture->height
                           : strcmp(key, "stride") == 0 ? &picture->stride
                           : strcmp(key, "format") == 0 ? &picture->format
                                                        : nullptr;
        if (number) {
            if (sd_bus_message_read(reply, "v", "u", number) < 0)
                return false;
        } else if (strcmp(key, "type") == 0) {
            const char* type = nullptr;
            if (sd_bus_message_read(reply, "v", "s", &type) < 0)
                return false;
            picture->type = type;
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(reply) < 0)
            return false;
    }
    return r >= 0 && sd_bus_message_exit_container(reply) >= 0;
}

// Everything written into the pipe until KWin closes its end, or nothing after the limit.
void ReadAll(int fd, std::vector<uint8_t>* bytes, bool* complete)
{
    uint8_t buffer[65536];
    for (;;) {
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, kReadLimitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        if (got == 0) {
            *complete = true;
            return;
        }
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
}

bool Run()
{
    sd_bus* opened = nullptr;
    if (sd_bus_open_user(&opened) < 0)
        return Fail("no session bus");
    const std::unique_ptr<sd_bus, CloseBus> bus(opened);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return Fail("no pipe");
    UniqueDescriptor readEnd(ends[0]), writeEnd(ends[1]);

    // KWin may write before it replies: the pipe is read meanwhile.
    std::vector<uint8_t> bytes;
    bool complete = false;
    std::thread reader(ReadAll, readEnd.Get(), &bytes, &complete);

    sd_bus_error error = {};  // SD_BUS_ERROR_NULL, which is C only
    sd_bus_message* call = nullptr;
    sd_bus_message* answered = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, "org.kde.KWin",
                                           "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                           "CaptureWorkspace");
    std::unique_ptr<sd_bus_message, UnrefMessage> request(call);
    if (r >= 0)
        r = sd_bus_message_append(call, "a{sv}h", 2, "include-cursor", "b", 0, "native-resolution",
                                  "b", 1, writeEnd.Get());
    if (r >= 0)
        r = sd_bus_call(bus.get(), call, kCallLimitUs, &error, &answered);
    const std::unique_ptr<sd_bus_message, UnrefMessage> reply(answered);
    // The call holds a copy of the write end: with both gone, KWin's copy alone is left, and
    // the reader sees the end when KWin closes it (or at once, when KWin refused).
    request.reset();
    writeEnd.Reset();
    const std::string refusal = error.message ? error.message : "";
    sd_bus_error_free(&error);
    Picture picture;
    const bool replied = r >= 0 && ReadResults(reply.get(), &picture);
    reader.join();
    if (!replied)
        return Fail("KWin refused the screenshot: " + refusal);
    if (!complete)
        return Fail("KWin did not finish writing the picture");
    if (picture.type != "raw" ||
        (picture.format != kFormatRgb32 && picture.format != kFormatArgb32 &&
         picture.format != kFormatArgb32Premultiplied))
        return Fail("a picture of type " + picture.type + " and format " +
                    std::to_string(picture.format));
    if (picture.width == 0 || picture.height == 0 || picture.stride < picture.width * 4 ||
        bytes.size() < size_t{picture.stride} * picture.height)
        return Fail("a picture shorter than its size");

    std::string out =
        "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            uint32_t pixel;
            memcpy(&pixel, &bytes[size_t{y} * picture.stride + size_t{x} * 4], 4);
            out += static_cast<char>(pixel >> 16);
            out += static_cast<char>(pixel >> 8);
            out += static_cast<char>(pixel);
        }
    }
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0;
}

}  // namespace

int main()
{
    return Run() ? 0 : 1;
}
