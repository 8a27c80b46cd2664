// Parametric question generators, one per topic, each with exactly one canonical typed answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace practice {

struct QuestionPair {
    std::string question;
    std::string answer;
};

using QuestionRng = std::mt19937_64;

/// Thread-safe: one random stream, so a fixed seed gives the same questions in the same request order.
class QuestionBank {
public:
    explicit QuestionBank(std::uint64_t seed) : m_rng(seed) { }

    /// The topic names, in the order the service lists them.
    [[nodiscard]] static std::vector<std::string> const& topics();

    /// A fresh question for `topic`, or nullopt when no such topic exists.
    [[nodiscard]] std::optional<QuestionPair> generate(std::string_view topic);

private:
    std::mutex m_mutex;
    QuestionRng m_rng;
};

/// One question for `topic` from `rng`; nullopt for an unknown topic.
[[nodiscard]] std::optional<QuestionPair> generate_question(std::string_view topic, QuestionRng& rng);

}  // namespace practice
