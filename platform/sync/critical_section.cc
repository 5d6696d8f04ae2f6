// Critical sections: a recursive process-private mutex kept inside the caller's
// CRITICAL_SECTION record.
#include <pthread.h>

#include <new>

#include "platform/sync.h"

namespace {
// Builds a recursive pthread mutex in place inside the caller's record, so enter, leave and delete
// all work on those same bytes and need initialisation to have run first; the build stops here if
// the mutex would not fit.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= 16);

pthread_mutex_t* M(LPCRITICAL_SECTION cs) {
    return reinterpret_cast<pthread_mutex_t*>(cs->opaque);
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionAndSpinCount(cs, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(new (cs->opaque) pthread_mutex_t, &attr);
    ::pthread_mutexattr_destroy(&attr);
    cs->spinCount = spinCount;
    cs->initialised = 1;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    ::pthread_mutex_lock(M(cs));
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    ::pthread_mutex_unlock(M(cs));
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    // FALSE means another thread holds it; the owner succeeds again and then owes one more leave.
    return ::pthread_mutex_trylock(M(cs)) == 0 ? TRUE : FALSE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    // A second delete stops here, as does one on a zeroed record, because destroying a pthread
    // mutex twice is undefined.
    if (!cs->initialised) return;
    ::pthread_mutex_destroy(M(cs));
    cs->initialised = 0;
}
