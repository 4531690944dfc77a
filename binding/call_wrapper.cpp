// The interpreter's way into the capture: the five arguments converted by the cffi runtime,
// the routine run without the interpreter lock, its code handed back as an integer.
#include <stdlib.h>
#include <string.h>

#include "binding/binding.h"

namespace binding {

namespace {

// A converted path up to this size stays in the wrapper's frame: 1024 wide characters on
// Linux and 2048 on Windows, well past the usual path limits there. The runtime sizes the
// scratch by the string alone, so a longer one goes to the heap: the stack cannot take an
// unbounded size, least of all on an interpreter thread's smaller stack.
constexpr Py_ssize_t kStackScratchBytes = 4096;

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
    alignas(TCHAR) char stackScratch[kStackScratchBytes];

    if (!PyArg_UnpackTuple(args, "CaptureScreenshot", 5, 5, &pathObject, &leftObject, &topObject,
                           &rightObject, &bottomObject))
        return nullptr;

    // 0: the object supplied the pointer itself; positive: it must be converted into that
    // many bytes of zeroed scratch.
    scratchSize = Slot<PreparePointerCallArgument>(kPreparePointerCallArgument)(
        BuiltType(kPathType), pathObject, reinterpret_cast<char**>(const_cast<TCHAR**>(&path)));
    if (scratchSize < 0)
        goto done;
    if (scratchSize > 0) {
        if (scratchSize <= kStackScratchBytes) {
            scratch = stackScratch;
            memset(scratch, 0, static_cast<size_t>(scratchSize));
        } else {
            heapScratch = calloc(static_cast<size_t>(scratchSize), 1);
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
    }

    if (!ToCoordinate(leftObject, &left) || !ToCoordinate(topObject, &top) ||
        !ToCoordinate(rightObject, &right) || !ToCoordinate(bottomObject, &bottom))
        goto done;

    // The saved error state goes in before the routine and what its platform calls leave
    // behind is saved after it, so interpreter code sees the capture's own.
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
