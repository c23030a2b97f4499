// A reader/writer lock whose exclusive holder may take it again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qr {

// Guards the module list, sessions, storages and providers. Unloading a module
// may come back into the module list from a provider being destroyed under the
// same lock, so the exclusive side is re-entrant (counted). A thread holding the
// exclusive side may also take the shared side. Meets the standard Lockable and
// SharedLockable requirements: use std::unique_lock / std::shared_lock.
class TSharedResource {
public:
    TSharedResource() = default;
    TSharedResource(const TSharedResource&) = delete;
    TSharedResource& operator=(const TSharedResource&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id writer_;
    int writerDepth_ = 0;
    int readers_ = 0;
    // Shared entries taken by the exclusive holder while it held the lock.
    int writerReads_ = 0;
};

} // namespace qr
