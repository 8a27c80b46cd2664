// The question calls: request building and answer judging for /modules and /generate/{topic}/.
#include "services/questions.hpp"

namespace brisvane {

// Follows three steps: send, check the transport outcome, parse the body as a list of strings. The
// status is not looked at, so any answer whose body read_string_list accepts counts as a topic
// list.
Task<std::expected<std::vector<std::string>, ClientFailure>> fetch_topic_list(ServiceContext const& context,
                                                                              std::string access_token)
{
    HttpRequest request{Method::get, context.settings.questions_url + "/modules", std::move(access_token), std::nullopt,
                        BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error());
    auto list = read_string_list(outcome->body);
    if (!list) co_return std::unexpected(ClientFailure::decode());
    co_return std::move(*list);
}

Task<std::expected<QuestionPair, ClientFailure>> fetch_question(ServiceContext const& context, std::string access_token,
                                                                std::string topic)
{
    // The topic becomes a single part of the path, so it is encoded first; a failure here is
    // returned before any request exists.
    auto segment = encode_path_segment(topic);
    if (!segment) co_return std::unexpected(segment.error());
    HttpRequest request{Method::get, context.settings.questions_url + "/generate/" + *segment + "/",
                        std::move(access_token), std::nullopt, BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error());
    auto pair = read_question_pair(outcome->body);
    // Reached with an answer in hand, so this failure concerns its content, such as an error body
    // that is not a question pair, and not the connection.
    if (!pair) co_return std::unexpected(ClientFailure::decode());
    co_return std::move(*pair);
}

}  // namespace brisvane
