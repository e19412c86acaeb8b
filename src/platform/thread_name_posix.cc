/*
 * Names the calling thread through pthreads, ignoring a refusal.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace zb::platform {

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace zb::platform
