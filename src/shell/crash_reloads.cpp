// The reload budget after abnormal ends of the page's web process.
#include "shell/crash_reloads.hpp"

namespace brisvane::shell {

CrashReloads::Verdict CrashReloads::on_abnormal_end(Clock::time_point now)
{
    // Reloads longer ago than the window no longer count: the page ran long enough after them.
    while (!m_recent.empty() && now - m_recent.front() >= window)
        m_recent.pop_front();
    if (m_recent.size() == max_reloads) return Verdict::give_up;
    m_recent.push_back(now);
    return Verdict::reload;
}

std::string CrashReloads::giving_up_line(std::string_view what)
{
    return "brisvane: the page's web process " + std::string{what} + " again after " + std::to_string(max_reloads)
           + " reloads within " + std::to_string(window.count()) + " s; giving up\n";
}

}  // namespace brisvane::shell
