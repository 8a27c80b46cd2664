// The progress calls: request building and answer judging for the skill endpoints.
#include "services/progress.hpp"

namespace brisvane {

// Suspends until the network thread's outcome is back. A transport failure is passed on unchanged,
// while a body that read_skill_progress rejects becomes a decode failure. The status is not
// examined here, so an error page that is not such a list also ends as a decode failure.
Task<std::expected<std::vector<SkillProgression>, ClientFailure>> fetch_skill_progress(ServiceContext const& context,
                                                                                       std::string access_token)
{
    HttpRequest request{Method::get, context.settings.knowledge_url + "/students/skills/", std::move(access_token),
                        std::nullopt, BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error());
    auto list = read_skill_progress(outcome->body);
    if (!list) co_return std::unexpected(ClientFailure::decode());
    co_return std::move(*list);
}

Task<std::expected<void, ClientFailure>> report_performance(ServiceContext const& context, std::string access_token,
                                                            std::string skill, bool correct)
{
    // Encoded before the request is built, so a skill that cannot be encoded fails here and
    // nothing is sent.
    auto segment = encode_path_segment(skill);
    if (!segment) co_return std::unexpected(segment.error());
    // The body is one of two fixed JSON texts, so nothing needs escaping. Dropping the answer's
    // body ends the exchange once the final head arrives.
    HttpRequest request{Method::patch, context.settings.knowledge_url + "/students/skills/" + *segment + "/performance",
                        std::move(access_token), correct ? R"({"correct":true})" : R"({"correct":false})",
                        BodyUse::drop};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::expected<void, ClientFailure>{};
}

}  // namespace brisvane
