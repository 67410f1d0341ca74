// The Content-Length reader on arbitrary byte streams, cut into arbitrary pieces and with read
// errors at arbitrary points. The first bytes of the input choose the pieces; the rest is the
// stream.

#include "lsp/framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvo_studio_lib::lsp;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t pattern_size = size < 4 ? size : 4;
    std::vector<std::uint8_t> pattern(data, data + pattern_size);
    std::string stream(reinterpret_cast<const char*>(data + pattern_size), size - pattern_size);

    std::size_t at = 0;
    std::size_t call = 0;
    ReadBytes read = [&](char* buffer, std::size_t capacity) -> long {
        std::uint8_t choice = pattern.empty() ? 0x7F : pattern[call++ % pattern.size()];
        if (choice == 0xFF && at < stream.size())
            return -1; // a read error in the middle of the stream
        std::size_t piece = choice % 64 + 1;
        std::size_t count = std::min({piece, capacity, stream.size() - at});
        std::memcpy(buffer, stream.data() + at, count);
        at += count;
        return static_cast<long>(count);
    };

    MessageReader reader(read);
    while (true) {
        auto result = reader.next();
        if (result.status != MessageReader::Status::Message)
            break;
        check(is_valid_utf8(result.text));
        // What the bridge sends must read back as the same message.
        std::string frame = frame_message(result.text);
        std::size_t offset = 0;
        MessageReader echo([&](char* buffer, std::size_t capacity) -> long {
            std::size_t count = std::min(capacity, frame.size() - offset);
            std::memcpy(buffer, frame.data() + offset, count);
            offset += count;
            return static_cast<long>(count);
        });
        auto again = echo.next();
        check(again.status == MessageReader::Status::Message && again.text == result.text);
        check(echo.next().status == MessageReader::Status::End);
    }
    check(at <= stream.size());

    std::string text = to_utf8_lossy(stream);
    check(is_valid_utf8(text));
    // The stderr reader only keeps valid lines; its tail must stay valid however it is cut.
    std::string tail;
    append_to_tail(tail, text, 64);
    append_to_tail(tail, text, 64);
    check(tail.size() <= 64 && is_valid_utf8(tail));
    std::string_view trimmed = trim_white_space(text);
    check(is_valid_utf8(trimmed));
    return 0;
}
