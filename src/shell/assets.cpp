/*
 * Looks up page files linked into the program by exact path and unpacks their Brotli data into
 * memory.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace korvo_studio_shell {

const EmbeddedAsset* find_asset(std::string_view path)
{
    for (std::size_t i = 0; i < embedded_asset_count; ++i)
        if (path == embedded_assets[i].path)
            return &embedded_assets[i];
    return nullptr;
}

std::string decompress(const EmbeddedAsset& asset)
{
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written; a stream that unpacks
    // short fails the check below.
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        return {};
    return out;
}

} // namespace korvo_studio_shell
