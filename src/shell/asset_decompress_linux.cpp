// The embedded assets' contents on Linux: each one a Brotli stream (embed_assets.cpp).
#include <cstdint>

#include <brotli/decode.h>

#include "shell/asset_table.hpp"

namespace brisvane::shell {

std::expected<std::string, std::string> decompress(EmbeddedAsset const& asset)
{
    std::string out(asset.size, '\0');
    std::size_t written = out.size();
    auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
        return std::unexpected("the embedded asset " + std::string{asset.path} + " could not be decompressed");
    }
    return out;
}

}  // namespace brisvane::shell
