/*
 * Stands in for the graphics, memory, file and clipboard services with plain data held in one
 * State, reached through S(). A service function logs its arguments with Record, gives up there if
 * the script says so, then turns its handles into indexes into State::objects with Find and acts
 * on those entries. Misuse ends up as text in State::problems, and Problems() adds whatever is
 * still unreleased. Reset has to run before the first service call: it fills index 0, which stands
 * for "none", and creates the shared one-pixel bitmap. Tests then read the outcome through the
 * functions of namespace scripted.
 */
#include "platform/scripted/scripted_platform.h"

#include <string.h>

#include <string>
#include <utility>

namespace scripted {
namespace {

// Two kinds of context are kept apart because the calls differ in which they accept: pixels are
// copied from a display context into a memory context, and bitmaps are created against a display
// context.
enum class Kind { DisplayContext, MemoryContext, Bitmap, Block, FileHandle };

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::DisplayContext:
        return "display context";
    case Kind::MemoryContext:
        return "memory context";
    case Kind::Bitmap:
        return "bitmap";
    case Kind::Block:
        return "memory block";
    case Kind::FileHandle:
        return "file handle";
    }
    return "object";
}

// One record serves every kind, and the notes on the fields say which kind uses them. A released
// object stays in the list with alive false, so its index is not given out again before the next
// Reset and a late use can be told from a bad handle.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    bool alive = true;
    bool stock = false;            // made by the platform itself, never to be deleted
    // Together with selectedInto this forms a link kept on both sides; SelectObject and Deselect
    // update the two together. The stock bitmap is the exception: contexts point at it, but its
    // own selectedInto stays 0.
    size_t selected = 0;           // contexts: the selected bitmap's index (0: none)
    size_t selectedInto = 0;       // bitmaps: the context they are selected into (0: none)
    bool clipboardOwned = false;   // bitmaps: accepted by the clipboard
    int width = 0, height = 0;     // bitmaps
    std::vector<uint32_t> pixels;  // bitmaps: 0x00RRGGBB, top row first
    std::vector<uint8_t> bytes;    // blocks
    int locks = 0;                 // blocks
    std::wstring path;             // file handles
    bool device = false;           // file handles
};

// Everything a run can change lives here, so that assigning a fresh State in Reset clears it all
// at once.
struct State {
    Script script;
    std::vector<Object> objects;  // index 0 is unused, so that 0 means "none"
    std::vector<Call> calls;
    std::vector<std::string> problems;
    std::map<std::wstring, File> files;
    size_t stockBitmap = 0;
    bool clipboardOpen = false;
    // Counts the openings that succeeded, whereas CountOf(Op::OpenClipboard) also counts the ones
    // made to fail.
    size_t clipboardOpenings = 0;
    size_t clipboardBitmap = 0;
    bool clipboardOther = false;
    // Numbers the WriteFile calls from 1 across all handles, failed ones included; failingWrite
    // and shortWrite are compared with it.
    int writes = 0;
    BITMAPINFOHEADER infoAtPixelRead = {};
};

// The static is built on first use, so no initialisation order between source files matters. It
// starts with an empty object list, without the index 0 entry that Reset adds.
State& S()
{
    static State state;
    return state;
}

// Handles are small, aligned, recognisable values, far from null and INVALID_HANDLE_VALUE.
constexpr uintptr_t kHandleBase = 0x5100000;
// With this step index 1 becomes 0x5100010 and index 2 becomes 0x5100020. Values in between belong
// to no object, which lets Find reject a handle that was altered.
constexpr uintptr_t kHandleStep = 0x10;

// Does not check the index. Index 0 gives kHandleBase itself, which Find refuses.
void* HandleOf(size_t index)
{
    return reinterpret_cast<void*>(kHandleBase + index * kHandleStep);
}

// The C-style cast takes pointers and integers alike, which no single named cast does. Negative
// integers are sign-extended, so a logged -1 reads as all ones and must be cast back to int before
// comparing.
template <typename T>
uintptr_t Raw(T value)
{
    return (uintptr_t)(value);
}

void Problem(const std::string& text)
{
    S().problems.push_back(text);
}

// Appending may move the whole list, so a reference to an Object must not be held across a call to
// Make. The returned index stays good until Reset.
size_t Make(Object object)
{
    S().objects.push_back(std::move(object));
    return S().objects.size() - 1;
}

// The live object of that kind behind a handle, or 0 after recording what is wrong with it.
size_t Find(const void* handle, Kind kind, Op op)
{
    // For a value below the base the subtraction wraps to a huge index, so the range test must
    // come before the index is used. For example 0x5100020 gives index 2, 0x5100028 leaves a
    // remainder of 8 and is refused, and null falls below the first handle.
    const uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    const size_t index = (raw - kHandleBase) / kHandleStep;
    if (raw < kHandleBase + kHandleStep || (raw - kHandleBase) % kHandleStep != 0 ||
        index >= S().objects.size()) {
        Problem(std::string(Name(op)) + ": not a handle of ours");
        return 0;
    }
    // The kind is tested before the state, so a released bitmap passed as a memory block is
    // reported as the wrong kind. One problem at most is recorded per lookup.
    const Object& object = S().objects[index];
    if (object.kind != kind) {
        Problem(std::string(Name(op)) + ": a " + KindName(object.kind) + " given for a " +
                KindName(kind));
        return 0;
    }
    if (!object.alive) {
        Problem(std::string(Name(op)) + ": " + KindName(kind) + " used after its release");
        return 0;
    }
    if (object.clipboardOwned) {
        Problem(std::string(Name(op)) + ": bitmap used after the clipboard took it");
        return 0;
    }
    return index;
}

// Accepts either kind of context, for DeleteDC. It only peeks at the kind to choose which Find to
// run; null and foreign values fall through to the display lookup, which records the problem.
size_t FindContext(const void* handle, Op op)
{
    const uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    const size_t index = (raw - kHandleBase) / kHandleStep;
    if (index < S().objects.size() && S().objects[index].kind == Kind::MemoryContext)
        return Find(handle, Kind::MemoryContext, op);
    return Find(handle, Kind::DisplayContext, op);
}

// Logs first and decides afterwards, so calls made to fail appear in Calls() too. Callers that
// return at once on true skip their argument and handle checks, and leave the objects untouched.
bool Record(Op op, std::vector<uintptr_t> args, std::wstring text = std::wstring())
{
    S().calls.push_back(Call{op, std::move(args), std::move(text)});
    return S().script.failing.count(op) != 0;  // true: this call is to fail
}

// Only records the breach; the calling service carries on unless it tests the condition itself.
void Expect(bool condition, Op op, const char* what)
{
    if (!condition)
        Problem(std::string(Name(op)) + ": " + what);
}

// Coordinates are 64-bit so that an int origin plus an int offset cannot overflow before the range
// test.
uint32_t DisplayPixel(int64_t x, int64_t y)
{
    const Script& script = S().script;
    if (x < 0 || y < 0 || x >= script.displayWidth || y >= script.displayHeight)
        return 0;  // outside the display reads as black
    if (script.displayPixels.empty())
        return DisplayPattern(static_cast<int>(x), static_cast<int>(y));
    // Rows are packed without padding, so the script must supply displayWidth * displayHeight
    // values. At the default width of 8, pixel (3, 2) is entry 19.
    return script.displayPixels[static_cast<size_t>(y) * script.displayWidth + x];
}

// Clears both ends of the link. With the stock bitmap selected, its selectedInto is already 0;
// with nothing selected, as in a display context, this changes nothing.
void Deselect(size_t context)
{
    Object& dc = S().objects[context];
    if (dc.selected)
        S().objects[dc.selected].selectedInto = 0;
    dc.selected = 0;
}

}  // namespace

const char* Name(Op op)
{
    switch (op) {
    case Op::CreateDCW:
        return "CreateDCW";
    case Op::CreateCompatibleDC:
        return "CreateCompatibleDC";
    case Op::CreateCompatibleBitmap:
        return "CreateCompatibleBitmap";
    case Op::SelectObject:
        return "SelectObject";
    case Op::BitBlt:
        return "BitBlt";
    case Op::GetObjectW:
        return "GetObjectW";
    case Op::GetDIBits:
        return "GetDIBits";
    case Op::DeleteObject:
        return "DeleteObject";
    case Op::DeleteDC:
        return "DeleteDC";
    case Op::GlobalAlloc:
        return "GlobalAlloc";
    case Op::GlobalLock:
        return "GlobalLock";
    case Op::GlobalUnlock:
        return "GlobalUnlock";
    case Op::GlobalFree:
        return "GlobalFree";
    case Op::CreateFileW:
        return "CreateFileW";
    case Op::WriteFile:
        return "WriteFile";
    case Op::GetFileType:
        return "GetFileType";
    case Op::CloseHandle:
        return "CloseHandle";
    case Op::DeleteFileW:
        return "DeleteFileW";
    case Op::OpenClipboard:
        return "OpenClipboard";
    case Op::EmptyClipboard:
        return "EmptyClipboard";
    case Op::SetClipboardData:
        return "SetClipboardData";
    case Op::CloseClipboard:
        return "CloseClipboard";
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when an Op is added without its name.
    return "?";
}

// The row goes into the top colour byte, the column into the middle one, and a mix of both into
// the lowest. Pixel (0, 0) is 0x00100101, (1, 0) is 0x00100208 and (7, 5) is 0x00600873, so a
// swapped channel, a flipped row or a shifted column shows up as a different value.
uint32_t DisplayPattern(int x, int y)
{
    return 0x00100000u * static_cast<uint32_t>(y + 1) + 0x00000100u * static_cast<uint32_t>(x + 1) +
           static_cast<uint32_t>(x * 7 + y * 13 + 1);
}

// Handles from before this call must be dropped: the indexes start over, so an old value may match
// a new object. The order of the steps matters, since the placeholder has to take index 0 before
// Make puts the stock bitmap at index 1.
void Reset(const Script& script)
{
    S() = State();
    S().script = script;
    S().objects.push_back(Object(Kind::Bitmap));  // index 0: "none"
    S().objects[0].alive = false;
    Object stock(Kind::Bitmap);
    stock.stock = true;
    stock.width = stock.height = 1;
    stock.pixels.assign(1, 0);
    S().stockBitmap = Make(stock);
}

const std::vector<Call>& Calls()
{
    return S().calls;
}

std::vector<Op> Ops()
{
    std::vector<Op> ops;
    for (const Call& call : S().calls)
        ops.push_back(call.op);
    return ops;
}

size_t CountOf(Op op)
{
    size_t count = 0;
    for (const Call& call : S().calls)
        count += call.op == op;
    return count;
}

// Adds the leftovers to a copy, so asking twice does not list them twice. The loop starts at 1 to
// pass over the placeholder. Call it once the routine has finished; earlier, objects still in use
// count as never released.
std::vector<std::string> Problems()
{
    std::vector<std::string> problems = S().problems;
    for (size_t i = 1; i < S().objects.size(); ++i) {
        const Object& object = S().objects[i];
        if (object.alive && !object.stock && !object.clipboardOwned)
            problems.push_back(std::string("never released: ") + KindName(object.kind));
    }
    if (S().clipboardOpen)
        problems.push_back("the clipboard was left open");
    return problems;
}

const std::map<std::wstring, File>& Files()
{
    return S().files;
}

// Replaces any entry at that path, a device included, and is not logged as a call.
void PutFile(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    S().files[path] = File{false, bytes};
}

// CreateFileW finds this entry, leaves it in place and marks the handle as a device, after which
// WriteFile refuses on it.
void PutDevice(const std::wstring& path)
{
    S().files[path] = File{true, {}};
}

bool ClipboardIsOpen()
{
    return S().clipboardOpen;
}
size_t ClipboardOpenings()
{
    return S().clipboardOpenings;
}
HBITMAP ClipboardBitmap()
{
    return S().clipboardBitmap ? static_cast<HBITMAP>(HandleOf(S().clipboardBitmap)) : nullptr;
}
// Sets only the flag. EmptyClipboard clears it, so a test can tell whether the earlier content was
// still there after a failed capture.
void PutOnClipboardElsewhere()
{
    S().clipboardOther = true;
}
bool ClipboardHoldsOtherContent()
{
    return S().clipboardOther;
}

// All zeros until a GetDIBits call passes a header; later calls overwrite it.
BITMAPINFOHEADER InfoAtPixelRead()
{
    return S().infoAtPixelRead;
}

}  // namespace scripted

using namespace scripted;

extern "C" {

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* mode)
{
    // A std::wstring cannot be built from a null pointer, so null is logged as empty text; the
    // argument list still shows the null.
    const std::wstring name = driver ? driver : L"";
    if (Record(Op::CreateDCW, {Raw(driver), Raw(device), Raw(output), Raw(mode)}, name))
        return nullptr;
    // Wrong arguments are recorded but a context is still handed out, and it needs its own
    // DeleteDC.
    Expect(name == L"DISPLAY" && !device && !output && !mode, Op::CreateDCW,
           "expected the display by name, nothing else");
    return static_cast<HDC>(HandleOf(Make(Object(Kind::DisplayContext))));
}

HDC CreateCompatibleDC(HDC dc)
{
    if (Record(Op::CreateCompatibleDC, {Raw(dc)}))
        return nullptr;
    if (!Find(dc, Kind::DisplayContext, Op::CreateCompatibleDC))
        return nullptr;
    // The stock bitmap is noted on the context's side only, which lets several contexts start on
    // it at once. The first SelectObject returns its handle, for the caller to select back later.
    Object memory(Kind::MemoryContext);
    memory.selected = S().stockBitmap;  // a new memory context starts on a 1 x 1 surface
    return static_cast<HDC>(HandleOf(Make(memory)));
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height)
{
    if (Record(Op::CreateCompatibleBitmap, {Raw(dc), Raw(width), Raw(height)}))
        return nullptr;
    // Compatible with the memory context would mean one bit a pixel.
    if (!Find(dc, Kind::DisplayContext, Op::CreateCompatibleBitmap))
        return nullptr;
    // As Windows answers them: an empty size gets the shared one-pixel bitmap, a negative one
    // nothing.
    if (width == 0 || height == 0)
        return static_cast<HBITMAP>(HandleOf(S().stockBitmap));
    // The product is taken in 64 bits so that large sizes cannot overflow. The limit is 16777216
    // pixels: 4096 x 4096 is accepted, 4097 x 4096 gets null.
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > (1 << 24))
        return nullptr;
    Object bitmap(Kind::Bitmap);
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.assign(static_cast<size_t>(width) * height, 0);
    return static_cast<HBITMAP>(HandleOf(Make(bitmap)));
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object)
{
    if (Record(Op::SelectObject, {Raw(dc), Raw(object)}))
        return nullptr;
    // Both handles are looked up before either result is tested, so two bad handles give two
    // problems.
    const size_t context = Find(dc, Kind::MemoryContext, Op::SelectObject);
    const size_t bitmap = Find(object, Kind::Bitmap, Op::SelectObject);
    if (!context || !bitmap)
        return nullptr;
    Object& target = S().objects[bitmap];
    if (target.selectedInto && target.selectedInto != context)
        return nullptr;  // a bitmap is the surface of one context at a time
    // Must be read before Deselect sets it to 0. With a new context and its first bitmap this is
    // index 1, so the caller gets 0x5100010, the stock bitmap. Selecting the bitmap that is
    // already there is allowed and returns that same bitmap.
    const size_t previous = S().objects[context].selected;
    Deselect(context);
    S().objects[context].selected = bitmap;
    if (bitmap != S().stockBitmap)
        target.selectedInto = context;
    return HandleOf(previous);
}

BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop)
{
    if (Record(Op::BitBlt, {Raw(destination), Raw(x), Raw(y), Raw(width), Raw(height), Raw(source),
                            Raw(sourceX), Raw(sourceY), Raw(rop)}))
        return FALSE;
    const size_t memory = Find(destination, Kind::MemoryContext, Op::BitBlt);
    const size_t display = Find(source, Kind::DisplayContext, Op::BitBlt);
    // Tested before the handles are acted on, so a wrong operation is recorded even when a handle
    // is bad too.
    Expect(rop == SRCCOPY, Op::BitBlt, "expected a plain copy");
    if (!memory || !display)
        return FALSE;
    // A live memory context has a bitmap selected: it starts on the stock one, and SelectObject
    // swaps it for another. DeleteObject refuses a selected bitmap, so its pixels are still there.
    Object& bitmap = S().objects[S().objects[memory].selected];
    if (bitmap.stock)
        return TRUE;  // the shared bitmap is not written
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // Target pixels outside the bitmap are skipped, while source pixels outside the
            // display are written as black. Copying 4 columns from sourceX -2 gives two black
            // columns, then display columns 0 and 1. A zero or negative size copies nothing and
            // still succeeds.
            const int64_t tx = static_cast<int64_t>(x) + column;
            const int64_t ty = static_cast<int64_t>(y) + row;
            if (tx < 0 || ty < 0 || tx >= bitmap.width || ty >= bitmap.height)
                continue;
            bitmap.pixels[static_cast<size_t>(ty) * bitmap.width + static_cast<size_t>(tx)] =
                DisplayPixel(static_cast<int64_t>(sourceX) + column,
                             static_cast<int64_t>(sourceY) + row);
        }
    }
    return TRUE;
}

int GetObjectW(HANDLE object, int size, LPVOID description)
{
    if (Record(Op::GetObjectW, {Raw(object), Raw(size), Raw(description)}))
        return 0;
    const size_t index = Find(object, Kind::Bitmap, Op::GetObjectW);
    if (!index)
        return 0;
    // The size must match exactly; a larger buffer is refused as well, with a problem that names
    // both sizes.
    if (size != static_cast<int>(sizeof(BITMAP))) {
        Problem("GetObjectW: asked for " + std::to_string(size) + " bytes, the record has " +
                std::to_string(sizeof(BITMAP)));
        return 0;
    }
    const Object& bitmap = S().objects[index];
    const Script& script = S().script;
    // Starting from zeros leaves bmBits null, so the caller has to fetch the pixels through
    // GetDIBits. The scripted size changes only this description; the bitmap keeps its own.
    BITMAP filled = {};
    filled.bmWidth = script.describeOtherSize ? script.describedWidth : bitmap.width;
    filled.bmHeight = script.describeOtherSize ? script.describedHeight : bitmap.height;
    // Multiplied as unsigned because a scripted width may be huge, and signed overflow is
    // undefined. A width of 8 gives 32 bytes; 0x40000000 wraps to 0.
    filled.bmWidthBytes = static_cast<LONG>(static_cast<uint32_t>(filled.bmWidth) * 4u);
    filled.bmPlanes = 1;
    filled.bmBitsPixel = 32;
    memcpy(description, &filled, sizeof filled);
    return static_cast<int>(sizeof filled);
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT firstRow, UINT rows, LPVOID pixels, LPBITMAPINFO info,
              UINT usage)
{
    // Saved ahead of Record, so the header can be inspected even when the read is made to fail,
    // and ahead of the biSizeImage update below.
    if (info)
        S().infoAtPixelRead = info->bmiHeader;
    if (Record(Op::GetDIBits, {Raw(dc), Raw(bitmap), Raw(firstRow), Raw(rows), Raw(pixels),
                               Raw(info), Raw(usage)}))
        return 0;
    const size_t display = Find(dc, Kind::DisplayContext, Op::GetDIBits);
    const size_t source = Find(bitmap, Kind::Bitmap, Op::GetDIBits);
    Expect(usage == DIB_RGB_COLORS, Op::GetDIBits, "expected RGB colours");
    if (!display || !source || !info)
        return 0;
    BITMAPINFOHEADER& header = info->bmiHeader;
    Expect(header.biSize == 40 && header.biBitCount == 32 && header.biCompression == BI_RGB &&
               header.biPlanes == 1,
           Op::GetDIBits, "expected 32-bit uncompressed pixels");
    Expect(header.biHeight >= 0, Op::GetDIBits, "expected bottom-up rows");

    // The destination must be a locked block with room for every row asked for.
    const size_t needed = static_cast<size_t>(header.biWidth) * 4 * rows;
    // The pointer must be the very start of a block, as GlobalLock returned it; one into the
    // middle is refused. For 8 x 6 pixels, 8 * 4 * 6 = 192 bytes are needed.
    bool fits = false;
    for (const Object& object : S().objects)
        if (object.kind == Kind::Block && object.alive && object.locks > 0 &&
            object.bytes.data() == pixels && object.bytes.size() >= needed)
            fits = true;
    if (!fits) {
        Problem("GetDIBits: the destination is not a locked block large enough");
        return 0;
    }

    const Object& image = S().objects[source];
    uint8_t* out = static_cast<uint8_t*>(pixels);
    for (UINT r = 0; r < rows; ++r) {
        // Output row 0 is the bottom of the image, while pixels are stored top row first. With
        // biHeight 6 and firstRow 0, r = 0 reads y = 5 and r = 5 reads y = 0.
        const int64_t y = static_cast<int64_t>(header.biHeight) - 1 - (firstRow + r);
        for (LONG x = 0; x < header.biWidth; ++x) {
            // Stays black where the header describes an area larger than the bitmap, as happens
            // when the script reports another size.
            uint32_t value = 0;
            if (y >= 0 && y < image.height && x < image.width)
                value = image.pixels[static_cast<size_t>(y) * image.width + x];
            *out++ = static_cast<uint8_t>(value);        // blue
            *out++ = static_cast<uint8_t>(value >> 8);   // green
            *out++ = static_cast<uint8_t>(value >> 16);  // red
            *out++ = 0;
        }
    }
    // Written into the caller's header, so code that relies on biSizeImage after the read sees a
    // changed value.
    if (S().script.pixelReadFillsSizeImage)
        header.biSizeImage = static_cast<DWORD>(needed);
    // Reports all the rows asked for, including those that lay outside the bitmap and came out
    // black.
    return static_cast<int>(rows);
}

BOOL DeleteObject(HGDIOBJ object)
{
    if (Record(Op::DeleteObject, {Raw(object)}))
        return FALSE;
    const size_t index = Find(object, Kind::Bitmap, Op::DeleteObject);
    if (!index)
        return FALSE;
    // The refusal for a selected bitmap is not recorded here. If the caller ignores the FALSE, the
    // bitmap stays alive and Problems() lists it as never released.
    Object& bitmap = S().objects[index];
    if (bitmap.stock)
        return TRUE;  // deleting a stock object does nothing, and does no harm
    if (bitmap.selectedInto)
        return FALSE;  // a selected bitmap cannot be deleted
    bitmap.alive = false;
    bitmap.pixels.clear();
    return TRUE;
}

BOOL DeleteDC(HDC dc)
{
    if (Record(Op::DeleteDC, {Raw(dc)}))
        return FALSE;
    const size_t context = FindContext(dc, Op::DeleteDC);
    if (!context)
        return FALSE;
    // Frees the bitmap from the context, so a DeleteObject that was refused while it was selected
    // succeeds after this.
    Deselect(context);
    S().objects[context].alive = false;
    return TRUE;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (Record(Op::GlobalAlloc, {Raw(flags), Raw(bytes)}))
        return nullptr;
    Expect(flags == (GMEM_MOVEABLE | GMEM_ZEROINIT), Op::GlobalAlloc,
           "expected a movable zero-filled block");
    Object block(Kind::Block);
    block.bytes.assign(bytes, 0);
    return HandleOf(Make(std::move(block)));
}

LPVOID GlobalLock(HGLOBAL handle)
{
    if (Record(Op::GlobalLock, {Raw(handle)}))
        return nullptr;
    const size_t index = Find(handle, Kind::Block, Op::GlobalLock);
    if (!index)
        return nullptr;
    // The caller gets the block's own buffer. It keeps its address when the object list grows,
    // because the objects are then moved and not copied, and GetDIBits recognises the block by
    // that address. It is valid until GlobalFree.
    Object& block = S().objects[index];
    ++block.locks;
    return block.bytes.data();
}

BOOL GlobalUnlock(HGLOBAL handle)
{
    if (Record(Op::GlobalUnlock, {Raw(handle)}))
        return FALSE;
    const size_t index = Find(handle, Kind::Block, Op::GlobalUnlock);
    if (!index)
        return FALSE;
    Object& block = S().objects[index];
    Expect(block.locks > 0, Op::GlobalUnlock, "the block was not locked");
    if (block.locks > 0)
        --block.locks;
    // FALSE here means the last lock is gone, not that the call failed. After two locks, the first
    // unlock returns TRUE and the second FALSE.
    return block.locks > 0;
}

// The result is reversed from the other calls: null means freed, and the handle coming back means
// failure, with the block still the caller's.
HGLOBAL GlobalFree(HGLOBAL handle)
{
    if (Record(Op::GlobalFree, {Raw(handle)}))
        return handle;
    const size_t index = Find(handle, Kind::Block, Op::GlobalFree);
    if (!index)
        return handle;
    Object& block = S().objects[index];
    // A block that is still locked is reported and then freed all the same.
    Expect(block.locks == 0, Op::GlobalFree, "the block is still locked");
    block.alive = false;
    block.bytes.clear();
    // Clearing alone keeps the storage; this asks for it to be given back. Pointers from
    // GlobalLock are dead from here on.
    block.bytes.shrink_to_fit();
    return nullptr;
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile)
{
    const std::wstring name = path ? path : L"";
    if (Record(Op::CreateFileW,
               {Raw(path), Raw(access), Raw(sharing), Raw(security), Raw(disposition),
                Raw(attributes), Raw(templateFile)},
               name))
        return INVALID_HANDLE_VALUE;
    Expect(access == GENERIC_WRITE && sharing == 0 && !security && disposition == CREATE_ALWAYS &&
               attributes == FILE_ATTRIBUTE_NORMAL && !templateFile,
           Op::CreateFileW, "expected a new file for writing, shared with nobody");
    Object file(Kind::FileHandle);
    file.path = name;
    // An existing device keeps its entry. Any other path gets an empty file at once, so a capture
    // that fails later leaves that empty file behind unless it calls DeleteFileW.
    auto existing = S().files.find(name);
    file.device = existing != S().files.end() && existing->second.device;
    if (!file.device)
        S().files[name] = File{};  // created, or truncated
    return HandleOf(Make(file));
}

BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    // Counted before any failure is decided, so failingWrite = 2 means the second call whatever
    // became of the first. Counting starts at 1, so the default of 0 matches no call.
    const int number = ++S().writes;
    if (written)
        *written = 0;
    // Record stands first in the condition, so the write picked by failingWrite is logged as well.
    if (Record(Op::WriteFile, {Raw(handle), Raw(data), Raw(size), Raw(written), Raw(overlapped)}) ||
        number == S().script.failingWrite)
        return FALSE;
    const size_t index = Find(handle, Kind::FileHandle, Op::WriteFile);
    Expect(written && !overlapped, Op::WriteFile, "expected a count and no overlapped operation");
    if (!index || !written)
        return FALSE;
    const Object& file = S().objects[index];
    if (file.device)
        return FALSE;  // no space left on the device
    // The short write still returns TRUE: with 10 bytes given, 9 are stored and counted, so the
    // caller notices only by comparing the count. A write of zero bytes is left as it is.
    const DWORD count = number == S().script.shortWrite && size > 0 ? size - 1 : size;
    std::vector<uint8_t>& bytes = S().files[file.path].bytes;
    const uint8_t* from = static_cast<const uint8_t*>(data);
    // Data goes to the end of the file; the handle has no position of its own.
    bytes.insert(bytes.end(), from, from + count);
    *written = count;
    return TRUE;
}

DWORD GetFileType(HANDLE handle)
{
    if (Record(Op::GetFileType, {Raw(handle)}))
        return FILE_TYPE_UNKNOWN;
    const size_t index = Find(handle, Kind::FileHandle, Op::GetFileType);
    if (!index)
        return FILE_TYPE_UNKNOWN;
    return S().objects[index].device ? FILE_TYPE_CHAR : FILE_TYPE_DISK;
}

BOOL CloseHandle(HANDLE handle)
{
    // Unlike the other services, a scripted failure does not return early, because the handle must
    // be released either way. A caller that closes again after a failure is reported for using a
    // released handle.
    const bool fails = Record(Op::CloseHandle, {Raw(handle)}) || S().script.failingClose;
    const size_t index = Find(handle, Kind::FileHandle, Op::CloseHandle);
    if (index)
        S().objects[index].alive = false;  // a failed close still gives the handle up
    return index && !fails;
}

BOOL DeleteFileW(LPCWSTR path)
{
    const std::wstring name = path ? path : L"";
    if (Record(Op::DeleteFileW, {Raw(path)}, name))
        return FALSE;
    // Each handle still open on this path adds a problem, but the file is removed regardless.
    // Deleting a path that does not exist returns FALSE.
    for (const Object& object : S().objects)
        if (object.kind == Kind::FileHandle && object.alive && object.path == name)
            Problem("DeleteFileW: the file is still open");
    return S().files.erase(name) != 0;
}

BOOL OpenClipboard(HWND owner)
{
    if (Record(Op::OpenClipboard, {Raw(owner)}))
        return FALSE;
    // A second opening is recorded as misuse, yet succeeds and is counted.
    Expect(!S().clipboardOpen, Op::OpenClipboard, "the clipboard is open already");
    S().clipboardOpen = true;
    ++S().clipboardOpenings;
    return TRUE;
}

BOOL EmptyClipboard(void)
{
    if (Record(Op::EmptyClipboard, {}))
        return FALSE;
    Expect(S().clipboardOpen, Op::EmptyClipboard, "the clipboard is not open");
    // The bitmap was the clipboard's by then, so no DeleteObject is due for it. A later use of its
    // handle is reported as use after release.
    if (S().clipboardBitmap)
        S().objects[S().clipboardBitmap].alive = false;  // the clipboard deletes what it held
    S().clipboardBitmap = 0;
    S().clipboardOther = false;
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    if (Record(Op::SetClipboardData, {Raw(format), Raw(data)}))
        return nullptr;
    Expect(S().clipboardOpen, Op::SetClipboardData, "the clipboard is not open");
    Expect(format == CF_BITMAP, Op::SetClipboardData, "expected the bitmap format");
    // If this fails, or the script fails the call, the bitmap still belongs to the caller, who has
    // to delete it.
    const size_t index = Find(data, Kind::Bitmap, Op::SetClipboardData);
    if (!index)
        return nullptr;
    // Ownership passes here: Find now refuses the handle, so a DeleteObject by the caller is
    // recorded as misuse, and Problems() no longer expects a release.
    S().objects[index].clipboardOwned = true;
    S().clipboardBitmap = index;
    return data;
}

// When the script fails this call the clipboard stays open, and Problems() reports that too.
BOOL CloseClipboard(void)
{
    if (Record(Op::CloseClipboard, {}))
        return FALSE;
    Expect(S().clipboardOpen, Op::CloseClipboard, "the clipboard is not open");
    S().clipboardOpen = false;
    return TRUE;
}

}  // extern "C"
