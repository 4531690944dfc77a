#include "platform/linux/process/background_thread.h"

#include <pthread.h>
#include <signal.h>

namespace linux_platform {

bool StartBackgroundThread(void* (*run)(void*), void* argument)
{
    // The new thread inherits the mask in force while it is made.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run, argument) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

}  // namespace linux_platform
