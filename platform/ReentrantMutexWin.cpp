#include "platform/ReentrantMutex.h"

#include <atomic>
#include <windows.h>

namespace qr {

// A critical section is re-entrant already; the holder is kept beside it
// because leaving one that the thread does not hold is undefined.
struct ReentrantMutex::State {
    CRITICAL_SECTION section;
    std::atomic<DWORD> owner{0};
    unsigned depth = 0; // changed only by the holder
};

ReentrantMutex::ReentrantMutex() : state_(std::make_unique<State>()) {
    InitializeCriticalSection(&state_->section);
}

ReentrantMutex::~ReentrantMutex() {
    DeleteCriticalSection(&state_->section);
}

void ReentrantMutex::Lock() {
    EnterCriticalSection(&state_->section);
    state_->owner = GetCurrentThreadId();
    ++state_->depth;
}

bool ReentrantMutex::Unlock() {
    if (state_->owner != GetCurrentThreadId())
        return false;
    if (--state_->depth == 0)
        state_->owner = 0;
    LeaveCriticalSection(&state_->section);
    return true;
}

} // namespace qr
