// A pool of no threads of its own: its jobs run on the thread serving it, in order, including the
// jobs they post; serving ends when its condition holds, also when another thread makes it hold;
// and what is still queued when the pool goes runs on the thread that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/worker_pool.hpp"

namespace brisvane {
namespace {

TEST(WorkerPool, WithNoThreadsTheServingThreadRunsTheJobsAndThoseTheyPost)
{
    bool ran = false;  // outlives the pool, whose end runs the job left queued below
    WorkerPool pool(0);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool done = false;
    pool.post([&] {
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
        pool.post([&] {
            order.push_back(3);
            threads.push_back(std::this_thread::get_id());
            done = true;
        });
    });
    pool.post([&] {
        order.push_back(2);
        threads.push_back(std::this_thread::get_id());
    });
    pool.serve_until([&] { return done; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));

    // Serving again with the condition already held runs nothing and returns at once.
    pool.post([&] { ran = true; });
    pool.serve_until([] { return true; });
    EXPECT_FALSE(ran);
}

TEST(WorkerPool, ServingEndsWhenAnotherThreadMakesItsConditionHold)
{
    WorkerPool pool(0);
    std::mutex mutex;
    bool answered = false;
    std::jthread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard lock(mutex);
            answered = true;
        }
        pool.wake_servers();
    });
    pool.serve_until([&] {
        std::lock_guard lock(mutex);
        return answered;
    });
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answered);
}

TEST(WorkerPool, WhatIsStillQueuedRunsWhenAPoolOfNoThreadsEnds)
{
    std::thread::id ran_on;
    {
        WorkerPool pool(0);
        pool.post([&] { ran_on = std::this_thread::get_id(); });
    }
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace brisvane
