// The desktop portal called directly: what any client must do for a screenshot's pixels on a
// desktop without screencopy (GNOME, KDE). It connects to the user's bus, subscribes to the
// request's Response, asks org.freedesktop.portal.Screenshot.Screenshot without interaction,
// waits for the answer, reads the file the answer names into memory and removes it; with
// "decode" it also decodes the PNG into RGBA rows (libspng, as the layer does). It shares no
// code with the layer, so that it measures the portal and nothing of ours.
//
//   bench_portal_client [decode]               the worker protocol (worker_loop.h); a
//                                              capture's path and rectangle are not used
//   bench_portal_client once [decode] [COPY]   one screenshot as a whole process; COPY, when
//                                              given, gets the portal's file before it goes
#include <fcntl.h>
#include <spng.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/worker_loop.h"

namespace {

constexpr uint64_t kTimeoutUs = 60 * 1000000ull;

bool decodeToo = false;

struct Answer {
    bool received = false;
    uint32_t code = 2;
    std::string uri;
};

int OnResponse(sd_bus_message* message, void* data, sd_bus_error*)
{
    Answer* answer = static_cast<Answer*>(data);
    if (sd_bus_message_read(message, "u", &answer->code) < 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            break;
        if (strcmp(key, "uri") == 0 && sd_bus_message_read(message, "v", "s", &value) >= 0)
            answer->uri = value;
        else
            sd_bus_message_skip(message, "v");
        sd_bus_message_exit_container(message);
    }
    answer->received = true;
    return 1;
}

// The file's bytes, the file removed after.
bool ReadAndRemove(const std::string& path, std::vector<uint8_t>* bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const off_t size = lseek(fd, 0, SEEK_END);
    bytes->resize(size > 0 ? static_cast<size_t>(size) : 0);
    size_t got = 0;
    while (got < bytes->size()) {
        const ssize_t n = pread(fd, bytes->data() + got, bytes->size() - got, got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    unlink(path.c_str());
    return size > 0 && got == bytes->size();
}

bool Decode(const std::vector<uint8_t>& png, std::string* error)
{
    spng_ctx* decoder = spng_ctx_new(0);
    size_t size = 0;
    std::vector<uint8_t> pixels;
    bool done = decoder && spng_set_png_buffer(decoder, png.data(), png.size()) == 0 &&
                spng_decoded_image_size(decoder, SPNG_FMT_RGBA8, &size) == 0;
    if (done) {
        pixels.resize(size);
        done = spng_decode_image(decoder, pixels.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    }
    spng_ctx_free(decoder);
    if (!done)
        *error = "the portal's PNG does not decode";
    return done;
}

// One screenshot through the portal; its file's bytes in `png`.
bool Screenshot(std::vector<uint8_t>* png, std::string* error)
{
    static unsigned calls = 0;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        *error = "no user bus";
        return false;
    }
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    std::string sender = unique ? unique + 1 : "";
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string token = "bench" + std::to_string(getpid()) + "_" + std::to_string(++calls);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    Answer answer;
    sd_bus_slot* slot = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    bool ok =
        sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                            "Response", OnResponse, &answer) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Screenshot", "Screenshot", &failure, &reply,
                           "sa{sv}", "", 2, "handle_token", "s", token.c_str(), "interactive", "b",
                           0) >= 0;
    if (!ok)
        *error = std::string("the call failed: ") + (failure.message ? failure.message : "?");
    while (ok && !answer.received) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0 || (r == 0 && sd_bus_wait(bus, kTimeoutUs) <= 0)) {
            ok = false;
            *error = "no answer";
        }
    }
    sd_bus_error_free(&failure);
    sd_bus_message_unref(reply);
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
    if (!ok)
        return false;
    if (answer.code != 0 || answer.uri.compare(0, 7, "file://") != 0) {
        *error = "the portal answered " + std::to_string(answer.code) + " " + answer.uri;
        return false;
    }
    if (!ReadAndRemove(answer.uri.substr(7), png)) {
        *error = "cannot read " + answer.uri;
        return false;
    }
    return !decodeToo || Decode(*png, error);
}

int Capture(const std::string&, bench::Rect, std::string* error)
{
    std::vector<uint8_t> png;
    return Screenshot(&png, error) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int at = 1;
    const bool once = at < argc && strcmp(argv[at], "once") == 0;
    at += once;
    decodeToo = at < argc && strcmp(argv[at], "decode") == 0;
    at += decodeToo;
    if (!once)
        return bench::RunWorker(Capture, nullptr);
    std::vector<uint8_t> png;
    std::string error;
    if (!Screenshot(&png, &error)) {
        fprintf(stderr, "bench_portal_client: %s\n", error.c_str());
        return 1;
    }
    if (at < argc) {
        FILE* copy = fopen(argv[at], "wb");
        if (!copy || fwrite(png.data(), 1, png.size(), copy) != png.size() || fclose(copy) != 0)
            return 1;
    }
    return 0;
}
