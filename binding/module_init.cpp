// The library's only export. The module object is the cffi runtime's: this entry hands it
// the declaration tables and the backend function table to fill, and returns what it builds.
#include "binding/binding.h"

namespace {

// The external-module format the tables are written in.
constexpr intptr_t kFormatVersion = 0x2601;

}  // namespace

PyMODINIT_FUNC PyInit__CaptureScreenshot(void)
{
    // Read by the runtime only during the call below, so the entry's own frame holds it.
    void* init[4] = {
        const_cast<char*>("_CaptureScreenshot"),
        reinterpret_cast<void*>(kFormatVersion),
        binding::backend,
        const_cast<_cffi_type_context_s*>(&binding::typeContext),
    };

    PyObject* runtime = PyImport_ImportModule("_cffi_backend");
    if (!runtime)
        return nullptr;
    PyObject* address = PyLong_FromVoidPtr(init);
    if (!address) {
        Py_DECREF(runtime);
        return nullptr;
    }
    PyObject* module = PyObject_CallMethod(runtime, "_init_cffi_1_0_external_module", "O", address);
    Py_DECREF(address);
    Py_DECREF(runtime);
    return module;
}
