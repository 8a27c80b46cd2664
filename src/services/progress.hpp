// The progress calls of the knowledge-tracing service; failures are the HTTP layer's own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "services/records.hpp"
#include "services/service_context.hpp"

namespace brisvane {

/// GET /students/skills/ with the bearer token: the student's progress per skill, in service order.
[[nodiscard]] Task<std::expected<std::vector<SkillProgression>, ClientFailure>> fetch_skill_progress(
    ServiceContext const& context, std::string access_token);

/// PATCH /students/skills/{skill}/performance with {"correct": …}; any answer at all is success.
[[nodiscard]] Task<std::expected<void, ClientFailure>> report_performance(ServiceContext const& context,
                                                                          std::string access_token, std::string skill,
                                                                          bool correct);

}  // namespace brisvane
