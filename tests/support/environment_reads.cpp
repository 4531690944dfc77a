/*
 * Stands in front of the C library's getenv and secure_getenv: each call is noted by name while a
 * recording is on, then passed to the next definition. The names go into one set for the whole
 * process, guarded by a mutex. An EnvironmentReads makes that set and deletes it at its end, so
 * only one may live at a time.
 */
#include "tests/support/environment_reads.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> recording{false};
std::mutex lock;
std::set<std::string>* names = nullptr;  // under the lock while recording

template <typename Function>
Function Real(const char* name)
{
    // RTLD_NEXT passes over the definitions here; otherwise each would call itself.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Record(const char* name)
{
    // Reads outside a recording take no lock.
    if (!recording.load() || !name)
        return;
    const std::lock_guard<std::mutex> held(lock);
    if (names)
        names->insert(name);
}

}  // namespace

// The executable's own, which every library's call reaches first.
extern "C" char* getenv(const char* name)
{
    using Getenv = char* (*)(const char*);
    static const Getenv real = Real<Getenv>("getenv");
    Record(name);
    return real(name);
}

extern "C" char* secure_getenv(const char* name)
{
    using Getenv = char* (*)(const char*);
    static const Getenv real = Real<Getenv>("secure_getenv");
    Record(name);
    return real(name);
}

namespace testing_x11 {

EnvironmentReads::EnvironmentReads()
{
    const std::lock_guard<std::mutex> held(lock);
    delete names;
    names = new std::set<std::string>;
    recording.store(true);
}

EnvironmentReads::~EnvironmentReads()
{
    recording.store(false);
    const std::lock_guard<std::mutex> held(lock);
    delete names;
    names = nullptr;
}

std::set<std::string> EnvironmentReads::Names() const
{
    const std::lock_guard<std::mutex> held(lock);
    return names ? *names : std::set<std::string>();
}

}  // namespace testing_x11
