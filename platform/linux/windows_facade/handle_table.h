// The handles the Windows names hand out for the layer's objects. A handle is a number, not an
// address: it names one slot of the table and the kind of object, with the count of the slot's
// reuse, and is looked up in the table, never followed. So a handle whose object is gone (its
// slot free, or holding a later object), one of another kind, and any other value (null, the
// address of anything, a number made up) all find nothing, and telling them apart reads only the
// table's own memory, which is never freed. The table owns each object from Add to Remove.
//
// Safe on several threads. The table guards itself, not what a handle stands for: an object is
// used by one thread at a time, as on the original platform. A child made by fork() inherits the
// table as the parent left it between two calls, and every handle in it.
#pragma once

#include <stdint.h>

#include <memory>

namespace linux_platform {

// What a handle stands for; each kind's type derives from HandleObject and names its kind as
// kKind.
enum class HandleKind : uint8_t {
    DisplayContext = 1,
    MemoryContext = 2,
    Bitmap = 3,
    GlobalMemory = 4,
};

class HandleObject {
public:
    HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    virtual ~HandleObject() = default;
};

// The handle of `object`, which the table owns from now on; 0 when the table is full or memory
// runs out, and the object is then destroyed.
uintptr_t AddHandle(HandleKind kind, std::unique_ptr<HandleObject> object);

// The object `handle` names, when it is one of `kind`; null for anything else.
HandleObject* FindHandle(uintptr_t handle, HandleKind kind);

// Takes the object out of the table: the handle names nothing from now on. Null for anything
// but a handle of `kind`.
std::unique_ptr<HandleObject> RemoveHandle(uintptr_t handle, HandleKind kind);

// The kind's one handle that names no object of the table, for an object of the platform's own
// (the stock bitmap): never handed out by AddHandle, found by no FindHandle.
uintptr_t StockHandle(HandleKind kind);

// Typed access, for a type T that derives from HandleObject and names its kind as T::kKind.
template <typename T>
T* Find(const void* handle)
{
    return static_cast<T*>(FindHandle(reinterpret_cast<uintptr_t>(handle), T::kKind));
}

template <typename T>
std::unique_ptr<T> Remove(const void* handle)
{
    return std::unique_ptr<T>(
        static_cast<T*>(RemoveHandle(reinterpret_cast<uintptr_t>(handle), T::kKind).release()));
}

}  // namespace linux_platform
