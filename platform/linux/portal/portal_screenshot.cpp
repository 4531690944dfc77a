#include "platform/linux/portal/portal_screenshot.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spng.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {
namespace {

// The decoded picture's bytes: red, green, blue, alpha; alpha is left out.
constexpr PixelFormat kPictureFormat = {32, 32, false, 0x000000FFu, 0x0000FF00u, 0x00FF0000u};

// The portal's libraries, sd-bus and the PNG decoder, are loaded when a capture first goes
// through the portal: a module that never does maps neither, nor what they need, at start-up
// (see x11_libraries.cmake). They stay loaded for the process's life.
#define CAPTURE_SD_BUS_FUNCTIONS(F)    \
    F(sd_bus_new)                      \
    F(sd_bus_set_address)              \
    F(sd_bus_set_bus_client)           \
    F(sd_bus_set_trusted)              \
    F(sd_bus_start)                    \
    F(sd_bus_close_unref)              \
    F(sd_bus_message_unref)            \
    F(sd_bus_slot_unref)               \
    F(sd_bus_process)                  \
    F(sd_bus_wait)                     \
    F(sd_bus_is_ready)                 \
    F(sd_bus_get_unique_name)          \
    F(sd_bus_set_method_call_timeout)  \
    F(sd_bus_match_signal)             \
    F(sd_bus_message_new_method_call)  \
    F(sd_bus_message_append)           \
    F(sd_bus_call)                     \
    F(sd_bus_send)                     \
    F(sd_bus_message_set_expect_reply) \
    F(sd_bus_get_n_queued_write)       \
    F(sd_bus_message_get_sender)       \
    F(sd_bus_message_read)             \
    F(sd_bus_message_enter_container)  \
    F(sd_bus_message_exit_container)   \
    F(sd_bus_message_skip)
#define CAPTURE_SPNG_FUNCTIONS(F) \
    F(spng_ctx_new)               \
    F(spng_ctx_free)              \
    F(spng_set_png_buffer)        \
    F(spng_set_chunk_limits)      \
    F(spng_get_ihdr)              \
    F(spng_decoded_image_size)    \
    F(spng_decode_image)          \
    F(spng_get_row_info)          \
    F(spng_decode_row)

struct Libraries {
#define CAPTURE_DECLARE(name) decltype(&::name) name = nullptr;
    CAPTURE_SD_BUS_FUNCTIONS(CAPTURE_DECLARE)
    CAPTURE_SPNG_FUNCTIONS(CAPTURE_DECLARE)
#undef CAPTURE_DECLARE
    bool loaded = false;
};

template <typename Function>
bool Find(void* library, const char* name, Function* function)
{
    *function = library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
    return *function != nullptr;
}

const Libraries& Lib()
{
    static const Libraries libraries = [] {
        Libraries found;
        const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
        void* bus = dlopen("libsystemd.so.0", flags);
        void* png = dlopen("libspng.so.0", flags);
        bool all = true;
#define CAPTURE_FIND_BUS(name) all = Find(bus, #name, &found.name) && all;
#define CAPTURE_FIND_PNG(name) all = Find(png, #name, &found.name) && all;
        CAPTURE_SD_BUS_FUNCTIONS(CAPTURE_FIND_BUS)
        CAPTURE_SPNG_FUNCTIONS(CAPTURE_FIND_PNG)
#undef CAPTURE_FIND_BUS
#undef CAPTURE_FIND_PNG
        found.loaded = all;
        return found;
    }();
    return libraries;
}

struct BusClose {
    // Without flushing: nothing is left to send, and a flush waits without a bound.
    void operator()(sd_bus* bus) const { Lib().sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { Lib().sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { Lib().sd_bus_slot_unref(slot); }
};
struct SpngFree {
    void operator()(spng_ctx* context) const { Lib().spng_ctx_free(context); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Decoder = std::unique_ptr<spng_ctx, SpngFree>;
using Block = std::unique_ptr<uint8_t, decltype(&free)>;

// Shared with every copy cut from it, so that a copy is the picture's own rows, not copied
// again, and outlives the backend as long as its bitmap holds it.
struct PortalPicture {
    std::shared_ptr<uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// Microseconds on the monotonic clock, sd-bus's unit.
uint64_t NowUs()
{
    return static_cast<uint64_t>(MonotonicNanoseconds()) / 1000u;
}

// Microseconds until `deadline`; 0 once it has passed.
uint64_t Left(uint64_t deadline)
{
    const uint64_t now = NowUs();
    return deadline > now ? deadline - now : 0;
}

// Dispatches and waits until `done()`, the connection fails, or the deadline passes.
template <typename Done>
bool ProcessUntil(sd_bus* bus, Done done, uint64_t deadline)
{
    for (;;) {
        if (done())
            return true;
        const int processed = Lib().sd_bus_process(bus, nullptr);
        if (processed < 0)
            return false;
        if (processed > 0)
            continue;
        const uint64_t left = Left(deadline);
        if (left == 0)
            return false;
        if (Lib().sd_bus_wait(bus, left) < 0)
            return false;
    }
}

// What the Response signal on our request said.
struct Response {
    std::string portal;  // the unique name that answered the call; others are ignored
    bool received = false;
    uint32_t code = 2;
    std::string uri;
};

int ReadUri(sd_bus_message* message, std::string* uri)
{
    int r = Lib().sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    while (r >= 0 &&
           (r = Lib().sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = Lib().sd_bus_message_read(message, "s", &key)) < 0)
            return r;
        const char* value = nullptr;
        if (strcmp(key, "uri") == 0 &&
            Lib().sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "s") > 0) {
            if ((r = Lib().sd_bus_message_read(message, "s", &value)) < 0)
                return r;
            *uri = value;
            r = Lib().sd_bus_message_exit_container(message);
        } else {
            r = Lib().sd_bus_message_skip(message, "v");
        }
        if (r < 0 || (r = Lib().sd_bus_message_exit_container(message)) < 0)
            return r;
    }
    return r;
}

int OnResponse(sd_bus_message* message, void* data, sd_bus_error*)
{
    Response* response = static_cast<Response*>(data);
    const char* sender = Lib().sd_bus_message_get_sender(message);
    if (response->received || !sender || response->portal != sender)
        return 0;
    uint32_t code = 2;
    std::string uri;
    if (Lib().sd_bus_message_read(message, "u", &code) < 0 || ReadUri(message, &uri) < 0)
        code = 2;
    response->code = code;
    response->uri = uri;
    response->received = true;
    return 1;
}

// The request path the portal gives a call of ours with `token`: the unique name without
// its colon, dots as underscores.
std::string RequestPath(const char* uniqueName, const std::string& token)
{
    std::string sender = uniqueName[0] == ':' ? uniqueName + 1 : uniqueName;
    for (char& c : sender)
        if (c == '.')
            c = '_';
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

bool Subscribe(sd_bus* bus, const std::string& path, Response* response, Slot* slot,
               uint64_t deadline)
{
    // A timeout of 0 would be sd-bus's default.
    sd_bus_slot* raw = nullptr;
    const uint64_t left = Left(deadline);
    if (left == 0 || Lib().sd_bus_set_method_call_timeout(bus, left) < 0 ||
        Lib().sd_bus_match_signal(bus, &raw, nullptr, path.c_str(),
                                  "org.freedesktop.portal.Request", "Response", OnResponse,
                                  response) < 0)
        return false;
    slot->reset(raw);
    return true;
}

// The user's bus as sd-bus would find it, DBUS_SESSION_BUS_ADDRESS or else the bus in
// XDG_RUNTIME_DIR (neither for a program run with privileges), read from the capture's copy of
// the environment: sd-bus would read the environment itself. Empty when there is none.
std::string UserBusAddress()
{
    if (getauxval(AT_SECURE))
        return "";
    if (const char* named = EnvironmentValue("DBUS_SESSION_BUS_ADDRESS"))
        return named;
    const char* runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (!runtime)
        return "";
    std::string address = "unix:path=";
    for (const char* at = runtime; *at; ++at) {
        if (isalnum(static_cast<unsigned char>(*at)) || strchr("_-/.", *at)) {
            address += *at;
        } else {
            static const char kHex[] = "0123456789abcdef";
            address += '%';
            address += kHex[static_cast<unsigned char>(*at) >> 4];
            address += kHex[static_cast<unsigned char>(*at) & 15];
        }
    }
    return address + "/bus";
}

// A client of the user's bus, started (its greeting still to come), whose calls wait at most
// `timeoutUs`; false when it cannot be.
bool OpenUserBus(uint64_t timeoutUs, sd_bus** bus)
{
    const std::string address = UserBusAddress();
    *bus = nullptr;
    // No time left: 0 would be sd-bus's default, read from the environment.
    if (address.empty() || timeoutUs == 0 || Lib().sd_bus_new(bus) < 0)
        return false;
    // As sd-bus opens the user's bus: a client, with no access checks of its own on it. The
    // timeout is set before the greeting's call: sd-bus would read SYSTEMD_BUS_TIMEOUT.
    if (Lib().sd_bus_set_address(*bus, address.c_str()) < 0 ||
        Lib().sd_bus_set_bus_client(*bus, 1) < 0 || Lib().sd_bus_set_trusted(*bus, 1) < 0 ||
        Lib().sd_bus_set_method_call_timeout(*bus, timeoutUs) < 0 || Lib().sd_bus_start(*bus) < 0) {
        Lib().sd_bus_close_unref(*bus);
        *bus = nullptr;
        return false;
    }
    return true;
}

// A request of ours the portal may hold, closed when it goes unless it was answered: a
// request left open keeps the portal working on it, and one that passes the Close on to its
// backend takes down the dialog that asks the user. The Close expects no reply and is sent
// within the deadline, whatever is left of it: the bus takes a message at once unless it is
// not reading.
class OpenRequest {
public:
    OpenRequest(sd_bus* bus, const std::string& path, uint64_t deadline)
        : bus_(bus), path_(path), deadline_(deadline)
    {
    }
    ~OpenRequest()
    {
        if (!answered_)
            Close();
    }
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;

    // The portal's own name, and the path its reply gave.
    void Named(const char* portal, const char* path)
    {
        portal_ = portal;
        path_ = path;
    }
    void Answered() { answered_ = true; }

private:
    void Close()
    {
        sd_bus_message* raw = nullptr;
        if (Lib().sd_bus_message_new_method_call(bus_, &raw, portal_.c_str(), path_.c_str(),
                                                 "org.freedesktop.portal.Request", "Close") < 0)
            return;
        Message close(raw);
        if (Lib().sd_bus_message_set_expect_reply(close.get(), 0) < 0 ||
            Lib().sd_bus_send(bus_, close.get(), nullptr) < 0)
            return;
        sd_bus* bus = bus_;
        ProcessUntil(
            bus,
            [bus] {
                uint64_t queued = 1;
                return Lib().sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0;
            },
            deadline_);
    }

    sd_bus* bus_;
    std::string portal_ = "org.freedesktop.portal.Desktop";
    std::string path_;
    uint64_t deadline_;
    bool answered_ = false;
};

// Asks the portal for a screenshot without interaction, answered by `deadline`; its file's
// URI in `uri`.
bool Screenshot(uint64_t deadline, std::string* uri)
{
    sd_bus* rawBus = nullptr;
    if (!OpenUserBus(Left(deadline), &rawBus))
        return false;
    Bus bus(rawBus);
    // The greeting is waited for here, within the limit; sd-bus's own calls would wait for it
    // without one.
    const char* unique = nullptr;
    sd_bus* connection = bus.get();
    if (!ProcessUntil(
            connection, [connection] { return Lib().sd_bus_is_ready(connection) > 0; }, deadline) ||
        Lib().sd_bus_get_unique_name(bus.get(), &unique) < 0)
        return false;

    // Subscribed before the call, at the path the request will have, so that an answer that
    // comes at once is not missed.
    static std::atomic<unsigned> calls{0};
    const std::string token = "capture" + std::to_string(getpid()) + "_" + std::to_string(++calls);
    Response response;
    Slot predicted, returned;
    const std::string path = RequestPath(unique, token);
    if (!Subscribe(bus.get(), path, &response, &predicted, deadline))
        return false;

    sd_bus_message* rawCall = nullptr;
    if (Lib().sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.portal.Desktop",
                                             "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Screenshot", "Screenshot") < 0)
        return false;
    Message call(rawCall);
    if (Lib().sd_bus_message_append(call.get(), "s", "") < 0 ||
        Lib().sd_bus_message_append(call.get(), "a{sv}", 3, "handle_token", "s", token.c_str(),
                                    "interactive", "b", 0, "modal", "b", 0) < 0)
        return false;
    sd_bus_message* rawReply = nullptr;
    const uint64_t left = Left(deadline);  // 0 would be sd-bus's default, as above
    if (left == 0)
        return false;
    // From the call on, the portal may hold the request, at the path it was given unless its
    // reply names another.
    OpenRequest request(connection, path, deadline);
    if (Lib().sd_bus_call(bus.get(), call.get(), left, nullptr, &rawReply) < 0)
        return false;
    Message reply(rawReply);
    const char* handle = nullptr;
    const char* portal = Lib().sd_bus_message_get_sender(reply.get());
    if (!portal || Lib().sd_bus_message_read(reply.get(), "o", &handle) < 0)
        return false;
    response.portal = portal;
    request.Named(portal, handle);
    // A portal older than handle_token names another path; its answer comes there.
    if (path != handle && !Subscribe(bus.get(), handle, &response, &returned, deadline))
        return false;
    if (!ProcessUntil(
            connection, [&response] { return response.received; }, deadline))
        return false;
    request.Answered();  // the answer, whatever it says, ended the request
    if (response.code != 0)
        return false;
    *uri = response.uri;
    return true;
}

// The local path a file:// URI names; false for any other URI or a NUL in it.
bool PathOf(const std::string& uri, std::string* path)
{
    std::string rest;
    if (uri.compare(0, 8, "file:///") == 0)
        rest = uri.substr(7);
    else if (uri.compare(0, 17, "file://localhost/") == 0)
        rest = uri.substr(16);
    else
        return false;
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '?' || c == '#')
            return false;
        if (c == '%') {
            const std::string hex = rest.substr(i + 1, 2);
            if (hex.size() != 2 || !isxdigit(static_cast<unsigned char>(hex[0])) ||
                !isxdigit(static_cast<unsigned char>(hex[1])))
                return false;
            const long value = strtol(hex.c_str(), nullptr, 16);
            if (value == 0)
                return false;
            c = static_cast<char>(value);
            i += 2;
        }
        decoded += c;
    }
    *path = decoded;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Environment(const char* name)
{
    const char* value = EnvironmentValue(name);
    return value && *value == '/' ? value : "";
}

// The pictures folder as the user's folder list names it. When the list names none, the
// portals differ: GNOME's writes into the home folder, KDE's into its Pictures folder; both.
std::vector<std::string> PicturesFolders()
{
    const std::string home = Environment("HOME");
    const std::vector<std::string> unnamed = {home, home.empty() ? "" : home + "/Pictures"};
    std::string config = Environment("XDG_CONFIG_HOME");
    if (config.empty() && !home.empty())
        config = home + "/.config";
    if (config.empty())
        return unnamed;
    UniqueDescriptor list(open((config + "/user-dirs.dirs").c_str(), O_RDONLY | O_CLOEXEC));
    if (list.Get() < 0)
        return unnamed;
    char text[8192];
    const ssize_t size = read(list.Get(), text, sizeof text - 1);
    if (size <= 0)
        return unnamed;
    const std::string lines(text, static_cast<size_t>(size));
    const std::string key = "XDG_PICTURES_DIR=\"";
    size_t at = lines.find(key);
    while (at != std::string::npos && at != 0 && lines[at - 1] != '\n')
        at = lines.find(key, at + 1);
    if (at == std::string::npos)
        return unnamed;
    const size_t start = at + key.size(), end = lines.find('"', start);
    if (end == std::string::npos)
        return unnamed;
    std::string value = lines.substr(start, end - start);
    if (value.compare(0, 6, "$HOME/") == 0 && !home.empty())
        value = home + value.substr(5);
    return value.empty() || value[0] != '/' ? unnamed : std::vector<std::string>{value};
}

// A folder where portals write their screenshots, and the names it held before the request:
// a file under any of them was not made for it.
struct FolderBefore {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<size_t> names;  // hashed and sorted; a name that shares a hash counts as seen

    bool Held(const std::string& name) const
    {
        return std::binary_search(names.begin(), names.end(), std::hash<std::string_view>()(name));
    }
};

struct CloseFolder {
    void operator()(DIR* folder) const { closedir(folder); }
};

// Lists the folders where portals write. One that cannot be listed is left out, and nothing in
// it is removed.
std::vector<FolderBefore> ListPortalFolders()
{
    std::string temporary = Environment("TMPDIR");
    std::vector<std::string> places = {temporary.empty() ? "/tmp" : temporary,
                                       Environment("XDG_RUNTIME_DIR")};
    for (std::string& pictures : PicturesFolders())
        places.push_back(std::move(pictures));
    std::vector<FolderBefore> folders;
    for (const std::string& place : places) {
        if (place.empty())
            continue;
        UniqueDescriptor opened(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat seen;
        if (opened.Get() < 0 || fstat(opened.Get(), &seen) != 0 ||
            std::any_of(folders.begin(), folders.end(), [&seen](const FolderBefore& f) {
                return f.device == seen.st_dev && f.inode == seen.st_ino;
            }))
            continue;
        std::unique_ptr<DIR, CloseFolder> listing(fdopendir(opened.Get()));
        if (!listing)
            continue;
        opened.Release();  // the listing's now
        FolderBefore folder;
        folder.device = seen.st_dev;
        folder.inode = seen.st_ino;
        errno = 0;
        while (const dirent* entry = readdir(listing.get()))
            folder.names.push_back(std::hash<std::string_view>()(entry->d_name));
        if (errno != 0)
            continue;  // not every name was seen
        std::sort(folder.names.begin(), folder.names.end());
        folders.push_back(std::move(folder));
    }
    return folders;
}

// The portal's file, read, and what is needed to remove it.
struct PortalFile {
    UniqueDescriptor folder;
    std::string name;
    struct stat info;
    std::vector<uint8_t> bytes;
};

// Reads the file when it is a regular file of ours, reached without a symbolic link at its
// name. Anything else is refused and left as it is.
bool ReadFile(const std::string& path, PortalFile* file)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return false;
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    file->name = path.substr(slash + 1);
    file->folder = UniqueDescriptor(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (file->folder.Get() < 0)
        return false;
    // Not blocking: a FIFO put there is refused below rather than waited on.
    UniqueDescriptor opened(openat(file->folder.Get(), file->name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat& info = file->info;
    if (opened.Get() < 0 || fstat(opened.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid())
        return false;
    // The layer's sizes stay within 31 bits; a larger file is no screenshot it could hold.
    if (info.st_size <= 0 || info.st_size > INT32_MAX)
        return false;
    std::vector<uint8_t>& bytes = file->bytes;
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(opened.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Removes the file read when it came for this request: in a portal's folder, under a name that
// folder did not hold before the request, with no other name, and its name still names it,
// not something put in its place since.
void Remove(const PortalFile& file, const std::vector<FolderBefore>& before)
{
    struct stat folder, now;
    if (file.info.st_nlink != 1 || fstat(file.folder.Get(), &folder) != 0)
        return;
    const auto listed =
        std::find_if(before.begin(), before.end(), [&folder](const FolderBefore& f) {
            return f.device == folder.st_dev && f.inode == folder.st_ino;
        });
    if (listed != before.end() && !listed->Held(file.name) &&
        fstatat(file.folder.Get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, file.info))
        unlinkat(file.folder.Get(), file.name.c_str(), 0);
}

// The most pixels a portal's picture may have: more than four 8K monitors show, and 512 MiB
// decoded. A picture's file says little of its size decoded (a black screen compresses to
// next to nothing), so a larger one is refused from its header rather than decoded.
constexpr uint64_t kMostPicturePixels = uint64_t{1} << 27;

// The most a chunk other than the pixels may take inflated, and all of them together: far more
// than the colour profile and text of a screenshot, far less than the compressed text a small
// file can inflate to.
constexpr size_t kMostChunkBytes = size_t{16} << 20;

// Decodes row by row, so that the decode too ends at the request's deadline.
bool Decode(const std::vector<uint8_t>& png, uint64_t deadline, PortalPicture* picture)
{
    Decoder decoder(Lib().spng_ctx_new(0));
    spng_ihdr header;
    if (!decoder ||
        Lib().spng_set_chunk_limits(decoder.get(), kMostChunkBytes, kMostChunkBytes) != 0 ||
        Lib().spng_set_png_buffer(decoder.get(), png.data(), png.size()) != 0 ||
        Lib().spng_get_ihdr(decoder.get(), &header) != 0)
        return false;
    if (header.width == 0 || header.height == 0 ||
        uint64_t{header.width} * header.height > kMostPicturePixels)
        return false;
    const size_t stride = size_t{header.width} * 4;
    size_t size = 0;
    if (Lib().spng_decoded_image_size(decoder.get(), SPNG_FMT_RGBA8, &size) != 0 ||
        size != stride * header.height)
        return false;
    Block pixels(static_cast<uint8_t*>(malloc(size)), free);
    if (!pixels || Lib().spng_decode_image(decoder.get(), nullptr, 0, SPNG_FMT_RGBA8,
                                           SPNG_DECODE_PROGRESSIVE) != 0)
        return false;
    // An interlaced picture comes in passes, each filling in part of the rows it names.
    int decoded = 0;
    do {
        spng_row_info row;
        if (Left(deadline) == 0 || Lib().spng_get_row_info(decoder.get(), &row) != 0 ||
            row.row_num >= header.height)
            return false;
        decoded = Lib().spng_decode_row(decoder.get(), pixels.get() + row.row_num * stride, stride);
    } while (decoded == 0);
    if (decoded != SPNG_EOI)
        return false;
    picture->pixels = std::shared_ptr<uint8_t>(pixels.release(), free);
    picture->width = static_cast<int>(header.width);
    picture->height = static_cast<int>(header.height);
    return true;
}

using SharedPicture = std::shared_ptr<uint8_t>;

void ReleaseShare(void* share, size_t)
{
    delete static_cast<SharedPicture*>(share);
}

// Every copy is cut from the one picture, taken when the backend was opened.
class PortalBackend final : public DisplayBackend {
public:
    const char* Name() const override { return "Desktop portal"; }
    CopyPath DefaultPath() const override { return CopyPath::SharedMemory; }

    bool Copy(int x, int y, int width, int height, CopyPath, PixelStorage* out,
              CopyPath* used) override
    {
        *out = PixelStorage();
        if (x < 0 || y < 0 || width <= 0 || height <= 0 || width > picture.width - x ||
            height > picture.height - y)
            return false;
        // The rectangle's rows where they lie in the picture: the whole screen's become the
        // bitmap's as they are.
        SharedPicture* share = new (std::nothrow) SharedPicture(picture.pixels);
        if (!share)
            return false;
        const size_t pictureStride = size_t{4} * static_cast<size_t>(picture.width);
        *used = CopyPath::SharedMemory;
        out->bytes = picture.pixels.get() + static_cast<size_t>(y) * pictureStride +
                     static_cast<size_t>(x) * 4;
        out->stride = pictureStride;
        out->block = share;
        out->release = ReleaseShare;
        return true;
    }

    PortalPicture picture;
};

}  // namespace

std::unique_ptr<DisplayBackend> OpenPortalBackend(DisplayScreen* screen)
{
    std::string uri, path;
    PortalFile file;
    std::unique_ptr<PortalBackend> backend(new (std::nothrow) PortalBackend);
    const int limitMs = X11WaitLimitMs();
    if (!backend || !Lib().loaded || limitMs <= 0)
        return nullptr;
    PortalPicture* picture = &backend->picture;
    // One bound for the request and the decode of its picture.
    const uint64_t deadline = NowUs() + static_cast<uint64_t>(limitMs) * 1000u;
    // Before the request: what is there already is not the portal's to give away.
    const std::vector<FolderBefore> before = ListPortalFolders();
    if (!Screenshot(deadline, &uri) || !PathOf(uri, &path) || !ReadFile(path, &file) ||
        !Decode(file.bytes, deadline, picture))
        return nullptr;
    // Only a picture is taken for the portal's; anything else of ours stays.
    Remove(file, before);
    screen->width = picture->width;
    screen->height = picture->height;
    screen->format = kPictureFormat;
    return backend;
}

}  // namespace linux_platform
