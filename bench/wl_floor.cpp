// The screencopy floor: the least a wlroots screencopy client does for one picture. A fresh
// connection, the globals it needs, one frame of the region into a wl_shm buffer (a memory
// file the compositor writes into), and, unless told otherwise, one flip of the row order into
// a reused buffer and one write of a 32-bit bitmap file, over the old one in place as ours
// does (truncating would free the file's cached pages only for the write to take new ones).
// No conversion: it takes the buffer only when it holds XRGB8888 or ARGB8888, whose bytes
// are a bitmap file's. No clipboard.
//
//   bench_wl_floor                        a worker (worker_loop.h), capture and file
//   bench_wl_floor frame                  a worker, the frame alone (the path is not used)
//   bench_wl_floor kept                   a worker, the frame alone, into a buffer kept with
//                                         its connection from capture to capture (one thread)
//   bench_wl_floor once PATH X Y W H      one capture and file, then exit
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bitmap_headers.h"
#include "bench/worker_loop.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/process/unique_mapping.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {

using linux_platform::UniqueDescriptor;
using linux_platform::UniqueMapping;

enum class Mode { kFile, kFrame, kKept };
Mode mode = Mode::kFile;

// A Wayland proxy of type T, destroyed once by its destructor function.
template <typename T, void (*Destroy)(T*)>
struct ProxyRelease {
    void operator()(T* proxy) const { Destroy(proxy); }
};
template <typename T, void (*Destroy)(T*)>
using Proxy = std::unique_ptr<T, ProxyRelease<T, Destroy>>;

struct DisplayRelease {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

struct Globals {
    Proxy<wl_shm, wl_shm_destroy> shm;
    Proxy<wl_output, wl_output_destroy> output;  // the first one
    Proxy<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy> manager;
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version)
{
    Globals* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && !globals->shm) {
        globals->shm.reset(
            static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && !globals->output) {
        globals->output.reset(
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
               !globals->manager) {
        globals->manager.reset(static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_screencopy_manager_v1_interface, version < 3 ? version : 3)));
    }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {OnGlobal, OnGlobalRemove};

struct Frame {
    uint32_t version = 0;
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool shm = false;
    bool described = false;
    bool yInvert = false;
    bool ready = false;
    bool failed = false;
};

void OnBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
              uint32_t height, uint32_t stride)
{
    Frame* frame = static_cast<Frame*>(data);
    if (!frame->shm) {
        frame->format = format;
        frame->width = width;
        frame->height = height;
        frame->stride = stride;
        frame->shm = true;
    }
    if (frame->version < ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
        frame->described = true;
}
void OnFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags)
{
    static_cast<Frame*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void OnReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t)
{
    static_cast<Frame*>(data)->ready = true;
}
void OnFailed(void* data, zwlr_screencopy_frame_v1*)
{
    Frame* frame = static_cast<Frame*>(data);
    frame->failed = frame->described = frame->ready = true;
}
void OnDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void OnDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void OnBufferDone(void* data, zwlr_screencopy_frame_v1*)
{
    static_cast<Frame*>(data)->described = true;
}
const zwlr_screencopy_frame_v1_listener kFrame = {OnBuffer, OnFlags,  OnReady,     OnFailed,
                                                  OnDamage, OnDmabuf, OnBufferDone};

bool DispatchUntil(wl_display* display, const bool* done)
{
    while (!*done) {
        if (wl_display_dispatch(display) < 0)
            return false;
    }
    return true;
}

int Fail(std::string* error, const char* what)
{
    *error = what;
    return 1;
}

// The buffer's rows, top row first, as a bottom-up bitmap file at `path`.
int WriteBitmap(const std::string& path, const uint8_t* pixels, const Frame& frame,
                std::string* error)
{
    // One buffer per thread, kept from capture to capture: its pages are faulted in once.
    thread_local std::vector<uint8_t> file;
    const size_t row = size_t{frame.width} * 4;
    const size_t size = row * frame.height;
    if (file.size() < bench::kBitmapHeaders + size)
        file.resize(bench::kBitmapHeaders + size);
    bench::PutBitmapHeaders(file.data(), frame.width, static_cast<int32_t>(frame.height));
    uint8_t* bottom = file.data() + bench::kBitmapHeaders + size;
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint32_t from = frame.yInvert ? frame.height - 1 - y : y;
        std::memcpy(bottom - row * (y + 1), pixels + size_t{frame.stride} * from, row);
    }
    const UniqueDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid())
        return Fail(error, "cannot create the file");
    if (::write(fd.Get(), file.data(), bench::kBitmapHeaders + size) !=
        static_cast<ssize_t>(bench::kBitmapHeaders + size))
        return Fail(error, "short write");
    if (ftruncate(fd.Get(), static_cast<off_t>(bench::kBitmapHeaders + size)) != 0)
        return Fail(error, "cannot cut the file to its length");
    return 0;
}

// A connection with its globals, and a buffer for frames of one format and size. Members go
// in the reverse order: the buffer first, the connection last.
struct Session {
    std::unique_ptr<wl_display, DisplayRelease> display;
    Proxy<wl_registry, wl_registry_destroy> registry;
    Globals globals;
    UniqueDescriptor memory;
    UniqueMapping mapping;
    Proxy<wl_shm_pool, wl_shm_pool_destroy> pool;
    Proxy<wl_buffer, wl_buffer_destroy> buffer;
    uint32_t format = 0, width = 0, height = 0, stride = 0;
};

// Everything released, the connection last, as the destructor does.
void Clear(Session* session)
{
    session->buffer.reset();
    session->pool.reset();
    session->mapping.Reset();
    session->memory.Reset();
    session->globals.manager.reset();
    session->globals.output.reset();
    session->globals.shm.reset();
    session->registry.reset();
    session->display.reset();
}

int Connect(Session* session, std::string* error)
{
    session->display.reset(wl_display_connect(nullptr));
    if (!session->display)
        return Fail(error, "cannot connect");
    session->registry.reset(wl_display_get_registry(session->display.get()));
    wl_registry_add_listener(session->registry.get(), &kRegistry, &session->globals);
    if (wl_display_roundtrip(session->display.get()) < 0)
        return Fail(error, "no answer from the compositor");
    if (!session->globals.shm || !session->globals.output || !session->globals.manager)
        return Fail(error, "no screencopy, wl_shm or output");
    return 0;
}

// A buffer of the frame's format and size: the session's own when it already has one.
int MakeBuffer(Session* session, const Frame& frame, std::string* error)
{
    if (session->buffer && session->format == frame.format && session->width == frame.width &&
        session->height == frame.height && session->stride == frame.stride)
        return 0;
    session->buffer.reset();
    session->pool.reset();
    const size_t size = size_t{frame.stride} * frame.height;
    session->memory.Reset(memfd_create("bench-floor", MFD_CLOEXEC));
    if (!session->memory.Valid() || ftruncate(session->memory.Get(), static_cast<off_t>(size)) != 0)
        return Fail(error, "cannot make the memory file");
    session->mapping =
        UniqueMapping(mmap(nullptr, size, PROT_READ, MAP_SHARED, session->memory.Get(), 0), size);
    if (!session->mapping.Valid())
        return Fail(error, "cannot map the memory file");
    session->pool.reset(wl_shm_create_pool(session->globals.shm.get(), session->memory.Get(),
                                           static_cast<int32_t>(size)));
    session->buffer.reset(wl_shm_pool_create_buffer(
        session->pool.get(), 0, static_cast<int32_t>(frame.width),
        static_cast<int32_t>(frame.height), static_cast<int32_t>(frame.stride), frame.format));
    session->format = frame.format;
    session->width = frame.width;
    session->height = frame.height;
    session->stride = frame.stride;
    return 0;
}

int CaptureFloor(const std::string& path, bench::Rect rect, std::string* error)
{
    static Session kept;  // the kept mode's, used by one thread
    Session fresh;
    Session& session = mode == Mode::kKept ? kept : fresh;
    if (!session.display && Connect(&session, error) != 0) {
        Clear(&session);
        return 1;
    }

    Frame frame;
    const Proxy<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> copy(
        zwlr_screencopy_manager_v1_capture_output_region(session.globals.manager.get(), 0,
                                                         session.globals.output.get(), rect.x,
                                                         rect.y, rect.width, rect.height));
    frame.version = zwlr_screencopy_frame_v1_get_version(copy.get());
    zwlr_screencopy_frame_v1_add_listener(copy.get(), &kFrame, &frame);
    if (!DispatchUntil(session.display.get(), &frame.described) || frame.failed || !frame.shm)
        return Fail(error, "no shared-memory buffer offered");
    if (frame.format != WL_SHM_FORMAT_XRGB8888 && frame.format != WL_SHM_FORMAT_ARGB8888)
        return Fail(error, "a buffer format other than XRGB8888 or ARGB8888");
    if (frame.stride < frame.width * 4)
        return Fail(error, "stride shorter than a row");
    if (MakeBuffer(&session, frame, error) != 0)
        return 1;
    zwlr_screencopy_frame_v1_copy(copy.get(), session.buffer.get());
    if (!DispatchUntil(session.display.get(), &frame.ready) || frame.failed)
        return Fail(error, "the copy failed");
    return mode == Mode::kFile ? WriteBitmap(path, session.mapping.Bytes(), frame, error) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "once") == 0) {
        std::string error;
        const bench::Rect rect = {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                                  std::atoi(argv[6])};
        if (CaptureFloor(argv[2], rect, &error) == 0)
            return 0;
        std::cerr << "bench_wl_floor: " << error << std::endl;
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "frame") == 0)
        mode = Mode::kFrame;
    else if (argc == 2 && std::strcmp(argv[1], "kept") == 0)
        mode = Mode::kKept;
    else if (argc != 1)
        return 2;
    return bench::RunWorker(CaptureFloor, nullptr);
}
