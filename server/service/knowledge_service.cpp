// Handlers of the knowledge-tracing service. Bodies are JSON objects with exactly the members each endpoint
// names; anything else is refused with 400 so a misspelt member is never silently ignored.
#include "service/knowledge_service.hpp"

#include "operations/metrics.hpp"
#include "security/crypto.hpp"
#include "security/passwords.hpp"
#include "service/bearer.hpp"
#include "service/json_body.hpp"
#include "transport/text.hpp"

#include <cstdio>
#include <optional>

namespace practice {

namespace {

constexpr std::size_t max_username_code_points = 64;
constexpr std::size_t min_password_code_points = 8;
constexpr std::size_t max_skill_code_points = 128;
constexpr std::int64_t refresh_token_seconds = 30 * 24 * 60 * 60;
constexpr std::size_t refresh_token_bytes = 32;
// Live refresh tokens one account keeps (its devices and command-line sessions); a sign-in beyond that
// retires the oldest.
constexpr std::size_t refresh_tokens_per_account = 10;

// Logged and counted, whatever the answer.
void note_store_error(StoreError const& error)
{
    std::fprintf(stderr, "storage error: %s\n", escape_for_log(error.message).c_str());
    metrics().store_error(error.kind == StoreErrorKind::unavailable ? "unavailable" : "failure");
}

// An unreachable database is a passing state (a restart, a failover): 503 asks the client to come back, and
// nothing of the request was stored. Anything else is our fault: 500.
Reply storage_failure(StoreError const& error)
{
    note_store_error(error);
    if (error.kind != StoreErrorKind::unavailable) return error_reply(500, "storage unavailable");
    Reply reply = error_reply(503, "storage unavailable; try again shortly");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

std::optional<Reply> check_username(std::string const& username)
{
    auto length = count_code_points(username);
    if (!length) return error_reply(400, "user name is not valid UTF-8");
    if (*length == 0) return error_reply(400, "user name is empty");
    if (*length > max_username_code_points) return error_reply(400, "user name is longer than 64 characters");
    if (has_control_character(username)) return error_reply(400, "user name contains control characters");
    return std::nullopt;
}

std::optional<Reply> check_password(std::string const& password)
{
    auto length = count_code_points(password);
    if (!length || *length < min_password_code_points) return error_reply(400, "password is shorter than 8 characters");
    return std::nullopt;
}

}  // namespace

KnowledgeService::KnowledgeService(Store& store, AccessTokenIssuer issuer, AccessTokenVerifier const& verifier,
                                   MasteryModel model, std::string dummy_hash, ThrottleRules throttle)
        : m_store(store), m_issuer(std::move(issuer)), m_verifier(verifier), m_model(model),
          m_dummy_hash(std::move(dummy_hash)), m_throttle(store, throttle)
{
}

std::vector<Route> KnowledgeService::routes()
{
    auto plain = [this](Reply (KnowledgeService::*handler)(Request const&)) -> RouteHandler {
        return [this, handler](const Request& request, const PathParams&) { return (this->*handler)(request); };
    };
    return {
        // The two that hash a password run on the transport's bounded hashing pool.
        {"POST", "/accounts/register", plain(&KnowledgeService::register_account), Lane::hashing},
        {"POST", "/accounts/login", plain(&KnowledgeService::login), Lane::hashing},
        {"POST", "/accounts/validate", plain(&KnowledgeService::validate)},
        {"GET", "/accounts/fetch", plain(&KnowledgeService::fetch_account)},
        {"GET", "/students/skills/", plain(&KnowledgeService::list_skills)},
        {"PATCH", "/students/skills/{}/performance",
         [this](Request const& request, PathParams const& params) { return report_outcome(request, params[0]); }},
    };
}

Reply KnowledgeService::register_account(Request const& request)
{
    auto body = exact_object(request.body, {"first_name", "last_name", "username", "password"});
    if (!body || !all_strings(*body))
        return error_reply(400, "expected an object of the strings first_name, last_name, username and password");
    NewAccount account{(*body)["first_name"], (*body)["last_name"], (*body)["username"], {}};
    if (auto refused = check_username(account.username)) return *refused;
    // Names are shown in the app; control characters (NUL among them) have no place there or in the database.
    if (!count_code_points(account.first_name) || !count_code_points(account.last_name)
        || has_control_character(account.first_name) || has_control_character(account.last_name))
        return error_reply(400, "names must be UTF-8 text without control characters");
    std::string password = (*body)["password"];
    if (auto refused = check_password(password)) return *refused;

    // Checked first only to spare the hashing work; the insert below is what decides.
    auto existing = m_store.find_credentials(account.username);
    if (!existing) return storage_failure(existing.error());
    if (*existing) return error_reply(409, "user name is taken");

    auto hash = hash_password(password);
    if (!hash) return storage_failure({StoreErrorKind::failure, hash.error()});
    account.password_hash = std::move(*hash);
    auto created = m_store.create_account(account);
    if (!created && created.error().kind == StoreErrorKind::conflict) return error_reply(409, "user name is taken");
    if (!created) return storage_failure(created.error());
    return empty_reply(201);
}

Reply KnowledgeService::login(Request const& request)
{
    auto body = exact_object(request.body, {"username", "password"});
    if (!body || !all_strings(*body))
        return error_reply(400, "expected an object of the strings username and password");
    std::string username = (*body)["username"];
    std::string password = (*body)["password"];
    std::int64_t now = unix_now();
    // What registration refuses no account can have: refused before the throttle counts it or a hash runs,
    // so made-up names cost neither work nor throttle memory.
    if (auto refused = check_username(username)) return *refused;
    if (auto refused = check_password(password)) return *refused;

    // Checked before the hash runs, so a throttled guess costs us nothing; with the throttle's store out of
    // reach, nothing is checked at all.
    auto admitted = m_throttle.begin_attempt(request.remote_address, username);
    if (!admitted) return storage_failure(admitted.error());
    metrics().throttle_decision(*admitted ? "admitted" : "refused");
    if (!*admitted) {
        Reply refusal = error_reply(429, "too many failed sign-ins; try again later");
        refusal.headers.emplace_back("Retry-After", std::to_string(admitted->error().count()));
        return refusal;
    }
    auto credentials = m_store.find_credentials(username);
    if (!credentials) return storage_failure(credentials.error());
    std::string const& hash = *credentials ? (*credentials)->password_hash : m_dummy_hash;
    bool matches = password_matches(hash, password);
    if (!matches || !*credentials) {
        // The attempt was counted when it began; this only moves the start of its wait to now. Should the
        // store fail here, the wait runs from the attempt's start, and the answer stays what the check found.
        if (auto failed = m_throttle.failed(request.remote_address, username); !failed)
            note_store_error(failed.error());
        return error_reply(401, "invalid credentials");
    }
    // A right password whose refund could not be kept is not a finished sign-in: the client comes back.
    if (auto succeeded = m_throttle.succeeded(request.remote_address, username); !succeeded)
        return storage_failure(succeeded.error());

    auto secret = random_bytes(refresh_token_bytes);
    if (!secret) return storage_failure({StoreErrorKind::failure, secret.error()});
    std::string token = base64url_encode(*secret);
    auto saved = m_store.save_refresh_token(sha256_hex(token), (*credentials)->id, now, now + refresh_token_seconds,
                                            refresh_tokens_per_account);
    if (!saved) return storage_failure(saved.error());
    return {200, token, "text/plain; charset=utf-8"};
}

Reply KnowledgeService::validate(Request const& request)
{
    auto body = exact_object(request.body, {"token"});
    if (!body || !all_strings(*body)) return error_reply(400, "expected an object with the string token");
    std::int64_t now = unix_now();
    auto owner = m_store.refresh_token_owner(sha256_hex((*body)["token"].get<std::string>()), now);
    if (!owner) return storage_failure(owner.error());
    if (!*owner) return error_reply(401, "invalid or expired refresh token");
    std::string user_id = std::to_string(**owner);
    auto jwt = m_issuer.issue(user_id, now);
    if (!jwt) return storage_failure({StoreErrorKind::failure, jwt.error()});
    return json_reply(200, nlohmann::ordered_json{{"jwt_token", *jwt}, {"user_id", user_id}, {"valid", true}});
}

std::expected<Account, Reply> KnowledgeService::authenticated_account(Request const& request)
{
    auto id = authenticate(request, m_verifier);
    if (!id) return std::unexpected(id.error());
    // A well-signed token can outlive its account (a database restored from an older copy, say).
    auto account = m_store.find_account(*id);
    if (!account) return std::unexpected(storage_failure(account.error()));
    if (!*account) return std::unexpected(error_reply(401, "unknown account"));
    return std::move(**account);
}

Reply KnowledgeService::fetch_account(Request const& request)
{
    auto account = authenticated_account(request);
    if (!account) return account.error();
    return json_reply(200, nlohmann::ordered_json{{"first_name", account->first_name},
                                                  {"last_name", account->last_name},
                                                  {"username", account->username}});
}

Reply KnowledgeService::list_skills(Request const& request)
{
    auto account = authenticated_account(request);
    if (!account) return account.error();
    auto skills = m_store.list_skills(account->id, m_model);
    if (!skills) return storage_failure(skills.error());
    auto list = nlohmann::ordered_json::array();
    for (auto const& skill : *skills)
        list.push_back({{"skill_name", skill.skill_name}, {"progression", skill.mastery}});
    return json_reply(200, list);
}

Reply KnowledgeService::report_outcome(Request const& request, std::string const& skill)
{
    auto account = authenticated_account(request);
    if (!account) return account.error();
    auto length = count_code_points(skill);
    if (!length) return error_reply(400, "skill name is not valid UTF-8");
    if (*length == 0 || *length > max_skill_code_points)
        return error_reply(400, "skill name must have 1 to 128 characters");
    if (has_control_character(skill)) return error_reply(400, "skill name contains control characters");
    auto body = exact_object(request.body, {"correct"});
    if (!body || !(*body)["correct"].is_boolean())
        return error_reply(400, "expected an object with the boolean correct");
    Outcome outcome = (*body)["correct"].get<bool>() ? Outcome::correct : Outcome::incorrect;
    auto mastery = m_store.record_outcome(account->id, skill, outcome, unix_now(), m_model);
    if (!mastery) return storage_failure(mastery.error());
    return json_reply(200, nlohmann::ordered_json{{"skill_name", skill}, {"progression", *mastery}});
}

}  // namespace practice
