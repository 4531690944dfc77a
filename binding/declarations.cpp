// The declaration tables the cffi runtime builds the module from: one function, twelve
// integer constants, one enumeration and nine type names, in the runtime's type-context
// format. The values are written out here rather than generated, so that each one is
// exactly what this module needs (the generator picks the enumeration's primitive from the
// compiler's choice of underlying type, and adds slots this module never uses).
#include "binding/binding.h"

namespace binding {

static_assert(sizeof(CaptureScreenshotError) == 4, "the enumeration is recorded as int32");

void* backend[kBackendSlots] = {};

// Entries 0 to 6 are the function type of CaptureScreenshot; 1 and 8 hold the same opcode
// (the encoding carries no const), one entry per declared pointer type.
_cffi_opcode_t types[kTypeEntries] = {
    _CFFI_OP(_CFFI_OP_FUNCTION, 7),                  // returns entry 7, parameters in 1 to 5
    _CFFI_OP(_CFFI_OP_POINTER, 9),                   // LPCTSTR path
    _CFFI_OP(_CFFI_OP_PRIMITIVE, _CFFI_PRIM_INT),    // left
    _CFFI_OP(_CFFI_OP_PRIMITIVE, _CFFI_PRIM_INT),    // top
    _CFFI_OP(_CFFI_OP_PRIMITIVE, _CFFI_PRIM_INT),    // right
    _CFFI_OP(_CFFI_OP_PRIMITIVE, _CFFI_PRIM_INT),    // bottom
    _CFFI_OP(_CFFI_OP_FUNCTION_END, 0),              // not variadic
    _CFFI_OP(_CFFI_OP_ENUM, 0),                      // enumeration record 0
    _CFFI_OP(_CFFI_OP_POINTER, 9),                   // LPTSTR and the other modifiable pointers
    _CFFI_OP(_CFFI_OP_PRIMITIVE, _CFFI_PRIM_WCHAR),  // TCHAR, TBYTE
};

namespace {

// The runtime learns each constant's value only through its getter: the value zero-extended
// into the slot, and whether it is zero or negative.
int StoreValue(CaptureScreenshotError value, unsigned long long* slot)
{
    *slot = static_cast<unsigned long long>(static_cast<uint32_t>(value));
    return value <= 0 ? 1 : 0;
}

// One plain function a constant: their addresses then go into the table at load time with
// no code run (a template's would be filled in by an initialiser).
// clang-format off
#define VALUE_GETTER(name) \
    int Get##name(unsigned long long* slot) { return StoreValue(name, slot); }
VALUE_GETTER(NoError)
VALUE_GETTER(CreateDCError)
VALUE_GETTER(CreateCompatibleDCError)
VALUE_GETTER(CreateCompatibleBitmapError)
VALUE_GETTER(SelectObjectError)
VALUE_GETTER(BitBltError)
VALUE_GETTER(GetObjectError)
VALUE_GETTER(GetDIBitsError)
VALUE_GETTER(CreateFileError)
VALUE_GETTER(OpenClipboardError)
VALUE_GETTER(EmptyClipboardError)
VALUE_GETTER(SetClipboardDataError)
#undef VALUE_GETTER

#define CONSTANT_ROW(name) \
    {#name, reinterpret_cast<void*>(&Get##name), _CFFI_OP(_CFFI_OP_ENUM, -1), nullptr}
// clang-format on

// Sorted by name in byte order: the runtime looks names up by binary search.
const _cffi_global_s globals[] = {
    CONSTANT_ROW(BitBltError),
    {"CaptureScreenshot", reinterpret_cast<void*>(&CallCaptureScreenshot),
     _CFFI_OP(_CFFI_OP_CPYTHON_BLTN_V, 0), reinterpret_cast<void*>(&DirectCaptureScreenshot)},
    CONSTANT_ROW(CreateCompatibleBitmapError),
    CONSTANT_ROW(CreateCompatibleDCError),
    CONSTANT_ROW(CreateDCError),
    CONSTANT_ROW(CreateFileError),
    CONSTANT_ROW(EmptyClipboardError),
    CONSTANT_ROW(GetDIBitsError),
    CONSTANT_ROW(GetObjectError),
    CONSTANT_ROW(NoError),
    CONSTANT_ROW(OpenClipboardError),
    CONSTANT_ROW(SelectObjectError),
    CONSTANT_ROW(SetClipboardDataError),
};

#undef CONSTANT_ROW

// The enumeration carries its tag itself; its values are signed 32-bit whatever underlying
// type a compiler would pick for it.
const _cffi_enum_s enums[] = {
    {"CaptureScreenshotError", kResultType, _CFFI_PRIM_INT32,
     "NoError,CreateDCError,CreateCompatibleDCError,CreateCompatibleBitmapError,"
     "SelectObjectError,BitBltError,GetObjectError,GetDIBitsError,CreateFileError,"
     "OpenClipboardError,EmptyClipboardError,SetClipboardDataError"},
};

// The character-width family with the wide choice made. Sorted by name in byte order.
const _cffi_typename_s typenames[] = {
    {"CaptureScreenshotError", 7},
    {"LPCTSTR", 1},
    {"LPTSTR", 8},
    {"PCTSTR", 1},
    {"PTBYTE", 8},
    {"PTCHAR", 8},
    {"PTSTR", 8},
    {"TBYTE", 9},
    {"TCHAR", 9},
};

template <typename T, size_t n>
constexpr int CountOf(const T (&)[n])
{
    return static_cast<int>(n);
}

}  // namespace

const _cffi_type_context_s typeContext = {
    types,
    globals,
    nullptr,  // no fields
    nullptr,  // no structs or unions
    enums,
    typenames,
    CountOf(globals),
    0,
    CountOf(enums),
    CountOf(typenames),
    nullptr,  // no includes
    kTypeEntries,
    0,  // flags
};

}  // namespace binding
