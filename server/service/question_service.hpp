// The question-generation service: the topic list and one generated question per request.
#pragma once

#include "security/access_tokens.hpp"
#include "service/questions.hpp"
#include "transport/http.hpp"

#include <vector>

namespace practice {

class QuestionService {
public:
    QuestionService(const AccessTokenVerifier& verifier, std::uint64_t seed) : m_verifier(verifier), m_bank(seed) {}

    /// GET /modules and GET /generate/{topic}/, both for bearers of a valid access token.
    [[nodiscard]] std::vector<Route> routes();

private:
    Reply list_topics(const Request& request) const;
    Reply generate(const Request& request, const std::string& topic);

    const AccessTokenVerifier& m_verifier;
    QuestionBank m_bank;
};

}  // namespace practice
