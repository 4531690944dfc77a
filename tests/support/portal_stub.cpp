// Stand-ins the portal tests start, each printing "ready" once it serves:
//
//   portal_stub portal MODE FOLDER [URI|PATH]     the desktop portal's Screenshot on the
//                                                 session bus
//   portal_stub compositor SOCKET [bare]          a Wayland compositor with no screencopy (no
//                                                 globals but wl_shm), listening at the path
//                                                 SOCKET
//   portal_stub compositor SOCKET shrinking       one that offers an output for screencopy and
//                                                 cuts the buffer's memory file to nothing
//                                                 before the frame is ready (test_compositor.h)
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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <memory>
#include <string>

#include "portal_png.h"
#include "tests/support/test_compositor.h"
#include "wlr-screencopy-unstable-v1-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

namespace {

constexpr int kWidth = 67, kHeight = 41;

// One instance lives in Portal for as long as the bus loop runs, and Screenshot gets a pointer to
// it with each call. The count in served gives each written picture a name of its own, "shot
// 1.png", then "shot 2.png".
struct Options {
    std::string mode;
    std::string folder;
    std::string uri;
    int served = 0;
};

// The object path tells the reader of the output which request was closed. The flush matters
// because stdout is fully buffered when it is a pipe.
int Close(sd_bus_message* call, void*, sd_bus_error*)
{
    printf("closed %s\n", sd_bus_message_get_path(call));
    fflush(stdout);
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kRequest[] = {SD_BUS_VTABLE_START(0),
                                  SD_BUS_METHOD("Close", "", "", Close, SD_BUS_VTABLE_UNPRIVILEGED),
                                  SD_BUS_VTABLE_END};

// Keeps letters, digits and "/-_.~" and turns other bytes into % and two hex digits: "/tmp/shot
// 1.png" becomes "/tmp/shot%201.png". The loop variable is unsigned because isalnum must not be
// given a negative value.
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

// Reads the arguments, works out the request's object path, makes the picture if the mode asks for
// one, then sends the Response signal or, in silent mode, leaves a request object behind. The
// reply with the path comes last. A negative return makes sd-bus answer the call with an error.
int Screenshot(sd_bus_message* call, void* data, sd_bus_error*)
{
    Options* options = static_cast<Options*>(data);
    const char* parent = nullptr;
    std::string token = "stub";
    int r = sd_bus_message_read(call, "s", &parent);
    if (r < 0 || (r = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0)
        return r;
    // Entering returns 0 at the end of the dictionary. An entry's value must be read or skipped in
    // full before the entry can be left, so options that are not known here are skipped rather
    // than ignored.
    while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(call, "s", &key)) < 0)
            return r;
        if (strcmp(key, "handle_token") == 0) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(call, "v", "s", &value)) < 0)
                return r;
            // Copied, because the string read belongs to the message. A call that gives no
            // handle_token keeps "stub".
            token = value;
        } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(call)) < 0)
            return r;
    }
    // A unique name such as ":1.42" loses its colon and becomes "1_42", since dots are not allowed
    // in object paths. The caller can build the same path from its own name and token, and so
    // subscribe before it calls.
    std::string sender = sd_bus_message_get_sender(call) + 1;
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

    // The modes without a branch below keep code 0 and the URI from the command line.
    uint32_t code = 0;
    std::string uri = options->uri;
    if (options->mode == "rgba" || options->mode == "rgb") {
        // The space in the file name makes the percent-encoding matter: a caller that does not
        // decode the URI will not find the file.
        const std::string path =
            options->folder + "/shot " + std::to_string(++options->served) + ".png";
        if (!testing_portal::WritePatternPng(path, kWidth, kHeight, options->mode == "rgba"))
            return -EIO;
        uri = "file://" + Encoded(path);
    } else if (options->mode == "made") {
        // The same path is written again for each request, so a file the caller has removed comes
        // back and one it has kept is overwritten.
        if (!testing_portal::WritePatternPng(options->uri, kWidth, kHeight, true))
            return -EIO;
        uri = "file://" + Encoded(options->uri);
    } else if (options->mode == "code1" || options->mode == "code2") {
        code = options->mode == "code1" ? 1 : 2;
    }
    sd_bus* bus = sd_bus_message_get_bus(call);
    // The request object is registered before the reply goes out, so a Close sent as soon as the
    // path is known finds it.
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
        // The signal carries the code and a dictionary. Success has one entry, "uri" holding a
        // string; a refusal has an empty dictionary, where the count 0 stands in place of the
        // entries.
        if (code == 0)
            r = sd_bus_message_append(signal, "ua{sv}", code, 1, "uri", "s", uri.c_str());
        else
            r = sd_bus_message_append(signal, "ua{sv}", code, 0);
        if (r >= 0)
            r = sd_bus_send(bus, signal, nullptr);
        // The bus takes its own reference when it queues the message, so this one is dropped
        // whether appending and sending worked or not.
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

// The options are taken by value and outlive the loop, which the pointer registered with the
// vtable relies on. "ready" is printed only once the object and the name are in place, so a caller
// that waits for it can call at once.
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
        // A positive result means something was handled and more may be queued, so the loop waits
        // on the socket only after a result of 0.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;  // the bus went away
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            break;
    }
    sd_bus_close_unref(bus);
    return 0;
}

// The shrinking compositor: its own wl_shm, which keeps the buffers' memory files, one output,
// xdg-output and screencopy.
using testing_wayland::StubCompositor;
constexpr int kOutputWidth = StubCompositor::kShrinkingWidth;
constexpr int kOutputHeight = StubCompositor::kShrinkingHeight;

// Owns one descriptor and closes it with its last user. Copying is forbidden because two owners
// would close the same number twice.
struct PoolFile {
    explicit PoolFile(int descriptor) : fd(descriptor) {}
    ~PoolFile() { close(fd); }
    PoolFile(const PoolFile&) = delete;
    PoolFile& operator=(const PoolFile&) = delete;
    int fd;
};

// What the client asked for with create_buffer. The file is shared because a wl_buffer stays valid
// after its pool has been destroyed.
struct Buffer {
    std::shared_ptr<PoolFile> file;
    int32_t offset, width, height, stride;
};

// The part of the output a frame covers, in output pixels, already clipped to the output by
// CaptureRegion.
struct Region {
    int32_t x, y, width, height;
};

// The destructor of a resource's user data. libwayland runs it on an explicit destroy and also
// when the client disconnects, so T must be the exact type that was allocated for the resource.
template <typename T>
void DeleteData(wl_resource* resource)
{
    delete static_cast<T*>(wl_resource_get_user_data(resource));
}

// Fits the destroy and release requests of several interfaces, as they share this signature.
// Freeing the user data is left to the destructor each resource was given.
void DestroyResource(wl_client*, wl_resource* resource)
{
    wl_resource_destroy(resource);
}

const struct wl_buffer_interface kBuffer = {DestroyResource};

// Dereferencing the pool's pointer copies the shared_ptr, so the new buffer adds its own hold on
// the file. The pixel format is ignored, since Copy writes four bytes a pixel in any case.
void CreateBuffer(wl_client* client, wl_resource* pool, uint32_t id, int32_t offset, int32_t width,
                  int32_t height, int32_t stride, uint32_t)
{
    const auto* file = static_cast<std::shared_ptr<PoolFile>*>(wl_resource_get_user_data(pool));
    wl_resource* buffer = wl_resource_create(client, &wl_buffer_interface, 1, id);
    if (buffer)
        wl_resource_set_implementation(
            buffer, &kBuffer, new Buffer{*file, offset, width, height, stride}, DeleteData<Buffer>);
}

// Nothing to record: Copy works out the length to map from the buffer itself and never uses the
// pool's size.
void ResizePool(wl_client*, wl_resource*, int32_t) {}

const struct wl_shm_pool_interface kPool = {CreateBuffer, DestroyResource, ResizePool};

// The descriptor belongs to the stub from here on. It is closed at once if the pool cannot be
// made, and otherwise when the pool and the last buffer cut from it are gone.
void CreatePool(wl_client* client, wl_resource* shm, uint32_t id, int32_t fd, int32_t)
{
    wl_resource* pool =
        wl_resource_create(client, &wl_shm_pool_interface, wl_resource_get_version(shm), id);
    if (!pool) {
        close(fd);
        return;
    }
    // The user data is a pointer to a shared_ptr on the heap, because a resource can hold only a
    // plain pointer.
    wl_resource_set_implementation(pool, &kPool,
                                   new std::shared_ptr<PoolFile>(std::make_shared<PoolFile>(fd)),
                                   DeleteData<std::shared_ptr<PoolFile>>);
}

void BindShm(wl_client* client, void*, uint32_t, uint32_t id)
{
    // Filled at run time: later versions of the interface have more requests.
    static struct wl_shm_interface shm = {};
    // The table is static because the resource keeps a pointer to it and uses it long after this
    // function returns.
    shm.create_pool = CreatePool;
    wl_resource* resource = wl_resource_create(client, &wl_shm_interface, 1, id);
    if (!resource)
        return;
    wl_resource_set_implementation(resource, &shm, nullptr, nullptr);
    wl_shm_send_format(resource, WL_SHM_FORMAT_XRGB8888);
    wl_shm_send_format(resource, WL_SHM_FORMAT_ARGB8888);
}

const struct wl_output_interface kOutput = {DestroyResource};

void BindOutput(wl_client* client, void*, uint32_t version, uint32_t id)
{
    wl_resource* output = wl_resource_create(client, &wl_output_interface,
                                             static_cast<int>(std::min(version, 3u)), id);
    if (!output)
        return;
    wl_resource_set_implementation(output, &kOutput, nullptr, nullptr);
    // The output sits at 0, 0, is 20 x 15 mm and has no rotation; the mode below gives its refresh
    // rate in mHz, so 60000 is 60 Hz.
    wl_output_send_geometry(output, 0, 0, 20, 15, WL_OUTPUT_SUBPIXEL_UNKNOWN, "stub", "stub",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(output, WL_OUTPUT_MODE_CURRENT, kOutputWidth, kOutputHeight, 60000);
    // Scale and done both arrived in version 2 of wl_output. Sending an event newer than the
    // version a client bound would break the protocol, so a version 1 client gets neither.
    if (wl_resource_get_version(output) >= WL_OUTPUT_SCALE_SINCE_VERSION) {
        wl_output_send_scale(output, 1);
        wl_output_send_done(output);
    }
}

const struct zxdg_output_v1_interface kXdgOutput = {DestroyResource};

// The logical size equals the mode's size, which matches the scale of 1 sent by BindOutput.
void GetXdgOutput(wl_client* client, wl_resource* manager, uint32_t id, wl_resource* output)
{
    wl_resource* xdg =
        wl_resource_create(client, &zxdg_output_v1_interface, wl_resource_get_version(manager), id);
    if (!xdg)
        return;
    wl_resource_set_implementation(xdg, &kXdgOutput, nullptr, nullptr);
    zxdg_output_v1_send_logical_position(xdg, 0, 0);
    zxdg_output_v1_send_logical_size(xdg, kOutputWidth, kOutputHeight);
    // From version 3 on, xdg-output's own done event is deprecated and the wl_output's done closes
    // the batch of changes instead.
    if (wl_resource_get_version(xdg) < 3)
        zxdg_output_v1_send_done(xdg);
    else if (wl_resource_get_version(output) >= WL_OUTPUT_DONE_SINCE_VERSION)
        wl_output_send_done(output);
}

const struct zxdg_output_manager_v1_interface kXdgOutputs = {DestroyResource, GetXdgOutput};

void BindXdgOutputs(wl_client* client, void*, uint32_t version, uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &zxdg_output_manager_v1_interface,
                                              static_cast<int>(std::min(version, 3u)), id);
    if (manager)
        wl_resource_set_implementation(manager, &kXdgOutputs, nullptr, nullptr);
}

// The hostile part: the client's memory file cut to nothing, and only where that is refused
// the frame written into it.
void Copy(wl_client*, wl_resource* frame, wl_resource* bufferResource)
{
    const Region* region = static_cast<Region*>(wl_resource_get_user_data(frame));
    const Buffer* buffer = static_cast<Buffer*>(wl_resource_get_user_data(bufferResource));
    // A memory file sealed against shrinking refuses this call. Where it succeeds, the client's
    // mapping has no pages behind it, and touching it raises SIGBUS.
    if (ftruncate(buffer->file->fd, 0) != 0) {
        // The mapping has to start at the file's beginning, so the length includes the offset:
        // offset 400, stride 40 and 4 rows need 560 bytes.
        const size_t length = static_cast<size_t>(buffer->offset) +
                              static_cast<size_t>(buffer->stride) * region->height;
        void* mapped =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->file->fd, 0);
        if (mapped != MAP_FAILED) {
            for (int y = 0; y < region->height; ++y) {
                auto* row = static_cast<uint8_t*>(mapped) + buffer->offset +
                            static_cast<size_t>(y) * buffer->stride;
                for (int x = 0; x < region->width; ++x) {
                    // Adding the region's corner makes a partial capture show the same colours as
                    // that part of the whole output.
                    const uint32_t pixel =
                        testing_wayland::PatternPixel(0, region->x + x, region->y + y);
                    // The client picks the offset and stride, so a row need not be aligned for a
                    // 32-bit store; memcpy works at any address.
                    memcpy(row + 4 * x, &pixel, 4);
                }
            }
            munmap(mapped, length);
        }
    }
    // Ready follows in both cases, so a client is told the frame is complete even when its file is
    // now empty. Flags of 0 mean the rows run from the top down.
    zwlr_screencopy_frame_v1_send_flags(frame, 0);
    zwlr_screencopy_frame_v1_send_ready(frame, 0, 0, 0);
}

// The slots follow the protocol's order: copy, destroy, copy_with_damage. The last uses the same
// function and so answers at once, without waiting for damage.
const struct zwlr_screencopy_frame_v1_interface kFrame = {Copy, DestroyResource, Copy};

// Clips the request to the output and announces the buffer the client must bring; Copy does the
// rest when that buffer arrives. A request at x = -5 with width 20 leaves columns 0 to 14, a
// buffer 15 pixels wide.
void CaptureRegion(wl_client* client, wl_resource* manager, uint32_t id, int32_t, wl_resource*,
                   int32_t x, int32_t y, int32_t width, int32_t height)
{
    const int32_t left = std::max(x, 0), top = std::max(y, 0);
    const int32_t right = std::min(x + width, kOutputWidth);
    const int32_t bottom = std::min(y + height, kOutputHeight);
    wl_resource* frame = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface,
                                            wl_resource_get_version(manager), id);
    if (!frame)
        return;
    // Set before the emptiness check, so that a failed frame can still handle the client's destroy
    // request.
    wl_resource_set_implementation(
        frame, &kFrame, new Region{left, top, right - left, bottom - top}, DeleteData<Region>);
    // A region wholly outside the output, or of no size, ends here: the client gets failed and no
    // buffer event.
    if (right <= left || bottom <= top) {
        zwlr_screencopy_frame_v1_send_failed(frame);
        return;
    }
    zwlr_screencopy_frame_v1_send_buffer(
        frame, WL_SHM_FORMAT_XRGB8888, static_cast<uint32_t>(right - left),
        static_cast<uint32_t>(bottom - top), static_cast<uint32_t>(right - left) * 4);
    // Version 3 clients wait for this event before they copy, since several buffer kinds may be
    // offered there; older ones go by the buffer event alone.
    if (wl_resource_get_version(frame) >= ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
        zwlr_screencopy_frame_v1_send_buffer_done(frame);
}

void CaptureOutput(wl_client* client, wl_resource* manager, uint32_t id, int32_t overlay,
                   wl_resource* output)
{
    CaptureRegion(client, manager, id, overlay, output, 0, 0, kOutputWidth, kOutputHeight);
}

const struct zwlr_screencopy_manager_v1_interface kScreencopy = {CaptureOutput, CaptureRegion,
                                                                 DestroyResource};

void BindScreencopy(wl_client* client, void*, uint32_t version, uint32_t id)
{
    wl_resource* manager = wl_resource_create(client, &zwlr_screencopy_manager_v1_interface,
                                              static_cast<int>(std::min(version, 3u)), id);
    if (manager)
        wl_resource_set_implementation(manager, &kScreencopy, nullptr, nullptr);
}

// Creation stops at the first global that fails. The caller ends the program then, so those
// already made are not taken back.
bool OfferShrinkingScreencopy(wl_display* display)
{
    return wl_global_create(display, &wl_shm_interface, 1, nullptr, BindShm) &&
           wl_global_create(display, &wl_output_interface, 3, nullptr, BindOutput) &&
           wl_global_create(display, &zxdg_output_manager_v1_interface, 3, nullptr,
                            BindXdgOutputs) &&
           wl_global_create(display, &zwlr_screencopy_manager_v1_interface, 3, nullptr,
                            BindScreencopy);
}

// Binds the socket itself, as the path is given in full instead of as a name inside
// XDG_RUNTIME_DIR. "ready" comes after listen, so a client that connects on seeing it is queued
// even before the event loop starts.
int Compositor(const char* path, const std::string& mode)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The comparison leaves room for the ending zero, which strcpy writes too.
    if (strlen(path) >= sizeof address.sun_path)
        return 1;
    strcpy(address.sun_path, path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wl_display* display = wl_display_create();
    // The order matters: the socket must be bound and listening before it is handed to the
    // display. A mode other than "shrinking" gets libwayland's own wl_shm and nothing else.
    if (listener < 0 || !display ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        (mode == "shrinking" ? !OfferShrinkingScreencopy(display)
                             : wl_display_init_shm(display) != 0) ||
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

// Exits with 2 when the arguments fit neither form, apart from the 1 that a stub which cannot
// start returns.
int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "portal") == 0)
        return Portal(Options{argv[2], argv[3], argc >= 5 ? argv[4] : "", 0});
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "compositor") == 0)
        return Compositor(argv[2], argc == 4 ? argv[3] : "bare");
    fprintf(stderr,
            "usage: portal_stub portal MODE FOLDER [URI|PATH] | compositor SOCKET "
            "[bare|shrinking]\n");
    return 2;
}
