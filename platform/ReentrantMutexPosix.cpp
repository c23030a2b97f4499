/*
 * Builds the re-entrant lock from a plain mutex, held just while a call reads or changes owner and
 * depth, and a condition variable on which other threads wait. The lock itself counts as held
 * while depth is above zero, and the holder needs as many Unlock() calls as it made Lock() calls.
 */
#include "platform/ReentrantMutex.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace qr {

struct ReentrantMutex::State {
    std::mutex m;
    std::condition_variable free;
    std::thread::id owner;
    unsigned depth = 0;
};

ReentrantMutex::ReentrantMutex() {
    static_assert(sizeof(State) <= kStateSize && alignof(State) <= alignof(std::max_align_t));
    ::new (storage_) State;
}

ReentrantMutex::~ReentrantMutex() {
    S().~State();
}

ReentrantMutex::State& ReentrantMutex::S() {
    return *std::launder(reinterpret_cast<State*>(storage_));
}

void ReentrantMutex::Lock() {
    std::unique_lock<std::mutex> g(S().m);
    const auto me = std::this_thread::get_id();
    if (S().depth > 0 && S().owner == me) {
        ++S().depth;
        return;
    }
    // The predicate is tested again after a wake-up, which may be spurious or come after another
    // thread has taken the lock.
    S().free.wait(g, [&] { return S().depth == 0; });
    S().owner = me;
    S().depth = 1;
}

bool ReentrantMutex::Unlock() {
    std::unique_lock<std::mutex> g(S().m);
    if (S().depth == 0 || S().owner != std::this_thread::get_id())
        return false;
    if (--S().depth == 0) {
        S().owner = std::thread::id();
        g.unlock();
        S().free.notify_one();
    }
    return true;
}

} // namespace qr
