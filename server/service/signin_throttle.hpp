// The sign-in throttle as the service uses it: in the store when the store keeps it for every process on its
// database (PostgreSQL), so that a guesser gets one budget however many instances answer; in this process's
// memory otherwise (SQLite: one process).
#pragma once

#include "security/login_throttle.hpp"
#include "store/store.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

namespace practice {

class SigninThrottle {
public:
    SigninThrottle(Store& store, ThrottleRules rules);

    /// Counts an attempt as a wrong password before its check runs, or refuses it with the seconds to wait
    /// (the inner error). A store that cannot be asked is the outer error: no check may run unthrottled.
    [[nodiscard]] StoreResult<std::expected<void, std::chrono::seconds>> begin_attempt(std::string_view address,
                                                                                       std::string_view username);
    /// The attempt had a wrong password: its wait starts now.
    [[nodiscard]] StoreResult<void> failed(std::string_view address, std::string_view username);
    /// The attempt had the right password: clears the name's count there and vouches for it.
    [[nodiscard]] StoreResult<void> succeeded(std::string_view address, std::string_view username);

private:
    Store& m_store;
    ThrottleRules m_rules;
    std::optional<LoginThrottle> m_local;  // when the store keeps none
};

}  // namespace practice
