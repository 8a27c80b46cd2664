// The calls of the question-generation service; failures are the HTTP layer's own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "services/records.hpp"
#include "services/service_context.hpp"

namespace brisvane {

/// GET /modules with the bearer token: the topic names, in service order.
[[nodiscard]] Task<std::expected<std::vector<std::string>, ClientFailure>> fetch_topic_list(
    ServiceContext const& context, std::string access_token);

/// GET /generate/{topic}/ with the bearer token: one question and its expected answer.
[[nodiscard]] Task<std::expected<QuestionPair, ClientFailure>> fetch_question(ServiceContext const& context,
                                                                              std::string access_token,
                                                                              std::string topic);

}  // namespace brisvane
