// How often the shell reloads the page after its web process ended abnormally before it gives up.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace brisvane::shell {

/// Counts the page's abnormal ends (crash, memory limit): each one is answered with a reload,
/// unless `max_reloads` reloads have already been made within the last `window`, in which case
/// the page evidently cannot run and the app gives up.
class CrashReloads {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t max_reloads = 3;
    static constexpr std::chrono::seconds window{60};

    enum class Verdict { reload, give_up };

    /// Records an abnormal end at `now` and says what to do about it.
    [[nodiscard]] Verdict on_abnormal_end(Clock::time_point now);

    /// The one line the app ends with after giving up; `what` says how the page's process ended.
    [[nodiscard]] static std::string giving_up_line(std::string_view what);

private:
    std::deque<Clock::time_point> m_recent;  // the reloads within the window, oldest first
};

}  // namespace brisvane::shell
