/*
 * Checks the locking rules of TSharedResource with real threads: the exclusive holder may enter
 * again in either mode, readers share, and a writer waits for the last reader. To see a thread
 * blocked, the main thread holds the lock for 50 ms while the other one tries, then releases it
 * and joins.
 */
#include "pkcs11/SharedResource.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <shared_mutex>
#include <thread>

using namespace qr;
using namespace std::chrono_literals;

TEST(SharedResource, ExclusiveHolderMayReenterAndOthersWait) {
    TSharedResource res;
    std::atomic<bool> otherGotIt{false};
    std::thread other;
    {
        std::unique_lock<TSharedResource> outer(res);
        {
            std::unique_lock<TSharedResource> inner(res);
            std::shared_lock<TSharedResource> read(res);
        }
        // Started only after the inner locks are gone, so it also shows that releasing them did
        // not end the outer hold.
        other = std::thread([&] {
            std::unique_lock<TSharedResource> g(res);
            otherGotIt = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(otherGotIt) << "a second thread entered while the lock was held";
    }
    other.join();
    EXPECT_TRUE(otherGotIt);
}

TEST(SharedResource, ReadersShareAndBlockWriters) {
    TSharedResource res;
    std::shared_lock<TSharedResource> mine(res);
    std::atomic<bool> readerIn{false}, writerIn{false};
    std::thread reader([&] {
        std::shared_lock<TSharedResource> g(res);
        readerIn = true;
    });
    // Joined while this thread still holds its shared entry; if readers excluded each other, the
    // test would hang here.
    reader.join();
    EXPECT_TRUE(readerIn);
    std::thread writer([&] {
        std::unique_lock<TSharedResource> g(res);
        writerIn = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writerIn);
    mine.unlock();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(SharedResource, SharedEntryTakenWhileExclusiveOutlivesTheExclusiveHold) {
    TSharedResource res;
    res.lock();
    res.lock_shared();
    // Gives up only the exclusive entry; the shared one taken under it must go on blocking
    // writers.
    res.unlock(); // still a reader
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        std::unique_lock<TSharedResource> g(res);
        writerIn = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writerIn) << "the shared entry was dropped with the exclusive one";
    res.unlock_shared();
    writer.join();
    EXPECT_TRUE(writerIn);
    // A count that never went below zero lets readers and writers in again.
    res.unlock_shared(); // one too many: ignored
    { std::shared_lock<TSharedResource> read(res); }
    std::thread again([&] { std::unique_lock<TSharedResource> g(res); });
    again.join();
}
