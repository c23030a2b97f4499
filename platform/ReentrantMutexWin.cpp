#include "platform/ReentrantMutex.h"

#include <atomic>
#include <new>
#include <windows.h>

namespace qr {

// A critical section is re-entrant already; the holder is kept beside it
// because leaving one that the thread does not hold is undefined.
struct ReentrantMutex::State {
    CRITICAL_SECTION section;
    std::atomic<DWORD> owner{0};
    unsigned depth = 0; // changed only by the holder
};

ReentrantMutex::ReentrantMutex() {
    static_assert(sizeof(State) <= kStateSize && alignof(State) <= alignof(std::max_align_t));
    InitializeCriticalSection(&(::new (storage_) State)->section);
}

ReentrantMutex::~ReentrantMutex() {
    DeleteCriticalSection(&S().section);
    S().~State();
}

ReentrantMutex::State& ReentrantMutex::S() {
    return *std::launder(reinterpret_cast<State*>(storage_));
}

void ReentrantMutex::Lock() {
    EnterCriticalSection(&S().section);
    S().owner = GetCurrentThreadId();
    ++S().depth;
}

bool ReentrantMutex::Unlock() {
    if (S().owner != GetCurrentThreadId())
        return false;
    if (--S().depth == 0)
        S().owner = 0;
    LeaveCriticalSection(&S().section);
    return true;
}

} // namespace qr
