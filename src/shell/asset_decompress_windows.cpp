// The embedded assets' contents on Windows: stored as they are (cmake/embed-assets-stored.cmake),
// since the cross build has no Brotli.
#include "shell/asset_table.hpp"

namespace brisvane::shell {

std::expected<std::string, std::string> decompress(EmbeddedAsset const& asset)
{
    if (asset.compressed.size() != asset.size) {
        return std::unexpected("the embedded asset " + std::string{asset.path} + " could not be decompressed");
    }
    return std::string(reinterpret_cast<char const*>(asset.compressed.data()), asset.size);
}

}  // namespace brisvane::shell
