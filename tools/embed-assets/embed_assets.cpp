// Build tool: compresses every file of the page's build output with Brotli and writes an assembly
// file that links the compressed bytes in, plus a C++ table that names them. Compressed files are
// cached by content hash, so a rebuild only recompresses what changed.
//
// usage: embed-assets <input dir> <cache dir> <output .S> <output .cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The directory walk in main() sets key and source; compress() fills the other fields on a worker
// thread. They may be read only after the threads are joined.
struct Asset {
    std::string key; // "/index.html", "/assets/…"
    fs::path source;
    fs::path compressed;
    std::size_t size = 0;
    std::size_t compressed_size = 0;
};

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each byte is mixed in by xor and then a multiplication that wraps at 64 bits. The loop variable
// is unsigned because a negative char would be sign-extended and change the upper bits too. A
// different constant would give the cache files new names.
std::uint64_t fnv1a(const std::string& data)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Called from several threads at once, each with its own asset. Returns false when encoding or
// writing fails, which makes main() stop before it generates output.
bool compress(Asset& asset, const fs::path& cache)
{
    std::string data = read_all(asset.source);
    asset.size = data.size();
    char name[64];
    // The name is the hash as 16 hex digits plus the uncompressed length, so a 5-byte file ends in
    // "-5.br". The encoder settings are not part of it: after changing them, the cache directory
    // has to be emptied.
    std::snprintf(name, sizeof name, "%016llx-%zu.br", static_cast<unsigned long long>(fnv1a(data)), data.size());
    asset.compressed = cache / name;
    std::error_code error;
    if (fs::exists(asset.compressed, error)) {
        asset.compressed_size = fs::file_size(asset.compressed);
        return true;
    }
    std::size_t capacity = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when it does not fit the size type. The encoder is told the real capacity, so
    // a buffer that is too small makes it fail, not write past the end.
    if (capacity == 0)
        capacity = data.size() + 1024;
    std::vector<std::uint8_t> out(capacity);
    // Holds the buffer's capacity going into the encoder and the compressed length coming out.
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &out_size, out.data())) {
        std::fprintf(stderr, "embed-assets: cannot compress %s\n", asset.source.c_str());
        return false;
    }
    // The data is written under another name and then renamed, so an interruption during the write
    // leaves no partial file under the name that the check above accepts as finished.
    fs::path temporary = asset.compressed;
    temporary += ".tmp";
    {
        // The enclosing block closes the stream, and so flushes it, before the rename.
        std::ofstream file(temporary, std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out_size));
        if (!file)
            return false;
    }
    fs::rename(temporary, asset.compressed);
    asset.compressed_size = out_size;
    return true;
}

// The comparison is case-sensitive and includes the dot; an extension that is not listed falls
// through to the generic binary type.
std::string mime_type(const fs::path& path)
{
    std::string extension = path.extension().string();
    if (extension == ".html")
        return "text/html";
    if (extension == ".js" || extension == ".mjs")
        return "text/javascript";
    if (extension == ".css")
        return "text/css";
    if (extension == ".json")
        return "application/json";
    if (extension == ".svg")
        return "image/svg+xml";
    if (extension == ".png")
        return "image/png";
    if (extension == ".ttf")
        return "font/ttf";
    if (extension == ".woff2")
        return "font/woff2";
    if (extension == ".woff")
        return "font/woff";
    if (extension == ".wasm")
        return "application/wasm";
    return "application/octet-stream";
}

// Escapes only quotes and backslashes. The result serves both the C++ literals of the table and
// the .incbin paths of the assembly.
std::string cpp_string(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: embed-assets <input dir> <cache dir> <output .S> <output .cpp>\n");
        return 2;
    }
    fs::path input = argv[1];
    fs::path cache = argv[2];
    fs::create_directories(cache);

    std::vector<Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
        if (!entry.is_regular_file())
            continue;
        Asset asset;
        asset.source = entry.path();
        // The key is relative to the input directory and uses forward slashes: with input dist,
        // dist/assets/a.js becomes "/assets/a.js".
        asset.key = "/" + fs::relative(entry.path(), input).generic_string();
        assets.push_back(std::move(asset));
    }
    // Directory iteration has no specified order. Sorting by key fixes the number each asset gets
    // in its symbol, so the same input yields the same generated text.
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

    // Largest first, so the long compressions start at once.
    std::vector<Asset*> order;
    // These pointers go into the assets vector, which therefore must not grow or be reordered from
    // here on.
    for (auto& asset : assets)
        order.push_back(&asset);
    std::sort(order.begin(), order.end(),
              [](const Asset* a, const Asset* b) { return fs::file_size(a->source) > fs::file_size(b->source); });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            // The atomic increment hands each index to one worker only; a worker that draws an
            // index past the end stops.
            for (std::size_t k; (k = next++) < order.size();)
                if (!compress(*order[k], cache))
                    failed = true;
        });
    for (auto& thread : threads)
        thread.join();
    if (failed)
        return 1;

    std::ostringstream assembly;
    assembly << "    .section .rodata\n";
    // The index in the label is what ties the bytes to the table below, so both loops must walk
    // assets in the same order. Paths are made absolute so that .incbin does not depend on the
    // assembler's working directory.
    for (std::size_t i = 0; i < assets.size(); ++i)
        assembly << "    .balign 16\n    .global korvo_asset_" << i << "\nkorvo_asset_" << i << ":\n    .incbin "
                 << cpp_string(fs::absolute(assets[i].compressed).string()) << "\n";
    // Tells the GNU linker that this object needs no executable stack; hand-written assembly
    // without the note can cause the program to get one.
    assembly << "    .section .note.GNU-stack,\"\",@progbits\n";

    std::ostringstream table;
    table << "// Generated by embed-assets.\n#include \"shell/assets.h\"\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        table << "extern \"C\" const unsigned char korvo_asset_" << i << "[];\n";
    table << "\nnamespace korvo_studio_shell {\n\nconst EmbeddedAsset embedded_assets[] = {\n";
    // The values are positional and must follow the field order of EmbeddedAsset: the compressed
    // size comes before the original size.
    for (std::size_t i = 0; i < assets.size(); ++i)
        table << "    {" << cpp_string(assets[i].key) << ", " << cpp_string(mime_type(assets[i].source))
              << ", korvo_asset_" << i << ", " << assets[i].compressed_size << ", " << assets[i].size << "},\n";
    table << "};\n\nconst std::size_t embedded_asset_count = " << assets.size() << ";\n\n}\n";

    // A file whose content is already right is not rewritten, so its timestamp stays and a
    // timestamp-based build has nothing to recompile.
    auto write_if_changed = [](const fs::path& path, const std::string& content) {
        std::error_code error;
        if (fs::exists(path, error) && read_all(path) == content)
            return;
        std::ofstream(path, std::ios::binary) << content;
    };
    write_if_changed(argv[3], assembly.str());
    write_if_changed(argv[4], table.str());
    std::size_t total = 0, compressed = 0;
    for (const auto& asset : assets) {
        total += asset.size;
        compressed += asset.compressed_size;
    }
    std::printf("embed-assets: %zu files, %zu bytes, %zu compressed\n", assets.size(), total, compressed);
    return 0;
}
