// The error value of the account-related service calls and the token stores.
#pragma once

#include <string>
#include <string_view>

namespace brisvane {

struct ServiceError {
    enum class Kind { post, parse, file };

    Kind kind;
    std::string message;  ///< the failing step's fixed prefix and the underlying description

    [[nodiscard]] static ServiceError post(std::string_view prefix, std::string_view description)
    {
        return {Kind::post, std::string(prefix).append(description)};
    }
    [[nodiscard]] static ServiceError parse(std::string_view prefix, std::string_view description)
    {
        return {Kind::parse, std::string(prefix).append(description)};
    }
    [[nodiscard]] static ServiceError file(std::string_view prefix, std::string_view description)
    {
        return {Kind::file, std::string(prefix).append(description)};
    }

    /// The only form in which a ServiceError leaves the core: the kind's prefix, then the message.
    [[nodiscard]] std::string display() const
    {
        switch (kind) {
        case Kind::post: return "Post error: " + message;
        case Kind::parse: return "Parse error: " + message;
        case Kind::file: return "File error: " + message;
        }
        return message;
    }
};

}  // namespace brisvane
