#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo_studio_shell {

// One built page file, linked in as a Brotli stream.
struct EmbeddedAsset {
    const char* path;
    const char* mime_type;
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

extern const EmbeddedAsset embedded_assets[];
extern const std::size_t embedded_asset_count;

const EmbeddedAsset* find_asset(std::string_view path);
// The file's bytes; empty when the stream is damaged (a broken build).
std::string decompress(const EmbeddedAsset& asset);

} // namespace korvo_studio_shell
