/*
 * Keeps the lock's state in plain counters guarded by a mutex that is held only while they are
 * read or changed, and makes threads wait on one condition variable until the counters let them
 * in.
 */
#include "pkcs11/SharedResource.h"

namespace qr {

void TSharedResource::lock() {
    std::unique_lock<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    if (writerDepth_ > 0 && writer_ == me) {
        ++writerDepth_;
        return;
    }
    // A thread holding only the shared side must not come here: readers_ counts its own entry, so
    // it would wait for itself.
    cv_.wait(g, [&] { return writerDepth_ == 0 && readers_ == 0; });
    writer_ = me;
    writerDepth_ = 1;
}

void TSharedResource::unlock() {
    std::unique_lock<std::mutex> g(m_);
    if (--writerDepth_ == 0) {
        // Shared entries taken while exclusive stay held, now as a reader's.
        readers_ += writerReads_;
        writerReads_ = 0;
        writer_ = std::thread::id();
        g.unlock();
        cv_.notify_all();
    }
}

void TSharedResource::lock_shared() {
    std::unique_lock<std::mutex> g(m_);
    if (writerDepth_ > 0 && writer_ == std::this_thread::get_id()) {
        ++writerReads_;
        return;
    }
    cv_.wait(g, [&] { return writerDepth_ == 0; });
    ++readers_;
}

void TSharedResource::unlock_shared() {
    std::unique_lock<std::mutex> g(m_);
    if (writerReads_ > 0 && writerDepth_ > 0 && writer_ == std::this_thread::get_id()) {
        --writerReads_;
        return;
    }
    if (readers_ == 0)
        return; // not held: nothing to give back
    // Only the last reader wakes the waiters, because a writer needs readers_ at zero.
    if (--readers_ == 0) {
        g.unlock();
        cv_.notify_all();
    }
}

} // namespace qr
