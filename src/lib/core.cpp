// The core's runtime: the worker pool, the network thread, and the dispatcher that starts each
// command as a detached task and replies exactly once.
#include "lib/core.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/command_context.hpp"
#include "http/http_client.hpp"
#include "lib/commands.hpp"
#include "runtime/worker_pool.hpp"

namespace brisvane {

// Members are destroyed in reverse order, so the context goes before the HTTP client, and the
// client before the pool it was started with. The mutex and the condition variable go first of
// all, which is why no task may still be in flight by then.
struct Core::Impl {
    Impl(Workers worker_threads, std::size_t threads, Settings settings)
            : workers(worker_threads), pool(threads), m_settings(std::move(settings))
    {
    }

    Workers workers;
    WorkerPool pool;
    Settings m_settings;
    std::unique_ptr<HttpClient> http;
    std::optional<CommandContext> context;

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t in_flight = 0;

    // Notifies while still holding the lock, so the destructor cannot see zero and tear down the
    // condition variable before notify_all has returned.
    void task_finished()
    {
        std::lock_guard lock(mutex);
        if (--in_flight == 0) idle.notify_all();
    }
};

namespace {

/// A coroutine nobody awaits: it runs a command task to its end, replies and frees itself.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        // Runs at once on the caller's thread, up to the first suspension. As the end does not
        // suspend either, the frame frees itself and no handle is needed.
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept { }
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

/// No exception leaves a task: whatever a body lets escape becomes its failure text.
Detached run_to_reply(Task<CommandResult> task, Reply reply, Core::Impl* impl)
{
    CommandResult result = std::unexpected(std::string("internal error"));
    try {
        result = co_await std::move(task);
    } catch (std::exception const& error) {
        result = std::unexpected(std::string("internal error: ") + error.what());
    } catch (...) {
        result = std::unexpected(std::string("internal error"));
    }
    // An exception from the reply would otherwise end in std::terminate through
    // unhandled_exception.
    try {
        reply(std::move(result));
    } catch (...) {
        // The reply's owner failed; the task still ends and is counted as done.
    }
    // This must be the last use of impl: once the count reaches zero, a waiting destructor may
    // free it.
    impl->task_finished();
}

void run_command(Core::Impl* impl, CommandRow row, nlohmann::json arguments, Reply reply)
{
    // After the try block an empty task means that refused holds the text, which the branch below
    // relies on when it dereferences it.
    std::optional<Task<CommandResult>> task;
    std::optional<std::string> refused;
    try {
        auto started = row.start(*impl->context, arguments);
        if (started)
            task.emplace(std::move(*started));
        else
            refused = std::move(started.error());
    } catch (std::exception const& error) {
        refused = std::string("internal error: ") + error.what();
    }
    if (!task) {
        try {
            reply(std::unexpected(std::move(*refused)));
        } catch (...) {
        }
        // run_to_reply is not reached on this path, so the call is counted as done here; otherwise
        // the destructor would wait forever.
        impl->task_finished();
        return;
    }
    // Returns at the task's first suspension or at its end. The coroutine's frame owns the task
    // and the reply from here on.
    run_to_reply(std::move(*task), std::move(reply), impl);
}

}  // namespace

std::expected<std::unique_ptr<Core>, std::string> Core::start(Settings settings, Workers workers)
{
    // At least four threads: 2 cores give 4, 16 cores give 16, and a result of 0, meaning unknown,
    // gives 4.
    std::size_t threads = workers == Workers::pool ? std::max<std::size_t>(4, std::thread::hardware_concurrency()) : 0;
    std::unique_ptr<Impl> impl;
    try {
        // Allocated on the heap before anything refers into it, so the addresses of the pool and
        // the settings stay fixed when the Core takes it over.
        impl = std::make_unique<Impl>(workers, threads, std::move(settings));
    } catch (std::exception const& error) {
        return std::unexpected(std::string("cannot start the worker threads: ") + error.what());
    }
    auto http = HttpClient::start(impl->pool);
    if (!http) return std::unexpected(std::move(http.error()));
    impl->http = std::move(*http);
    // Comes last because it is built from the settings, the client and the pool in their final
    // places.
    impl->context.emplace(ServiceContext{impl->m_settings, *impl->http}, impl->pool);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Core>(new Core(std::move(impl)));
}

Core::Core(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

Core::~Core()
{
    if (m_impl->workers == Workers::calling_thread) {
        // No thread of the pool's own would run what is still in flight: this one does.
        m_impl->pool.serve_until([this] {
            std::lock_guard lock(m_impl->mutex);
            return m_impl->in_flight == 0;
        });
        return;
    }
    std::unique_lock lock(m_impl->mutex);
    // The condition is tested before waiting and after each wake-up, so an idle core passes
    // straight through. The lock is released before m_impl is destroyed.
    m_impl->idle.wait(lock, [this] { return m_impl->in_flight == 0; });
}

Dispatch Core::dispatch(std::string_view name, nlohmann::json arguments, Reply reply)
{
    auto row = find_command(name);
    if (!row) return Dispatch::not_handled;
    {
        // Counted before posting: a fast task could otherwise finish first and take the unsigned
        // count below zero, or a destructor could miss it.
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->in_flight;
    }
    // The raw pointer stays valid because the destructor waits until this call has been counted as
    // finished.
    m_impl->pool.post(
        [impl = m_impl.get(), row = *row, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
            run_command(impl, row, std::move(arguments), std::move(reply));
        });
    return Dispatch::handled;
}

std::optional<CommandResult> Core::run(std::string_view name, nlohmann::json arguments)
{
    std::mutex mutex;
    std::optional<CommandResult> answer;
    // Capturing the locals by reference works because run does not return before answer is set.
    // The lock is released before the servers are woken, as their condition takes the same mutex.
    auto dispatched = dispatch(name, std::move(arguments), [this, &mutex, &answer](CommandResult outcome) {
        {
            std::lock_guard lock(mutex);
            answer = std::move(outcome);
        }
        m_impl->pool.wake_servers();
    });
    // The reply was dropped uncalled, so waiting for an answer would never end.
    if (dispatched == Dispatch::not_handled) return std::nullopt;
    m_impl->pool.serve_until([&mutex, &answer] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    });
    return answer;
}

}  // namespace brisvane
