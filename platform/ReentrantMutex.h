// A re-entrant mutex that knows its holder, for the locking callbacks a
// Cryptoki library is given.
#pragma once

#include <memory>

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
    std::unique_ptr<State> state_;
};

} // namespace qr
