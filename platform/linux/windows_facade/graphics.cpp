// The graphics services: display and memory contexts, bitmaps in the display's own pixel
// format, the block copy from the display and the pixel read into 32-bit pixels.
//
// A handle names its object in the layer's table (handle_table.h), which tells a stale or
// foreign handle without reading the memory of anything freed. Objects belong to whoever made
// them and are used by one thread at a time, as on the original platform; nothing here is
// shared between contexts, so captures on several threads are independent. A bitmap keeps the
// pixels its last block copy delivered, exactly as the backend delivered them, and converts them
// only when they are read.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/display_testing.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/frame_store.h"
#include "platform/linux/windows_facade/handle_table.h"

namespace linux_platform {
namespace {

struct MemoryContext;

// The objects behind the handles (handle_table.h), each knowing its own handle.
struct Bitmap final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::Bitmap;
    uintptr_t handle = 0;
    int width = 0;
    int height = 0;
    PixelFormat format;
    PixelStorage pixels;  // nothing yet: reads as black
    MemoryContext* selectedInto = nullptr;
    bool releasedToClipboard = false;
    uint64_t readInto = 0;  // the frame its last whole pixel read went into (frame_store.h)
};

struct DisplayContext final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::DisplayContext;
    uintptr_t handle = 0;
    std::unique_ptr<DisplayBackend> backend;  // closed as the context goes
    DisplayScreen screen;
    CopyPath preferred = CopyPath::Reply;
    CopyPath lastPath = CopyPath::Reply;
    bool copied = false;
    // What the capture reads of the environment, until the context is deleted.
    EnvironmentHold environment;
};

struct MemoryContext final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::MemoryContext;
    uintptr_t handle = 0;
    PixelFormat format;
    Bitmap* selected = nullptr;  // null: the stock bitmap
};

template <typename Handle>
Handle HandleOf(uintptr_t handle)
{
    return reinterpret_cast<Handle>(handle);
}

// The one-pixel black surface every memory context starts with: the platform's, never written
// and never deleted; it stands for "no bitmap of the caller's".
HGDIOBJ StockBitmap()
{
    return HandleOf<HGDIOBJ>(StockHandle(HandleKind::Bitmap));
}

bool IsStock(const void* handle)
{
    return handle == StockBitmap();
}

// Hands `object` to the table; its handle, or 0 when the table refused it (and it is gone).
template <typename T>
uintptr_t Publish(std::unique_ptr<T> object)
{
    T* published = object.get();
    const uintptr_t handle = AddHandle(T::kKind, std::move(object));
    if (handle)
        published->handle = handle;
    return handle;
}

Bitmap* AsBitmap(const void* handle)
{
    return Find<Bitmap>(handle);
}
DisplayContext* AsDisplay(const void* handle)
{
    return Find<DisplayContext>(handle);
}
MemoryContext* AsMemory(const void* handle)
{
    return Find<MemoryContext>(handle);
}

bool IsContext(const void* handle)
{
    return AsDisplay(handle) || AsMemory(handle);
}

void DestroyBitmap(Bitmap* bitmap)
{
    Remove<Bitmap>(HandleOf<HGDIOBJ>(bitmap->handle));  // and its pixels with it
}

// The context lets go of its bitmap; one the clipboard has taken goes with it.
void Deselect(MemoryContext* memory)
{
    Bitmap* bitmap = memory->selected;
    memory->selected = nullptr;
    if (!bitmap)
        return;
    bitmap->selectedInto = nullptr;
    if (bitmap->releasedToClipboard)
        DestroyBitmap(bitmap);
}

size_t BytesPerPixel(const PixelFormat& format)
{
    return static_cast<size_t>(format.bitsPerPixel) / 8;
}

// Storage of the bitmap's whole size, all zero (black), for copies that fill part of it.
bool EnsureStorage(Bitmap* bitmap)
{
    if (bitmap->pixels.bytes)
        return true;
    const size_t stride = RowBytes(bitmap->format, bitmap->width);
    if (stride == 0)
        return false;
    void* block = calloc(static_cast<size_t>(bitmap->height), stride);
    if (!block)
        return false;
    bitmap->pixels.bytes = static_cast<uint8_t*>(block);
    bitmap->pixels.stride = stride;
    bitmap->pixels.block = block;
    bitmap->pixels.release = [](void* b, size_t) { free(b); };
    return true;
}

struct Span {
    int64_t begin;
    int64_t end;  // exclusive
    bool Empty() const { return begin >= end; }
};

Span Intersect(Span a, Span b)
{
    return Span{a.begin > b.begin ? a.begin : b.begin, a.end < b.end ? a.end : b.end};
}

std::atomic<int> benchmarkThreads{0};

// The pixel read of rows [firstRow, firstRow + rows) counted from the bottom.
void ReadRows(const Bitmap& bitmap, int firstRow, int rows, uint8_t* out)
{
    const int topRow = bitmap.height - 1 - firstRow;  // the first row written, from the top
    const uint8_t* first = nullptr;
    if (bitmap.pixels.bytes)
        first = bitmap.pixels.bytes + static_cast<size_t>(topRow) * bitmap.pixels.stride;
    const int chosen = benchmarkThreads.load(std::memory_order_relaxed);
    const int threads = chosen > 0 ? chosen
                                   : ConversionThreadsFor(static_cast<size_t>(bitmap.width) * 4 *
                                                          static_cast<size_t>(rows));
    ConvertRowsInParallel(bitmap.format, first, -static_cast<ptrdiff_t>(bitmap.pixels.stride),
                          bitmap.width, rows, out, threads);
}

bool IsDisplayName(LPCWSTR name)
{
    static const char kDisplay[] = "DISPLAY";
    if (!name)
        return false;
    for (size_t i = 0; i < sizeof kDisplay; ++i) {
        wchar_t c = name[i];
        if (c >= L'a' && c <= L'z')
            c = c - L'a' + L'A';
        if (c != static_cast<wchar_t>(kDisplay[i]))
            return false;
    }
    return true;
}

}  // namespace

bool PreferCopyPath(HDC handle, CopyPath path)
{
    DisplayContext* display = AsDisplay(handle);
    if (!display)
        return false;
    display->preferred = path;
    return true;
}

bool LastCopyPath(HDC handle, CopyPath* path)
{
    const DisplayContext* display = AsDisplay(handle);
    if (!display || !display->copied)
        return false;
    *path = display->lastPath;
    return true;
}

void SetConversionThreadsForBenchmarks(int threads)
{
    benchmarkThreads.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

const char* DisplayBackendName(HDC handle)
{
    const DisplayContext* display = AsDisplay(handle);
    return display ? display->backend->Name() : nullptr;
}

bool DescribeBitmap(HBITMAP handle, LONG* width, LONG* height)
{
    if (IsStock(handle)) {
        *width = 1;
        *height = 1;
        return true;
    }
    const Bitmap* bitmap = AsBitmap(handle);
    if (!bitmap)
        return false;
    *width = bitmap->width;
    *height = bitmap->height;
    return true;
}

bool ReadBitmapPixels(HBITMAP handle, LONG firstRow, LONG rows, void* out)
{
    if (IsStock(handle)) {
        if (firstRow != 0 || rows != 1)
            return false;
        memset(out, 0, 4);
        return true;
    }
    const Bitmap* bitmap = AsBitmap(handle);
    if (!bitmap || bitmap->releasedToClipboard || firstRow < 0 || rows < 0 ||
        rows > bitmap->height - firstRow)
        return false;
    ReadRows(*bitmap, firstRow, rows, static_cast<uint8_t*>(out));
    return true;
}

uint64_t FrameOfLastRead(HBITMAP handle)
{
    const Bitmap* bitmap = AsBitmap(handle);
    return bitmap && !bitmap->releasedToClipboard ? bitmap->readInto : 0;
}

void ReleaseToClipboard(HBITMAP handle)
{
    Bitmap* bitmap = AsBitmap(handle);
    if (!bitmap || bitmap->releasedToClipboard)
        return;
    bitmap->pixels.Reset();
    bitmap->releasedToClipboard = true;
    if (!bitmap->selectedInto)
        DestroyBitmap(bitmap);  // nothing holds the handle any more
}

}  // namespace linux_platform

using namespace linux_platform;

extern "C" {

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW* mode)
{
    // The whole display only: no single monitor by device name, no mode to set.
    if (!IsDisplayName(driver) || device || mode)
        return nullptr;
    EnvironmentHold environment = HoldEnvironment();
    // Wayland wherever the environment names a compositor, DISPLAY or not (XWayland's root
    // window cannot be read), and then Wayland alone; X11 otherwise.
    DisplayScreen screen;
    std::unique_ptr<DisplayBackend> backend =
        WaylandNamed() ? OpenWaylandBackend(&screen) : OpenX11Backend(&screen);
    if (!backend)
        return nullptr;
    std::unique_ptr<DisplayContext> display(new (std::nothrow) DisplayContext);
    if (!display)
        return nullptr;
    display->preferred = backend->DefaultPath();
    display->backend = std::move(backend);
    display->screen = screen;
    display->environment = std::move(environment);
    return HandleOf<HDC>(Publish(std::move(display)));
}

HDC CreateCompatibleDC(HDC dc)
{
    PixelFormat format;
    if (const DisplayContext* display = AsDisplay(dc))
        format = display->screen.format;
    else if (const MemoryContext* other = AsMemory(dc))
        format = other->format;
    else
        return nullptr;
    std::unique_ptr<MemoryContext> memory(new (std::nothrow) MemoryContext);
    if (!memory)
        return nullptr;
    memory->format = format;
    return HandleOf<HDC>(Publish(std::move(memory)));
}

// Sizes as Windows answers them: an empty size, whatever the other side, gets the shared
// one-pixel bitmap; a negative one nothing.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height)
{
    const DisplayContext* display = AsDisplay(dc);
    if (!display)
        return nullptr;
    if (width == 0 || height == 0)
        return static_cast<HBITMAP>(StockBitmap());
    if (width < 0 || height < 0)
        return nullptr;
    // Its pixels as the pixel read gives them, 32 bits each, must fit a bitmap file, whose
    // size field is a signed 32-bit number that also counts the 54 header bytes. Counted in
    // pixels: two 31-bit sides multiply within 64 bits, their byte count may not.
    if (int64_t{width} * height > (INT32_MAX - 54) / 4)
        return nullptr;
    std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap);
    if (!bitmap)
        return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->format = display->screen.format;
    return HandleOf<HBITMAP>(Publish(std::move(bitmap)));
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object)
{
    MemoryContext* memory = AsMemory(dc);
    if (!memory)
        return nullptr;
    Bitmap* bitmap = nullptr;
    if (!IsStock(object)) {
        bitmap = AsBitmap(object);
        // One context at a time, in the context's format, with its pixels still there.
        if (!bitmap || bitmap->releasedToClipboard || bitmap->format != memory->format ||
            (bitmap->selectedInto && bitmap->selectedInto != memory))
            return nullptr;
    }
    Bitmap* previous = memory->selected;
    if (previous == bitmap)
        return object;
    const HGDIOBJ previousHandle = previous ? HandleOf<HGDIOBJ>(previous->handle) : StockBitmap();
    Deselect(memory);  // frees a bitmap the clipboard took: the handle returned is then spent
    memory->selected = bitmap;
    if (bitmap)
        bitmap->selectedInto = memory;
    return previousHandle;
}

// Copies from the display into the memory context's bitmap. The part of the source that lies
// outside the screen becomes black; the server would refuse to read it at all.
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop)
{
    MemoryContext* memory = AsMemory(destination);
    DisplayContext* display = AsDisplay(source);
    if (!memory || !display || rop != SRCCOPY)
        return FALSE;
    if (width == 0 || height == 0)
        return TRUE;  // nothing to copy, onto any surface (the shared bitmap included)
    if (!memory->selected || width < 0 || height < 0)
        return FALSE;
    Bitmap* bitmap = memory->selected;
    if (bitmap->releasedToClipboard || bitmap->format != display->screen.format)
        return FALSE;
    bitmap->readInto = 0;  // what was read no longer stands for the bitmap

    // What lands inside the bitmap, in its coordinates, and where that comes from.
    const Span columns = Intersect(Span{x, int64_t{x} + width}, Span{0, bitmap->width});
    const Span rows = Intersect(Span{y, int64_t{y} + height}, Span{0, bitmap->height});
    if (columns.Empty() || rows.Empty())
        return TRUE;
    const int64_t dx = int64_t{sourceX} - x;
    const int64_t dy = int64_t{sourceY} - y;
    // The part of that which the screen has, again in bitmap coordinates.
    const Span shownColumns = Intersect(columns, Span{-dx, display->screen.width - dx});
    const Span shownRows = Intersect(rows, Span{-dy, display->screen.height - dy});

    PixelStorage image;
    if (!shownColumns.Empty() && !shownRows.Empty()) {
        CopyPath used = CopyPath::Reply;
        if (!display->backend->Copy(static_cast<int>(shownColumns.begin + dx),
                                    static_cast<int>(shownRows.begin + dy),
                                    static_cast<int>(shownColumns.end - shownColumns.begin),
                                    static_cast<int>(shownRows.end - shownRows.begin),
                                    display->preferred, &image, &used))
            return FALSE;
        display->lastPath = used;
        display->copied = true;
    }

    // The usual case, the whole bitmap from inside the screen: the delivered pixels become
    // the bitmap's, untouched.
    const bool whole = columns.begin == 0 && columns.end == bitmap->width && rows.begin == 0 &&
                       rows.end == bitmap->height;
    if (whole && image.bytes && shownColumns.begin == 0 && shownColumns.end == bitmap->width &&
        shownRows.begin == 0 && shownRows.end == bitmap->height &&
        image.stride == RowBytes(bitmap->format, bitmap->width)) {
        bitmap->pixels = std::move(image);
        return TRUE;
    }

    if (!EnsureStorage(bitmap))
        return FALSE;
    const size_t pixel = BytesPerPixel(bitmap->format);
    const size_t stride = bitmap->pixels.stride;
    for (int64_t row = rows.begin; row < rows.end; ++row)
        memset(bitmap->pixels.bytes + row * stride + columns.begin * pixel, 0,
               static_cast<size_t>(columns.end - columns.begin) * pixel);
    if (image.bytes) {
        const size_t rowBytes = static_cast<size_t>(shownColumns.end - shownColumns.begin) * pixel;
        for (int64_t row = shownRows.begin; row < shownRows.end; ++row)
            memcpy(bitmap->pixels.bytes + row * stride + shownColumns.begin * pixel,
                   image.bytes + (row - shownRows.begin) * image.stride, rowBytes);
    }
    return TRUE;
}

// Describes a bitmap as the pixel read presents it: 32 bits a pixel, rows of width x 4.
int GetObjectW(HANDLE object, int size, LPVOID description)
{
    LONG width = 0, height = 0;
    if (!description || size < static_cast<int>(sizeof(BITMAP)) ||
        !DescribeBitmap(static_cast<HBITMAP>(object), &width, &height))
        return 0;
    BITMAP filled = {};
    filled.bmType = 0;
    filled.bmWidth = width;
    filled.bmHeight = height;
    filled.bmWidthBytes = width * 4;
    filled.bmPlanes = 1;
    filled.bmBitsPixel = 32;
    filled.bmBits = nullptr;
    memcpy(description, &filled, sizeof filled);
    return static_cast<int>(sizeof filled);
}

// Only the layout the bitmap file needs: 32 bits a pixel, uncompressed, bottom row first,
// the bitmap's own size. Rows are counted from the bottom, as in that layout.
int GetDIBits(HDC dc, HBITMAP handle, UINT firstRow, UINT rows, LPVOID pixels, LPBITMAPINFO info,
              UINT usage)
{
    if (!IsContext(dc) || !pixels || !info || usage != DIB_RGB_COLORS)
        return 0;
    // The stock bitmap is one black pixel; any other is looked up once.
    Bitmap* bitmap = nullptr;
    LONG width = 1, height = 1;
    if (!IsStock(handle)) {
        bitmap = AsBitmap(handle);
        if (!bitmap || bitmap->releasedToClipboard)
            return 0;
        width = bitmap->width;
        height = bitmap->height;
    }
    BITMAPINFOHEADER& header = info->bmiHeader;
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 ||
        header.biBitCount != 32 || header.biCompression != BI_RGB || header.biWidth != width ||
        header.biHeight != height)
        return 0;
    if (firstRow >= static_cast<UINT>(height) || rows == 0)
        return 0;
    const UINT available = static_cast<UINT>(height) - firstRow;
    const int count = static_cast<int>(rows < available ? rows : available);
    if (bitmap) {
        ReadRows(*bitmap, static_cast<int>(firstRow), count, static_cast<uint8_t*>(pixels));
        // The whole bitmap, read into a frame: the clipboard can hand that memory on as it is.
        bitmap->readInto = firstRow == 0 && count == height
                               ? FrameOf(pixels, static_cast<size_t>(width) * 4 * height)
                               : 0;
    } else {
        memset(pixels, 0, 4);
    }
    header.biSizeImage = static_cast<DWORD>(width) * 4 * static_cast<DWORD>(height);
    return count;
}

BOOL DeleteObject(HGDIOBJ object)
{
    Bitmap* bitmap = AsBitmap(object);
    // The stock bitmap is not the caller's; a selected one is still some context's surface
    // (the clipboard's are too, until their context lets go).
    if (!bitmap || bitmap->selectedInto || bitmap->releasedToClipboard)
        return FALSE;
    DestroyBitmap(bitmap);
    return TRUE;
}

BOOL DeleteDC(HDC dc)
{
    if (std::unique_ptr<MemoryContext> memory = Remove<MemoryContext>(dc)) {
        Deselect(memory.get());
        return TRUE;
    }
    // Its connection is closed as it goes.
    return Remove<DisplayContext>(dc) ? TRUE : FALSE;
}

}  // extern "C"
