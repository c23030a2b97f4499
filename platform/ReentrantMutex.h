// A re-entrant mutex that knows its holder, for the locking callbacks a
// Cryptoki library is given.
#pragma once

#include <cstddef>

namespace qr {

class ReentrantMutex {
public:
    ReentrantMutex();
    ~ReentrantMutex();
    ReentrantMutex(const ReentrantMutex&) = delete;
    ReentrantMutex& operator=(const ReentrantMutex&) = delete;

    // Waits until free or already held by the calling thread.
    void Lock();
    // False (nothing changes) when the calling thread does not hold it.
    bool Unlock();

private:
    struct State;
    State& S();

    // The state lives inside the object, with no allocation of its own: a
    // library may give a mutex object back with free() alone (SoftHSM does
    // after a failed C_Initialize), and nothing must then be left behind.
    static constexpr std::size_t kStateSize = 128;
    alignas(std::max_align_t) std::byte storage_[kStateSize];
};

} // namespace qr
