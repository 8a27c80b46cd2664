// Handlers of the question-generation service.
#include "service/question_service.hpp"

#include "service/bearer.hpp"

namespace practice {

// Answers topic-list and question requests, each handler checking the caller with authenticate()
// before it uses the question bank. The returned lambdas capture this, so the service must outlive
// the routes made from it.
std::vector<Route> QuestionService::routes()
{
    return {
        {"GET", "/modules", [this](Request const& request, PathParams const&) { return list_topics(request); }},
        {"GET", "/generate/{}/",
         [this](Request const& request, PathParams const& params) { return generate(request, params[0]); }},
    };
}

Reply QuestionService::list_topics(Request const& request) const
{
    if (auto account = authenticate(request, m_verifier); !account) return account.error();
    return json_reply(200, QuestionBank::topics());
}

Reply QuestionService::generate(Request const& request, std::string const& topic)
{
    if (auto account = authenticate(request, m_verifier); !account) return account.error();
    // Drawn only after authentication, so a refused request does not advance the bank's random
    // stream.
    auto pair = m_bank.generate(topic);
    if (!pair) return error_reply(404, "unknown topic");
    return json_reply(200, nlohmann::ordered_json{{"question", pair->question}, {"answer", pair->answer}});
}

}  // namespace practice
