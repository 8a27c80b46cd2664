// A pool of worker threads that runs queued jobs; the command tasks run on it. Threads start as
// jobs need them, up to a fixed count, so a process that runs one command starts one worker. A
// pool of no threads runs its jobs only on a thread that serves it while it waits for an answer:
// a process that runs one command and waits for it needs no thread of its own to hand it to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brisvane {

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    /// Starts one worker now (throws std::system_error when it cannot) and up to `thread_count`
    /// in all as jobs arrive with every started worker busy. With a count of 0 no thread starts.
    explicit WorkerPool(std::size_t thread_count);
    /// Runs every job already queued (on this thread when the pool has none), then joins the threads.
    ~WorkerPool();

    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    /// Queues a job; it runs on some worker thread, or on a thread serving the pool. Never
    /// blocks on other jobs.
    void post(Job job);

    /// Runs queued jobs on the calling thread, and sleeps while none is queued, until `done`
    /// holds. `done` is checked under the pool's lock after each job and at each wake-up: what
    /// makes it hold on another thread calls wake_servers() after.
    void serve_until(std::move_only_function<bool()> done);
    /// Wakes the threads in serve_until to check their `done` again.
    void wake_servers();

    /// What a thread serving a pool of no threads does, rather than sleep, while no job is
    /// queued: `round` does one round of it and may block, but returns soon after `interrupt`,
    /// which post() and wake_servers() call from any thread. Other work that a process's one
    /// thread would otherwise hand to a thread of its own runs there: the network's.
    struct IdleWork {
        std::move_only_function<void()> round;
        std::function<void()> interrupt;
    };
    /// Sets the idle work of a pool of no threads (false for a pool with threads). Ended by
    /// end_idle_work(), which must not be called while a thread serves the pool.
    bool set_idle_work(IdleWork work);
    void end_idle_work();

private:
    void work();
    /// The next job, waiting for one until the pool stops or `done` holds; none then.
    Job next_job(std::move_only_function<bool()>* done);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::size_t m_thread_limit;
    std::size_t m_waiting = 0;  // workers asleep on m_wake
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;
    IdleWork m_idle;
};

}  // namespace brisvane
