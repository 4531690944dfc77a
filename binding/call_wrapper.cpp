// The interpreter's way into the capture: the five arguments converted by the cffi runtime,
// the routine run without the interpreter lock, its code handed back as an integer.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "binding/binding.h"
#include "platform/environment.h"

namespace binding {

namespace {

// A converted path up to this size stays in the wrapper's frame: 1024 wide characters on
// Linux and 2048 on Windows, well past the usual path limits there. The runtime sizes the
// scratch by the string alone, so a longer one goes to the heap: the stack cannot take an
// unbounded size, least of all on an interpreter thread's smaller stack.
constexpr Py_ssize_t kStackScratchBytes = 4096;

// The runtime sizes a list or tuple of characters by its items alone and converts it without
// a terminator: every scratch gets one more zeroed unit past what the runtime asked for.
constexpr size_t kTerminatorBytes = sizeof(TCHAR);

typedef int (*ToCInt32)(PyObject*);
typedef void (*ErrnoTransfer)(void);
typedef PyObject* (*FromCDeref)(char*, struct _cffi_ctypedescr*);
typedef Py_ssize_t (*PreparePointerCallArgument)(struct _cffi_ctypedescr*, PyObject*, char**);
typedef int (*ConvertArrayFromObject)(char*, struct _cffi_ctypedescr*, PyObject*);

template <typename Function>
Function Slot(BackendSlot slot)
{
    return reinterpret_cast<Function>(backend[slot]);
}

// A type-table entry once the runtime has built it: a pointer, no longer an odd opcode.
struct _cffi_ctypedescr* BuiltType(TypeEntry entry)
{
    return static_cast<struct _cffi_ctypedescr*>(types[entry]);
}

// A coordinate as a signed 32-bit integer; false with the runtime's error set when the
// object is no such integer. -1 is a coordinate like any other unless an error is pending.
bool ToCoordinate(PyObject* object, int* value)
{
    *value = Slot<ToCInt32>(kToCInt32)(object);
    return !(*value == -1 && PyErr_Occurred());
}

// False, with the error and the wording the interpreter's own file functions give.
bool RefuseEmbeddedNul()
{
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
}

// The characters the caller gave are the whole path: a NUL among them would end it early and
// the file would be written under a shorter name. The runtime ends a converted string with a
// terminator of its own, the last unit it asked for; a list or tuple gets none.
bool ConvertedPathIsWhole(PyObject* object, const TCHAR* units, Py_ssize_t scratchSize)
{
    size_t count = static_cast<size_t>(scratchSize) / sizeof(TCHAR);
    if (PyUnicode_Check(object))
        --count;
    return !wmemchr(units, L'\0', count) || RefuseEmbeddedNul();
}

// A native array is the caller's own buffer and knows its size: its string must end within it,
// and only NULs may follow, else the file would be written under a shorter name than the
// array holds. A bare pointer knows no size: its terminator is the caller's to vouch for.
bool NativePathIsWhole(PyObject* object, const TCHAR* path)
{
    if (PyObject_Size(object) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return false;
        PyErr_Clear();  // no length: a pointer
        return true;
    }
    // Its size in bytes: an array of another item size may be passed too, with a warning.
    PyObject* runtime = PyImport_ImportModule("_cffi_backend");
    if (!runtime)
        return false;
    PyObject* sizeObject = PyObject_CallMethod(runtime, "sizeof", "O", object);
    Py_DECREF(runtime);
    if (!sizeObject)
        return false;
    const Py_ssize_t bytes = PyLong_AsSsize_t(sizeObject);
    Py_DECREF(sizeObject);
    if (bytes < 0)
        return false;
    const size_t count = static_cast<size_t>(bytes) / sizeof(TCHAR);
    const TCHAR* end = count ? wmemchr(path, L'\0', count) : nullptr;
    if (!end) {
        PyErr_SetString(PyExc_ValueError, "path array holds no null terminator");
        return false;
    }
    for (const TCHAR* unit = end; unit < path + count; ++unit) {
        if (*unit)
            return RefuseEmbeddedNul();
    }
    return true;
}

}  // namespace

PyObject* CallCaptureScreenshot(PyObject* /*self*/, PyObject* args)
{
    PyObject* result = nullptr;
    PyObject* pathObject = nullptr;
    PyObject* leftObject = nullptr;
    PyObject* topObject = nullptr;
    PyObject* rightObject = nullptr;
    PyObject* bottomObject = nullptr;
    LPCTSTR path = nullptr;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    CaptureScreenshotError code = NoError;
    PyThreadState* thread = nullptr;
    Py_ssize_t scratchSize = 0;
    char* scratch = nullptr;
    void* heapScratch = nullptr;  // released at the one exit below, whatever the outcome
    size_t scratchRoom = 0;
    alignas(TCHAR) char stackScratch[kStackScratchBytes + kTerminatorBytes];

    if (!PyArg_UnpackTuple(args, "CaptureScreenshot", 5, 5, &pathObject, &leftObject, &topObject,
                           &rightObject, &bottomObject))
        return nullptr;

    // 0: the object supplied the pointer itself; positive: it must be converted into that
    // many bytes of zeroed scratch.
    scratchSize = Slot<PreparePointerCallArgument>(kPreparePointerCallArgument)(
        BuiltType(kPathType), pathObject, reinterpret_cast<char**>(const_cast<TCHAR**>(&path)));
    if (scratchSize < 0)
        goto done;
    if (scratchSize == 0 && !NativePathIsWhole(pathObject, path))
        goto done;
    if (scratchSize > 0) {
        // Whole units, then the terminator's.
        scratchRoom =
            (static_cast<size_t>(scratchSize) + sizeof(TCHAR) - 1) / sizeof(TCHAR) * sizeof(TCHAR) +
            kTerminatorBytes;
        if (scratchSize <= kStackScratchBytes) {
            scratch = stackScratch;
            memset(scratch, 0, scratchRoom);
        } else {
            heapScratch = calloc(scratchRoom, 1);
            if (!heapScratch) {
                PyErr_NoMemory();
                goto done;
            }
            scratch = static_cast<char*>(heapScratch);
        }
        if (Slot<ConvertArrayFromObject>(kConvertArrayFromObject)(scratch, BuiltType(kPathType),
                                                                  pathObject) < 0)
            goto done;
        path = reinterpret_cast<LPCTSTR>(scratch);
        if (!ConvertedPathIsWhole(pathObject, path, scratchSize))
            goto done;
    }

    if (!ToCoordinate(leftObject, &left) || !ToCoordinate(topObject, &top) ||
        !ToCoordinate(rightObject, &right) || !ToCoordinate(bottomObject, &bottom))
        goto done;

    // What the platform reads of the environment is taken while the lock still keeps
    // interpreter code from changing it. The saved error state goes in before the routine
    // and what its platform calls leave behind is saved after it, so interpreter code sees
    // the capture's own.
    TakeEnvironmentForCapture();
    thread = PyEval_SaveThread();
    Slot<ErrnoTransfer>(kRestoreErrno)();
    code = CaptureScreenshot(path, left, top, right, bottom);
    Slot<ErrnoTransfer>(kSaveErrno)();
    PyEval_RestoreThread(thread);

    result = Slot<FromCDeref>(kFromCDeref)(reinterpret_cast<char*>(&code), BuiltType(kResultType));

done:
    free(heapScratch);
    return result;
}

CaptureScreenshotError DirectCaptureScreenshot(LPCTSTR path, int left, int top, int right,
                                               int bottom)
{
    return CaptureScreenshot(path, left, top, right, bottom);
}

}  // namespace binding
