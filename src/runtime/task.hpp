// Task<T>: a lazily started coroutine whose result is taken by co_await; the command bodies and
// service calls are written as tasks so that a network wait suspends them instead of a thread.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace brisvane {

template <typename T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> m_value;
        std::exception_ptr m_exception;
        std::coroutine_handle<> m_continuation;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept
            {
                auto next = done.promise().m_continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept { }
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        template <typename U>
        void return_value(U&& value)
        {
            m_value.emplace(std::forward<U>(value));
        }
        void unhandled_exception() noexcept { m_exception = std::current_exception(); }
    };

    Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) { }
    Task& operator=(Task&&) = delete;
    ~Task()
    {
        if (m_handle) m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept
    {
        m_handle.promise().m_continuation = caller;
        return m_handle;  // start the task now; it resumes the caller when it finishes
    }
    /// The task's value; an exception the task let escape is rethrown here, in the awaiting task.
    T await_resume()
    {
        auto& promise = m_handle.promise();
        if (promise.m_exception) std::rethrow_exception(promise.m_exception);
        return std::move(*promise.m_value);
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) : m_handle(handle) { }
    std::coroutine_handle<promise_type> m_handle;
};

}  // namespace brisvane
