// The knowledge-tracing service: accounts, sign-in, token exchange and per-skill mastery.
#pragma once

#include "learning/mastery.hpp"
#include "security/access_tokens.hpp"
#include "service/signin_throttle.hpp"
#include "store/store.hpp"
#include "transport/http.hpp"

#include <string>
#include <vector>

namespace practice {

class KnowledgeService {
public:
    /// `dummy_hash` is verified for unknown user names so a login takes as long whether or not the name exists.
    KnowledgeService(Store& store, AccessTokenIssuer issuer, AccessTokenVerifier const& verifier, MasteryModel model,
                     std::string dummy_hash, ThrottleRules throttle = {});

    /// The account and skill endpoints.
    [[nodiscard]] std::vector<Route> routes();

private:
    Reply register_account(Request const& request);
    Reply login(Request const& request);
    Reply validate(Request const& request);
    Reply fetch_account(Request const& request);
    Reply list_skills(Request const& request);
    Reply report_outcome(Request const& request, std::string const& skill);
    /// The account behind the request's access token, or the reply refusing the request.
    std::expected<Account, Reply> authenticated_account(Request const& request);

    Store& m_store;
    AccessTokenIssuer m_issuer;
    AccessTokenVerifier const& m_verifier;
    MasteryModel m_model;
    std::string m_dummy_hash;
    SigninThrottle m_throttle;
};

}  // namespace practice
