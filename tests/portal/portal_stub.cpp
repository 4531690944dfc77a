// Stand-ins the portal tests start, each printing "ready" once it serves:
//
//   portal_stub portal MODE FOLDER [URI|PATH]   the desktop portal's Screenshot on the
//                                               session bus
//   portal_stub compositor SOCKET               a Wayland compositor with no screencopy (no
//                                               globals but wl_shm), listening at the path
//                                               SOCKET
//
// MODE says how the portal answers: "rgba" or "rgb" (a 67 x 41 PNG of the pattern written in
// FOLDER, its URI percent-encoded), "code1" or "code2" (the user cancelled, or another
// refusal), "silent" (a request that is never answered), "uri" (success with URI as given),
// "made" (the pattern with alpha written at PATH for every request: one name for all, as KDE's
// portal names its files to the second). Every answer goes out before the call's reply, as a
// portal may send it: a caller that subscribes only after the reply misses it. A request that
// is never answered takes Request.Close, and prints "closed PATH".
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <string>

#include "portal_png.h"

namespace {

constexpr int kWidth = 67, kHeight = 41;

struct Options {
    std::string mode;
    std::string folder;
    std::string uri;
    int served = 0;
};

int Close(sd_bus_message* call, void*, sd_bus_error*)
{
    printf("closed %s\n", sd_bus_message_get_path(call));
    fflush(stdout);
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kRequest[] = {SD_BUS_VTABLE_START(0),
                                  SD_BUS_METHOD("Close", "", "", Close, SD_BUS_VTABLE_UNPRIVILEGED),
                                  SD_BUS_VTABLE_END};

std::string Encoded(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if (isalnum(c) || strchr("/-_.~", c)) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

int Screenshot(sd_bus_message* call, void* data, sd_bus_error*)
{
    Options* options = static_cast<Options*>(data);
    const char* parent = nullptr;
    std::string token = "stub";
    int r = sd_bus_message_read(call, "s", &parent);
    if (r < 0 || (r = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(call, "s", &key)) < 0)
            return r;
        if (strcmp(key, "handle_token") == 0) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(call, "v", "s", &value)) < 0)
                return r;
            token = value;
        } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(call)) < 0)
            return r;
    }
    std::string sender = sd_bus_message_get_sender(call) + 1;
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

    uint32_t code = 0;
    std::string uri = options->uri;
    if (options->mode == "rgba" || options->mode == "rgb") {
        const std::string path =
            options->folder + "/shot " + std::to_string(++options->served) + ".png";
        if (!testing_portal::WritePatternPng(path, kWidth, kHeight, options->mode == "rgba"))
            return -EIO;
        uri = "file://" + Encoded(path);
    } else if (options->mode == "made") {
        if (!testing_portal::WritePatternPng(options->uri, kWidth, kHeight, true))
            return -EIO;
        uri = "file://" + Encoded(options->uri);
    } else if (options->mode == "code1" || options->mode == "code2") {
        code = options->mode == "code1" ? 1 : 2;
    }
    sd_bus* bus = sd_bus_message_get_bus(call);
    if (options->mode == "silent") {
        // Left in place for the stub's life: a request that is never answered.
        r = sd_bus_add_object_vtable(bus, nullptr, handle.c_str(), "org.freedesktop.portal.Request",
                                     kRequest, nullptr);
        if (r < 0)
            return r;
    } else {
        sd_bus_message* signal = nullptr;
        r = sd_bus_message_new_signal(bus, &signal, handle.c_str(),
                                      "org.freedesktop.portal.Request", "Response");
        if (r < 0)
            return r;
        if (code == 0)
            r = sd_bus_message_append(signal, "ua{sv}", code, 1, "uri", "s", uri.c_str());
        else
            r = sd_bus_message_append(signal, "ua{sv}", code, 0);
        if (r >= 0)
            r = sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
        if (r < 0)
            return r;
    }
    return sd_bus_reply_method_return(call, "o", handle.c_str());
}

const sd_bus_vtable kScreenshot[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Screenshot", "sa{sv}", "o", Screenshot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int Portal(Options options)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.Screenshot", kScreenshot, &options) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        fprintf(stderr, "portal_stub: the bus or the portal's name cannot be had\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;  // the bus went away
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            break;
    }
    sd_bus_close_unref(bus);
    return 0;
}

int Compositor(const char* path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return 1;
    strcpy(address.sun_path, path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wl_display* display = wl_display_create();
    if (listener < 0 || !display ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || wl_display_init_shm(display) != 0 ||
        wl_display_add_socket_fd(display, listener) != 0) {
        fprintf(stderr, "portal_stub: no compositor at %s\n", path);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    wl_display_run(display);  // until killed
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "portal") == 0)
        return Portal(Options{argv[2], argv[3], argc >= 5 ? argv[4] : "", 0});
    if (argc == 3 && strcmp(argv[1], "compositor") == 0)
        return Compositor(argv[2]);
    fprintf(stderr, "usage: portal_stub portal MODE FOLDER [URI|PATH] | compositor SOCKET\n");
    return 2;
}
