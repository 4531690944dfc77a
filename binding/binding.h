// What the parts of the interpreter module share: the tables the cffi runtime fills or reads,
// and the two ways into the capture routine that the globals table records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>

#include "capture/capture_screenshot.h"

// The interpreter's headers take the pointer width from their configuration, which a
// compiler other than the interpreter's may have to be told (MS_WIN64 for 64-bit Windows).
static_assert(SIZEOF_VOID_P == sizeof(void*),
              "the headers are configured for another pointer width");

// The runtime's own record layouts; found at configure time beside the interpreter's cffi.
#include "parse_c_type.h"

namespace binding {

// Slots of the backend function table, by the runtime's names (format version 0x2601).
enum BackendSlot {
    kToCInt32 = 5,
    kRestoreErrno = 13,
    kSaveErrno = 14,
    kFromCDeref = 16,
    kPreparePointerCallArgument = 23,
    kConvertArrayFromObject = 24,
    kBackendSlots = 26,
};

// Entries of the type table that the call wrapper reads once the runtime has built them.
enum TypeEntry {
    kPathType = 1,    // LPCTSTR
    kResultType = 7,  // CaptureScreenshotError
    kTypeEntries = 10,
};

// Filled by the runtime during initialisation; nothing in the module writes it.
extern void* backend[kBackendSlots];

// Opcodes when the library is loaded; the runtime replaces each with the type it builds.
extern _cffi_opcode_t types[kTypeEntries];

extern const _cffi_type_context_s typeContext;

// The interpreter-level CaptureScreenshot: a built-in taking one tuple of positional arguments.
PyObject* CallCaptureScreenshot(PyObject* self, PyObject* args);

// The routine's own signature, for native callers that take the address through the runtime.
CaptureScreenshotError DirectCaptureScreenshot(LPCTSTR path, int left, int top, int right,
                                               int bottom);

}  // namespace binding
