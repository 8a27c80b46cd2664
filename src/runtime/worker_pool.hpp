// A fixed pool of worker threads that runs queued jobs; the command tasks run on it.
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

    explicit WorkerPool(std::size_t thread_count);
    /// Runs every job already queued, then joins the threads.
    ~WorkerPool();

    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    /// Queues a job; it runs on some worker thread. Never blocks on other jobs.
    void post(Job job);

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;
};

}  // namespace brisvane
