#pragma once

// `korvo lsp --stdio NAME.kpj`: a Language Server Protocol server over Content-Length framed
// JSON-RPC on two file descriptors. Positions are UTF-16 based. It answers completion, hover,
// signature help and definition for .py files and publishes diagnostics for .py and .kpj files.

#include <filesystem>
#include <optional>
#include <string>

namespace korvo_standin {

struct LspOptions {
    std::filesystem::path root;                          // the project directory
    std::string kpj_name;                                // the project file's name in it
    std::optional<std::filesystem::path> stub_path = {}; // korvo.pyi, where korvo API names are defined
};

// Serves until the input ends or an exit notification arrives; 0 after shutdown and exit, 1
// for an exit without shutdown or an input that ends first.
int run_lsp(const LspOptions& options, int input, int output, int errors);

// Reads one Content-Length framed message from a descriptor, keeping what it read ahead.
class MessageReader {
  public:
    explicit MessageReader(int fd) : fd_(fd) {}
    // The next body; nothing at the end of the input or when the framing is broken.
    std::optional<std::string> next();

  private:
    int fd_;
    std::string buffer_;
    bool fill();
};

std::string frame_message(std::string_view body);

// file:///a%20b/c.py <-> /a b/c.py
std::string file_uri(const std::filesystem::path& path);
std::optional<std::filesystem::path> uri_path(std::string_view uri);

} // namespace korvo_standin
