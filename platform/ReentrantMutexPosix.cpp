#include "platform/ReentrantMutex.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qr {

struct ReentrantMutex::State {
    std::mutex m;
    std::condition_variable free;
    std::thread::id owner;
    unsigned depth = 0;
};

ReentrantMutex::ReentrantMutex() : state_(std::make_unique<State>()) {}
ReentrantMutex::~ReentrantMutex() = default;

void ReentrantMutex::Lock() {
    std::unique_lock<std::mutex> g(state_->m);
    const auto me = std::this_thread::get_id();
    if (state_->depth > 0 && state_->owner == me) {
        ++state_->depth;
        return;
    }
    state_->free.wait(g, [&] { return state_->depth == 0; });
    state_->owner = me;
    state_->depth = 1;
}

bool ReentrantMutex::Unlock() {
    std::unique_lock<std::mutex> g(state_->m);
    if (state_->depth == 0 || state_->owner != std::this_thread::get_id())
        return false;
    if (--state_->depth == 0) {
        state_->owner = std::thread::id();
        g.unlock();
        state_->free.notify_one();
    }
    return true;
}

} // namespace qr
