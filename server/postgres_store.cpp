// PostgreSQL store (placeholder until the libpq implementation lands).
#include "store.hpp"

namespace practice {

StoreResult<std::unique_ptr<Store>> open_postgres_store(const std::string&) {
    return std::unexpected(StoreError{StoreErrorKind::failure, "PostgreSQL support is not built yet"});
}

}  // namespace practice
