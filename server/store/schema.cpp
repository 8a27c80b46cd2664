// What both stores say when the database is ahead of the binary.
#include "store/store.hpp"

namespace practice {

StoreError newer_schema_error(std::int64_t known, std::int64_t found)
{
    return {StoreErrorKind::newer_schema, "the database's schema is version " + std::to_string(found)
                                              + "; this brisvane-practice knows versions 1 to " + std::to_string(known)
                                              + ". Start a newer brisvane-practice on it (never an older one)."};
}

}  // namespace practice
