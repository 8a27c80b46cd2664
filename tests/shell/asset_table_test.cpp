// The embedded page: lookup with its fallback order, content types, decompression, script hashes
// and the checks made when the application context is built.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"

namespace brisvane::shell {
namespace {

// Lookup needs keys only; the contents stay empty.
constexpr EmbeddedAsset routing_assets[] = {
    {"/about.html", "text/html", {}, 0, ""},
    {"/assets/index-CDtlAQw_.css", "text/css", {}, 0, ""},
    {"/docs/index.html", "text/html", {}, 0, ""},
    {"/index.html", "text/html", {}, 0, ""},
};

// Each row pins one step of the fallback. "/docs/" loses its slash, matches neither "/docs" nor
// "/docs.html", and ends at "/docs/index.html". "/assets/" goes the same way but finds no such
// key, so it gets the host document, as does a missing script: an unknown path yields a page here,
// not a null result.
TEST(AssetTable, ResolvesInTheFixedFallbackOrder)
{
    AssetTable const table{routing_assets};
    struct Case {
        char const* request;
        char const* served;
    };
    for (auto [request, served] : std::vector<Case>{
             {"/", "/index.html"},
             {"", "/index.html"},
             {"/assets/index-CDtlAQw_.css", "/assets/index-CDtlAQw_.css"},
             {"/assets/index-CDtlAQw_.css/", "/assets/index-CDtlAQw_.css"},  // one "/" dropped
             {"/about", "/about.html"},  // key + ".html"
             {"/docs", "/docs/index.html"},  // key + "/index.html"
             {"/docs/", "/docs/index.html"},
             {"/learn", "/index.html"},  // a client-side route gets the host document
             {"/assets/", "/index.html"},
             {"/assets/missing.js", "/index.html"},
             {"/ABOUT", "/index.html"},  // keys are case-sensitive
             {"//", "/index.html"},
         }) {
        auto const* asset = table.resolve(request);
        ASSERT_NE(asset, nullptr) << request;
        EXPECT_EQ(asset->path, served) << request;
    }
}

// The lookup uses the last path segment and ignores letter case, so "/icon.PNG" is still a PNG
// image. A name without an extension gets the generic binary type.
TEST(AssetTable, ContentTypesFollowTheExtension)
{
    struct Case {
        char const* path;
        char const* type;
    };
    for (auto [path, type] : std::vector<Case>{
             {"/index.html", "text/html"},
             {"/assets/index-DXlM8mub.js", "text/javascript"},
             {"/assets/index-CDtlAQw_.css", "text/css"},
             {"/brisvane.svg", "image/svg+xml"},
             {"/icon.PNG", "image/png"},
             {"/assets/font.woff2", "font/woff2"},
             {"/LICENSE", "application/octet-stream"},
             {"/dir.js/file", "application/octet-stream"},  // a dot in a folder name is no extension
         }) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

// The stand-in page, embedded at build time by the same tool as the app's page.
std::string fixture_file(char const* relative)
{
    // Binary mode keeps the bytes unchanged for the comparison with decompressed content. The path
    // is joined by plain concatenation, and a file that cannot be opened gives an empty string,
    // not an error.
    std::ifstream in(std::string{BRISVANE_FIXTURE_DIST} + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, HoldEveryFileOfThePageCompressedAndTyped)
{
    AssetTable const table{embedded_assets()};
    for (char const* path : {"/index.html", "/assets/index-fixture.js", "/assets/index-fixture.css", "/brisvane.svg"}) {
        auto const* asset = table.find_exact(path);
        ASSERT_NE(asset, nullptr) << path;
        auto content = decompress(*asset);
        ASSERT_TRUE(content) << content.error();
        EXPECT_EQ(*content, fixture_file(path)) << path;
        // The 16 spare bytes allow for small files that grow a little when compressed: a 100-byte
        // file may take up to 115 bytes.
        EXPECT_LT(asset->compressed.size(), asset->size + 16) << path;
    }
    // Dereferencing without a null check is fine here, since the loop above has already ended the
    // test if either key was absent.
    EXPECT_EQ(table.find_exact("/assets/index-fixture.js")->content_type, "text/javascript");
    EXPECT_EQ(table.find_exact("/brisvane.svg")->content_type, "image/svg+xml");
}

TEST(EmbeddedAssets, ScriptsCarryTheirSha256HashSource)
{
    AssetTable const table{embedded_assets()};
    // From `openssl dgst -sha256 -binary assets/index-fixture.js | base64` on the fixture.
    EXPECT_EQ(table.find_exact("/assets/index-fixture.js")->script_hash,
              "'sha256-so1MrRGYNWiwZyIp1CdkU4NasmtX8Jq9nkpyCqvlbLM='");
    // Only the script is expected to have a hash source; a stylesheet keeps an empty one. The
    // expected script hash is a literal, so any edit to that fixture means computing it again.
    EXPECT_EQ(table.find_exact("/assets/index-fixture.css")->script_hash, "");
}

TEST(EmbeddedAssets, ACorruptStreamIsAnErrorNotGarbage)
{
    auto copy = *AssetTable{embedded_assets()}.find_exact("/index.html");
    std::vector<std::uint8_t> damaged(copy.compressed.begin(), copy.compressed.end());
    // Keeps the first half of the stream intact and cuts the rest, while the size field in the
    // copy still states the full length. The decompressor therefore has to notice that the data
    // ends early.
    damaged.resize(damaged.size() / 2);
    copy.compressed = damaged;
    EXPECT_FALSE(decompress(copy));
}

TEST(AppContext, IsRefusedWithoutHostDocumentOrWithAMalformedIcon)
{
    std::vector<std::uint8_t> const icon(window_icon_bytes, 0xff);
    EXPECT_TRUE(build_app_context(routing_assets, icon));
    // An empty icon is accepted, so having no icon differs from having one of the wrong length.
    EXPECT_TRUE(build_app_context(routing_assets, {}));

    // The first three rows leave out "/index.html", which sorts last. The icon is valid, so the
    // missing host document is the only cause for refusal, and the error must name it.
    auto no_host = build_app_context(std::span(routing_assets, 3), icon);
    ASSERT_FALSE(no_host);
    EXPECT_NE(no_host.error().find("/index.html"), std::string::npos);

    std::vector<std::uint8_t> const short_icon(window_icon_bytes - 4, 0xff);
    EXPECT_FALSE(build_app_context(routing_assets, short_icon));

    // Puts "/index.html" before "/about.html". The host document is present and an empty icon is
    // allowed, so only the order of the keys can cause the refusal.
    EmbeddedAsset const unsorted[] = {routing_assets[3], routing_assets[0]};
    EXPECT_FALSE(build_app_context(unsorted, {}));
}

}  // namespace
}  // namespace brisvane::shell
