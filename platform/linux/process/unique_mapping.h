// The owner of a mapping made with mmap: unmapped once, when it goes or is reset; it can only
// be moved.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

namespace linux_platform {

class UniqueMapping {
public:
    UniqueMapping() = default;
    // `start` as mmap returned it (MAP_FAILED or null: nothing held), of `length` bytes.
    UniqueMapping(void* start, size_t length)
    {
        if (start != MAP_FAILED && start != nullptr) {
            start_ = start;
            length_ = length;
        }
    }
    UniqueMapping(UniqueMapping&& other) noexcept : start_(other.start_), length_(other.length_)
    {
        other.start_ = nullptr;
        other.length_ = 0;
    }
    UniqueMapping& operator=(UniqueMapping&& other) noexcept
    {
        if (this != &other) {
            Reset();
            start_ = other.start_;
            length_ = other.length_;
            other.start_ = nullptr;
            other.length_ = 0;
        }
        return *this;
    }
    UniqueMapping(const UniqueMapping&) = delete;
    UniqueMapping& operator=(const UniqueMapping&) = delete;
    ~UniqueMapping() { Reset(); }

    uint8_t* Bytes() const { return static_cast<uint8_t*>(start_); }
    size_t Length() const { return length_; }
    bool Valid() const { return start_ != nullptr; }

    // Hands the mapping over, still mapped.
    void* Release()
    {
        void* start = start_;
        start_ = nullptr;
        length_ = 0;
        return start;
    }

    void Reset()
    {
        if (start_)
            munmap(start_, length_);
        start_ = nullptr;
        length_ = 0;
    }

private:
    void* start_ = nullptr;
    size_t length_ = 0;
};

// The memory file `file`'s first `length` bytes mapped shared, for reading and writing, and
// left out of any forked child's copy of the process (the other process's memory, which a child
// must not write into, nor hold on to). Invalid when either cannot be had.
inline UniqueMapping MapSharedUnforked(int file, size_t length)
{
    UniqueMapping mapping(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0),
                          length);
    if (mapping.Valid() && madvise(mapping.Bytes(), length, MADV_DONTFORK) != 0)
        mapping.Reset();
    return mapping;
}

}  // namespace linux_platform
