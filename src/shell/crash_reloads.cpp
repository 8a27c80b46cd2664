// The reload budget after abnormal ends of the page's web process.
#include "shell/crash_reloads.hpp"

namespace brisvane::shell {

CrashReloads::Verdict CrashReloads::on_abnormal_end(Clock::time_point now) {
    // Reloads longer ago than the window no longer count: the page ran long enough after them.
    while (!m_recent.empty() && now - m_recent.front() >= window) m_recent.pop_front();
    if (m_recent.size() == max_reloads) return Verdict::give_up;
    m_recent.push_back(now);
    return Verdict::reload;
}

}  // namespace brisvane::shell
