// Where the sign-in throttle's entries live: the store's shared tables or this process's own.
#include "service/signin_throttle.hpp"

namespace practice {

// Sends each sign-in attempt to one of two counters, the store's entries or an in-process
// LoginThrottle, chosen once here and then told apart by whether m_local is set. On the store
// path, each method hands over the keys for address and name with a callback that applies the
// rules to the entries. Callers begin an attempt first, then report it as failed or succeeded.
SigninThrottle::SigninThrottle(Store& store, ThrottleRules rules) : m_store(store), m_rules(rules)
{
    if (!m_store.keeps_throttle()) m_local.emplace(rules);
}

StoreResult<std::expected<void, std::chrono::seconds>> SigninThrottle::begin_attempt(std::string_view address,
                                                                                     std::string_view username)
{
    if (m_local) return m_local->begin_attempt(address, username);
    // A default-constructed value means admitted, so it may be returned only after step_throttle
    // has succeeded.
    std::expected<void, std::chrono::seconds> admitted;
    auto stepped = m_store.step_throttle(m_rules, throttle_keys(address, username),
                                         [&](ThrottleEntries& entries, ThrottleInstant now) {
                                             // Qualified because the member of the same name hides
                                             // the free function.
                                             admitted = practice::begin_attempt(m_rules, entries, now);
                                         });
    if (!stepped) return std::unexpected(stepped.error());
    return admitted;
}

StoreResult<void> SigninThrottle::failed(std::string_view address, std::string_view username)
{
    if (m_local) {
        m_local->failed(address, username);
        return {};
    }
    return m_store.step_throttle(
        m_rules, throttle_keys(address, username),
        [&](ThrottleEntries& entries, ThrottleInstant now) { attempt_failed(m_rules, entries, now); });
}

StoreResult<void> SigninThrottle::succeeded(std::string_view address, std::string_view username)
{
    if (m_local) {
        m_local->succeeded(address, username);
        return {};
    }
    return m_store.step_throttle(
        m_rules, throttle_keys(address, username),
        [&](ThrottleEntries& entries, ThrottleInstant now) { attempt_succeeded(m_rules, entries, now); });
}

}  // namespace practice
