// The question-generation service: the topic list and one generated question per request.
#pragma once

#include "security/access_tokens.hpp"
#include "service/questions.hpp"
#include "transport/http.hpp"

#include <vector>

namespace practice {

class QuestionService {
public:
    QuestionService(AccessTokenVerifier const& verifier, std::uint64_t seed) : m_verifier(verifier), m_bank(seed) { }

    /// GET /modules and GET /generate/{topic}/, both for bearers of a valid access token.
    [[nodiscard]] std::vector<Route> routes();

private:
    Reply list_topics(Request const& request) const;
    Reply generate(Request const& request, std::string const& topic);

    AccessTokenVerifier const& m_verifier;
    QuestionBank m_bank;
};

}  // namespace practice
