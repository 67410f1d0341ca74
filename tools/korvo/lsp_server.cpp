/*
 * Serves the Language Server Protocol over file descriptors: MessageReader cuts the byte stream
 * into message bodies, and Server parses them and handles them one at a time. The texts of open
 * documents are the state shared between messages. Each analysis of a Python file builds a fresh
 * Program that prefers those texts to the files on disk, so no analysis result is carried over.
 * Opening, changing or saving a document publishes diagnostics again, while requests about a
 * cursor go through with_position, which turns the client's position into a Place. A client has to
 * send initialize before other requests, and shutdown before exit if the process is to end with 0.
 */
#include "lsp_server.h"

#include "analyzer.h"
#include "catalog.h"
#include "project_check.h"

#include "platform/files.h"
#include "platform/io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <unistd.h>

namespace korvo_standin {

namespace fs = std::filesystem;
namespace platform = korvo_studio_lib::platform;
using Json = nlohmann::ordered_json;

namespace {

// These values are fixed by JSON-RPC and the Language Server Protocol; clients act on the number,
// not on the text sent with it.
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int invalid_request = -32600;
constexpr int server_not_initialized = -32002;

constexpr const char* completion_keywords[] = {
    "and", "break",  "continue", "def",  "elif", "else", "False", "for",    "from", "global",
    "if",  "import", "in",       "None", "not",  "or",   "pass",  "return", "True", "while"};

// A failed write to the stand-in's own output has nowhere to be reported.
void write_all(int fd, std::string_view text) { (void)platform::write_all(fd, text); }

Json position(int line, int column) {
    return {{"line", std::max(0, line - 1)}, {"character", std::max(0, column)}};
}
Json range(const Span& span) {
    return {{"start", position(span.line, span.column)}, {"end", position(span.end_line, span.end_column)}};
}

std::string markdown_block(const std::string& signature, const std::string& doc) {
    std::string text = "```python\n" + signature + "\n```";
    if (!doc.empty())
        text += "\n\n" + doc;
    return text;
}

// The numbers are the protocol's CompletionItemKind values, which clients turn into icons. The
// switch has no default, so that a compiler can warn about a new kind; 1, plain text, is the
// fallback after it.
int completion_kind(VisibleName::Kind kind) {
    switch (kind) {
    case VisibleName::Kind::Function:
        return 3;
    case VisibleName::Kind::Method:
        return 2;
    case VisibleName::Kind::Module:
        return 9;
    case VisibleName::Kind::Class:
        return 7;
    case VisibleName::Kind::Constant:
        return 21;
    case VisibleName::Kind::Variable:
    case VisibleName::Kind::Parameter:
        return 6;
    }
    return 1;
}

// Whether the text before the cursor ends inside a comment or a string on its line.
bool in_comment_or_string(std::string_view prefix) {
    // Only the quote character that opened a string closes it, and a # counts only outside quotes.
    // After x = "it's #1" the result is therefore false, while after x = "it's it is true.
    char quote = 0;
    for (char c : prefix) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return true;
        }
    }
    return quote != 0;
}

// Holds one client session: the project root, the handshake flags and the open documents. The
// options are kept by reference, so they have to outlive the server.
class Server {
  public:
    Server(const LspOptions& options, int output, int errors)
        : options_(options), root_(options.root), output_(output), errors_(errors) {}

    // Runs until an exit notification yields a code. When the reader has no further message,
    // because the input ended or a header was unusable, the session ended without exit and the
    // result is 1.
    int serve(MessageReader& reader) {
        log("korvo " + std::string(version) + " language server (development stand-in) for " +
            options_.kpj_name + " in " + root_.string());
        while (auto body = reader.next()) {
            // With exceptions turned off, text that is not JSON comes back as a discarded value.
            // Such a message has no usable id, so it is logged and not answered.
            Json message = Json::parse(*body, nullptr, false);
            if (message.is_discarded() || !message.is_object()) {
                log("ignored a message that is not a JSON object");
                continue;
            }
            // A member of the wrong type makes the JSON library throw; that message is refused,
            // the server goes on.
            try {
                if (auto exit = handle(message))
                    return *exit;
            } catch (const Json::exception& error) {
                log(std::string("ignored a malformed message: ") + error.what());
                // Only a request may be answered with an error: a notification has no id, and a
                // response has no method.
                if (message.contains("id") && message.contains("method"))
                    reply_error(message["id"], invalid_params, error.what());
            }
        }
        return 1;
    }

  private:
    struct Document {
        std::string text;
        // Sent back with the diagnostics, so that the client can tell which state of the text they
        // belong to.
        std::int64_t version = 0;
    };

    const LspOptions& options_;
    fs::path root_;
    int output_;
    int errors_;
    bool initialized_ = false;
    bool shut_down_ = false;
    int next_id_ = 1;
    // The key is the URI just as the client spelled it; open_document is the way to look one up by
    // path.
    std::map<std::string, Document> documents_;

    void send(const Json& message) { write_all(output_, frame_message(message.dump())); }
    void log(const std::string& line) { write_all(errors_, line + "\n"); }
    void reply(const Json& id, Json result) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    }
    void reply_error(const Json& id, int code, const std::string& text) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", text}}}});
    }
    void notify(const std::string& method, Json params) {
        send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }

    // An exit code when the server should end.
    std::optional<int> handle(const Json& message) {
        const auto method_member = message.find("method");
        if (method_member == message.end() || !method_member->is_string()) {
            // A response to one of our requests; only the configuration request is sent.
            if (message.contains("result"))
                log("configuration: " + message["result"].dump());
            return std::nullopt;
        }
        const std::string method = *method_member;
        Json params = message.value("params", Json::object());
        // Parameters given as an array or null are replaced by an empty object, so that the
        // handlers can ask for members without testing the type again.
        if (!params.is_object())
            params = Json::object();
        // A message without an id is a notification and gets no answer, even if it is unknown. The
        // exit notification works before initialization too, and gives 0 only if shutdown came
        // first. Other notifications are dropped until the server is initialized, apart from
        // "initialized" itself.
        if (!message.contains("id")) {
            if (method == "exit")
                return shut_down_ ? 0 : 1;
            if (initialized_ || method == "initialized")
                notification(method, params);
            return std::nullopt;
        }
        const Json id = message["id"];
        // This has to be tested before the initialized_ check below, since initialize is what sets
        // that flag.
        if (method == "initialize") {
            initialize(id, params);
            return std::nullopt;
        }
        if (!initialized_) {
            reply_error(id, server_not_initialized, "the server is not initialized");
            return std::nullopt;
        }
        if (shut_down_) {
            reply_error(id, invalid_request, "the server is shutting down");
            return std::nullopt;
        }
        if (method == "shutdown") {
            shut_down_ = true;
            reply(id, nullptr);
        } else if (method == "textDocument/completion") {
            with_position(id, params, &Server::completion);
        } else if (method == "textDocument/hover") {
            with_position(id, params, &Server::hover);
        } else if (method == "textDocument/signatureHelp") {
            with_position(id, params, &Server::signature_help);
        } else if (method == "textDocument/definition") {
            with_position(id, params, &Server::definition);
        } else {
            reply_error(id, method_not_found, "korvo does not handle " + method);
        }
        return std::nullopt;
    }

    void initialize(const Json& id, const Json& params) {
        // A missing rootUri, or one that is not a file URI, leaves the root from the options in
        // place. The trailing slash is removed only if something follows the file system root, so
        // "/" stays as it is.
        if (params.contains("rootUri") && params["rootUri"].is_string())
            if (auto path = uri_path(params["rootUri"].get<std::string>()))
                root_ = path->lexically_normal();
        // "/project/" and "/project" are the same folder.
        if (root_.has_relative_path() && root_.filename().empty())
            root_ = root_.parent_path();
        initialized_ = true;
        // These capabilities are promises the other methods rely on. The value 1 for "change" asks
        // for the whole text with each change, which didChange expects, and utf-16 is the unit in
        // which columns are counted here. A feature has to be listed here as well as in handle
        // before clients will ask for it.
        reply(
            id,
            {{"capabilities",
              {{"positionEncoding", "utf-16"},
               {"textDocumentSync", {{"openClose", true}, {"change", 1}, {"save", {{"includeText", false}}}}},
               {"completionProvider", {{"triggerCharacters", {"."}}, {"resolveProvider", false}}},
               {"hoverProvider", true},
               {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}},
               {"definitionProvider", true}}},
             {"serverInfo", {{"name", "korvo"}, {"version", version}}}});
    }

    void notification(const std::string& method, const Json& params) {
        if (method == "initialized") {
            notify("window/logMessage",
                   {{"type", 3},
                    {"message", "korvo " + std::string(version) + " (development stand-in) serves " +
                                    options_.kpj_name}});
            // This is a request from the server to the client, with ids "korvo-1", "korvo-2" and
            // so on. Its answer comes back without a method, so handle's first branch logs it.
            send({{"jsonrpc", "2.0"},
                  {"id", "korvo-" + std::to_string(next_id_++)},
                  {"method", "workspace/configuration"},
                  {"params", {{"items", Json::array({{{"section", "korvo"}}})}}}});
            return;
        }
        const Json document = params.value("textDocument", Json::object());
        const std::string uri = document.value("uri", "");
        // Every notification handled from here on concerns one document, so without a URI there is
        // nothing to do.
        if (uri.empty())
            return;
        if (method == "textDocument/didOpen") {
            documents_[uri] = {document.value("text", ""), document.value("version", std::int64_t{0})};
        } else if (method == "textDocument/didChange") {
            auto found = documents_.find(uri);
            const Json changes = params.value("contentChanges", Json::array());
            // A change to a document that is not open is dropped rather than creating an entry.
            if (found == documents_.end() || !changes.is_array() || changes.empty())
                return;
            // Full synchronisation: the last change holds the whole text.
            found->second.text = changes.back().value("text", found->second.text);
            found->second.version = document.value("version", found->second.version);
        } else if (method == "textDocument/didClose") {
            documents_.erase(uri);
            // publish_all visits only open documents, so the closed one's markers would stay in
            // the client unless an empty list replaced them.
            notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", Json::array()}});
            return;
        } else if (method != "textDocument/didSave") {
            return;
        }
        // Open, change and save end up here. All open documents are checked again, not just the
        // one named, because an edit to one module can change what is wrong in another that
        // imports it.
        publish_all();
    }

    // --- files ---------------------------------------------------------------------------------

    // The checker's name for a file: project-relative inside the project, absolute outside it.
    std::string key_of(const fs::path& path) const {
        // The comparison is made on the path text alone, without asking the file system. With the
        // root /project, /project/lib/util.py becomes lib/util.py, whereas /other/a.py would
        // become ../other/a.py, and its leading ".." selects the absolute form.
        const fs::path relative = path.lexically_normal().lexically_relative(root_.lexically_normal());
        if (!relative.empty() && *relative.begin() != "..")
            return relative.generic_string();
        return path.lexically_normal().string();
    }
    // Undoes key_of: an absolute key is used as it stands and a relative one is joined to the
    // root.
    fs::path path_of(const std::string& key) const {
        const fs::path path(key);
        return path.is_absolute() ? path : root_ / path;
    }

    // Editors spell URIs in more than one way (escapes, letter case of hex digits), so open
    // documents are matched by the path they name.
    const Document* open_document(const fs::path& path) const {
        const fs::path wanted = path.lexically_normal();
        for (const auto& [uri, document] : documents_)
            if (auto named = uri_path(uri); named && named->lexically_normal() == wanted)
                return &document;
        return nullptr;
    }

    // Gives the checker a reader that looks at open documents first and at the disk second, so
    // unsaved edits in one file already count for the files that import it. An empty result tells
    // the checker that the file could not be read. The reader holds this server's address, so a
    // Program must not outlive the server; the callers keep it as a local variable.
    Program program() {
        return Program([this](const std::string& key) -> std::optional<std::string> {
            if (const Document* open = open_document(path_of(key)))
                return open->text;
            auto text = platform::read_text_file(path_of(key));
            if (!text)
                return std::nullopt;
            return *text;
        });
    }

    static Json diagnostics_json(const Diagnostics& diagnostics) {
        Json list = Json::array();
        for (const Diagnostic& diagnostic : diagnostics)
            list.push_back({{"range", range(diagnostic.span)},
                            {"severity", diagnostic.severity == Severity::Error ? 1 : 2},
                            {"source", "korvo"},
                            {"message", diagnostic.message}});
        return list;
    }

    // Checks each open document according to its extension: Python files through the checker,
    // project files through check_project, and others not at all. The result is sent even when the
    // list is empty, because that is how the client learns that earlier problems are gone.
    void publish_all() {
        for (const auto& [uri, document] : documents_) {
            const auto path = uri_path(uri);
            if (!path)
                continue;
            Diagnostics diagnostics;
            if (path->extension() == ".py") {
                Program checker = program();
                const std::string key = key_of(*path);
                // load_closure runs before analyze here, as it does before the other questions put
                // to a Program in this class.
                checker.load_closure(key);
                diagnostics = checker.analyze(key).diagnostics;
            } else if (path->extension() == ".kpj") {
                // The open text is checked, not the saved one, and against the folder the project
                // file lies in rather than root_.
                diagnostics = check_project(document.text, path->parent_path()).diagnostics;
            } else {
                continue;
            }
            notify("textDocument/publishDiagnostics", {{"uri", uri},
                                                       {"version", document.version},
                                                       {"diagnostics", diagnostics_json(diagnostics)}});
        }
    }

    // --- features ------------------------------------------------------------------------------

    struct Place {
        std::string uri;
        fs::path path;
        std::string key;
        const Document* document = nullptr;
        int line = 1;   // 1-based
        int column = 0; // UTF-16
        std::string_view line_text;
        std::size_t offset = 0; // byte offset of the cursor in the whole text
    };

    // The common front of the four cursor requests: it checks the parameters, fills a Place and
    // sends whatever the feature returns, so a feature must not reply by itself. An unknown
    // document or a missing line number is an error. A file that is not Python, or a line outside
    // the text, is a valid question without an answer and gets null.
    void with_position(const Json& id, const Json& params, Json (Server::*feature)(const Place&)) {
        const Json document = params.value("textDocument", Json::object());
        const Json where = params.value("position", Json::object());
        Place place;
        place.uri = document.value("uri", "");
        const auto path = uri_path(place.uri);
        auto open = documents_.find(place.uri);
        if (!path || open == documents_.end() || !where.contains("line") ||
            !where["line"].is_number_integer()) {
            reply_error(id, invalid_params, "no open document at that position");
            return;
        }
        if (path->extension() != ".py") {
            reply(id, nullptr);
            return;
        }
        place.path = *path;
        place.key = key_of(*path);
        place.document = &open->second;
        place.line = where["line"].get<int>() + 1;
        place.column = where.value("character", 0);
        const std::vector<std::string_view> lines = split_lines(open->second.text);
        if (place.line < 1 || place.line > static_cast<int>(lines.size())) {
            reply(id, nullptr);
            return;
        }
        place.line_text = lines[static_cast<std::size_t>(place.line - 1)];
        place.offset = static_cast<std::size_t>(place.line_text.data() - open->second.text.data()) +
                       byte_offset_of_column(place.line_text, place.column);
        reply(id, (this->*feature)(place));
    }

    Json completion(const Place& place) {
        // The choice of names depends on the text left of the cursor. The cases are tried from
        // narrow to wide: a module after "from", a name after "import", a member after a dot, and
        // finally keywords and visible names. The order matters, because "from lib.u" would also
        // match the member pattern.
        const std::string prefix(
            place.line_text.substr(0, byte_offset_of_column(place.line_text, place.column)));
        Json items = Json::array();
        if (in_comment_or_string(prefix))
            return {{"isIncomplete", false}, {"items", items}};
        Program checker = program();
        checker.load_closure(place.key);
        // Group 1 is the dotted chain before the last dot: in "x = led.pin.to" it is "led.pin",
        // and the unfinished "to" is not captured. The patterns are static, so each is compiled
        // only once.
        static const std::regex member(
            R"(([A-Za-z_][A-Za-z0-9_]*(?:\s*\.\s*[A-Za-z_][A-Za-z0-9_]*)*)\s*\.\s*[A-Za-z0-9_]*$)");
        std::smatch match;
        auto add = [&](const VisibleName& name) {
            Json item = {{"label", name.name}, {"kind", completion_kind(name.kind)}, {"detail", name.detail}};
            if (!name.doc.empty())
                item["documentation"] = {{"kind", "markdown"}, {"value", name.doc}};
            items.push_back(std::move(item));
        };
        // Matches only while the module name is still being typed; a blank after the name ends the
        // match.
        static const std::regex from_module(R"(^\s*from\s+[A-Za-z0-9_.]*$)");
        // Group 1 is the module, and any names already listed are skipped: "from lib.util import
        // (a, b" gives "lib.util". Only the cursor's own line is seen.
        static const std::regex import_name(
            R"(^\s*from\s+([A-Za-z_][A-Za-z0-9_.]*)\s+import\s+\(?(?:[A-Za-z0-9_\s]*,)*\s*[A-Za-z0-9_]*$)");
        if (std::regex_match(prefix, from_module)) {
            // The built-in module is added by hand, because project_modules lists only files found
            // under the root.
            items.push_back({{"label", "korvo"}, {"kind", 9}, {"detail", "module korvo"}});
            for (const std::string& module : project_modules(place.key))
                items.push_back({{"label", module}, {"kind", 9}, {"detail", "module " + module}});
            return {{"isIncomplete", false}, {"items", items}};
        }
        if (std::regex_match(prefix, match, import_name)) {
            const std::string module = match[1].str();
            if (module == "korvo") {
                // The built-in module's names come from the API table. Methods are left out, since
                // they are reached through their class and cannot be imported by themselves.
                for (const ApiEntry& entry : korvo_api())
                    if (entry.kind != ApiKind::Method)
                        add({std::string(entry.name),
                             entry.kind == ApiKind::Class      ? VisibleName::Kind::Class
                             : entry.kind == ApiKind::Constant ? VisibleName::Kind::Constant
                                                               : VisibleName::Kind::Function,
                             entry.signature(), std::string(entry.doc)});
            } else if (const ParsedFile* file = checker.load(module_path(module))) {
                // Only names the module defines itself are offered, not those it imported. The
                // Target is put together by hand so that signature and documentation come from the
                // same helpers that hover uses.
                for (const auto& [name, entry] : file->names) {
                    if (entry.kind == TopLevelName::Kind::Imported)
                        continue;
                    const bool function = entry.kind == TopLevelName::Kind::Function;
                    Target target{function ? TargetKind::Function : TargetKind::Variable, name, file->path,
                                  entry.span, function ? entry.statement : nullptr};
                    target.type = entry.type;
                    add({name, function ? VisibleName::Kind::Function : VisibleName::Kind::Variable,
                         target_signature(target), target_doc(target)});
                }
            }
            return {{"isIncomplete", false}, {"items", items}};
        }
        if (std::regex_search(prefix, match, member)) {
            std::vector<std::string> parts;
            std::string part;
            // The pattern allows blanks around the dots, so they are dropped here: "led . pin"
            // gives the parts "led" and "pin".
            for (char c : match[1].str()) {
                if (c == '.') {
                    parts.push_back(part);
                    part.clear();
                } else if (c != ' ' && c != '\t') {
                    part += c;
                }
            }
            parts.push_back(part);
            for (const VisibleName& name : checker.members(place.key, place.line, parts))
                add(name);
            return {{"isIncomplete", false}, {"items", items}};
        }
        // Kind 14 is the protocol's keyword. Names are not filtered by the letters already typed;
        // with isIncomplete false, the client narrows the list itself as typing goes on.
        for (const char* keyword : completion_keywords)
            items.push_back({{"label", keyword}, {"kind", 14}});
        for (const VisibleName& name : checker.visible_names(place.key, place.line))
            add(name);
        return {{"isIncomplete", false}, {"items", items}};
    }

    // The project's Python modules as import names ("blinker", "lib.util"), the file itself left
    // out; build and hidden folders are not looked into.
    std::vector<std::string> project_modules(const std::string& self) const {
        std::vector<std::string> modules;
        std::error_code error;
        auto it =
            fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, error);
        // At most 2000 entries, folders included, are looked at, so that a huge tree cannot hold
        // up a completion. If stepping to the next entry fails, the walk ends with the modules
        // found so far.
        for (std::size_t seen = 0; !error && it != fs::recursive_directory_iterator() && seen < 2000;
             it.increment(error), ++seen) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            if (it->is_directory(error)) {
                // Without this call, the next step of the iterator would go down into the folder.
                if (name.starts_with(".") || name == "build" || name == "__pycache__")
                    it.disable_recursion_pending();
                continue;
            }
            if (path.extension() != ".py")
                continue;
            std::string key = key_of(path);
            if (key == self || key.starts_with("/"))
                continue;
            // Cuts off ".py" and turns slashes into dots: "lib/util.py" becomes "lib.util".
            key.resize(key.size() - 3);
            std::replace(key.begin(), key.end(), '/', '.');
            modules.push_back(key);
        }
        // Directory iteration has no defined order; sorting gives the same list each time.
        std::sort(modules.begin(), modules.end());
        return modules;
    }

    // Finds the narrowest reference on the line that holds the cursor. Both ends of a span count,
    // so a cursor right behind a name still finds it. With spans 4 to 11 and 8 to 11 and the
    // cursor at 9, the second wins with a width of 3 against 7; of equal widths the first stays.
    std::optional<Reference> reference_at(const Place& place, Program& checker) {
        checker.load_closure(place.key);
        const FileAnalysis analysis = checker.analyze(place.key);
        std::optional<Reference> best;
        for (const Reference& reference : analysis.references) {
            const Span& span = reference.span;
            if (span.line != place.line || place.column < span.column || place.column > span.end_column)
                continue;
            if (!best || span.end_column - span.column < best->span.end_column - best->span.column)
                best = reference;
        }
        // A reference that is present but names nothing ends the search. The fallback by text is
        // only for places where the analysis recorded no reference at all.
        if (best && best->target.kind == TargetKind::None)
            return std::nullopt;
        if (best)
            return best;
        return dotted_name_at(place, checker);
    }

    // For a statement the parser gave up on (the user is still typing it): the dotted name under
    // the cursor, resolved in the scope of its line.
    std::optional<Reference> dotted_name_at(const Place& place, const Program& checker) {
        const std::string_view line = place.line_text;
        // Bytes from 0x80 up count as part of a word, so that a letter of several UTF-8 bytes is
        // not cut apart.
        const auto word = [&](std::size_t index) {
            const unsigned char c = static_cast<unsigned char>(line[index]);
            return std::isalnum(c) || c == '_' || c >= 0x80;
        };
        const std::size_t cursor = byte_offset_of_column(line, place.column);
        std::size_t start = cursor;
        std::size_t end = cursor;
        while (start > 0 && word(start - 1))
            --start;
        while (end < line.size() && word(end))
            ++end;
        // Either no word touches the cursor, or it starts with a digit and is a number rather than
        // a name.
        if (start == end || std::isdigit(static_cast<unsigned char>(line[start])))
            return std::nullopt;
        std::vector<std::string> parts = {std::string(line.substr(start, end - start))};
        std::size_t chain = start;
        // Collects the parts in front of the word but none behind it: in "led.pin.on" with the
        // cursor in "pin", the parts are "led" and "pin". The test chain > 1 keeps chain - 2 from
        // wrapping below zero.
        while (chain > 1 && line[chain - 1] == '.' && word(chain - 2)) {
            std::size_t part_start = chain - 1;
            while (part_start > 0 && word(part_start - 1))
                --part_start;
            parts.insert(parts.begin(), std::string(line.substr(part_start, chain - 1 - part_start)));
            chain = part_start;
        }
        const Target target = checker.resolve(place.key, place.line, parts);
        if (target.kind == TargetKind::None)
            return std::nullopt;
        // Columns in a Span are UTF-16 units, not bytes, so both the text before the word and the
        // word itself are measured that way. The span covers only the word under the cursor, not
        // the whole chain.
        const int first = utf16_length(line.substr(0, start));
        return Reference{
            {place.line, first, place.line, first + utf16_length(line.substr(start, end - start))}, target};
    }

    Json hover(const Place& place) {
        Program checker = program();
        const auto reference = reference_at(place, checker);
        if (!reference)
            return nullptr;
        return {
            {"contents",
             {{"kind", "markdown"},
              {"value", markdown_block(target_signature(reference->target), target_doc(reference->target))}}},
            {"range", range(reference->span)}};
    }

    Json signature_help(const Place& place) {
        const std::string& text = place.document->text;
        // Back from the cursor to the "(" of the call it stands in, counting the commas on the way.
        int depth = 0;
        int commas = 0;
        std::size_t open = std::string::npos;
        // At most 4000 bytes are searched backwards, which bounds the work in a long file. A call
        // opened further back gets no help.
        const std::size_t limit = place.offset > 4000 ? place.offset - 4000 : 0;
        // In "f(a, g(1, 2), " with the cursor at the end, the last comma counts, ")" raises the
        // depth to 1, the comma inside g is passed over, "(" lowers the depth again and the comma
        // after a counts. The next "(" is met at depth 0 with two commas, so the third parameter
        // is active.
        for (std::size_t index = place.offset; index-- > limit;) {
            const char c = text[index];
            if (c == '"' || c == '\'') {
                // Goes back to the opening quote, or to the start of the line, so that commas and
                // brackets inside a string do not count. The extra step after the loop lands on
                // that quote, which the outer loop then passes.
                while (index > limit && text[index - 1] != c && text[index - 1] != '\n')
                    --index;
                if (index > limit)
                    --index;
            } else if (c == ')' || c == ']') {
                ++depth;
            } else if (c == '(' || c == '[') {
                if (depth == 0) {
                    // An open "[" at depth 0 means that the cursor stands in a list or an index,
                    // not directly in a call. open stays unset then, and the answer is null.
                    if (c == '(')
                        open = index;
                    break;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                ++commas;
            }
        }
        if (open == std::string::npos)
            return nullptr;
        std::size_t start = open;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                             text[start - 1] == '_' || text[start - 1] == '.'))
            --start;
        const std::string callee = text.substr(start, open - start);
        // Parentheses that only group have no name in front. A leading dot, as in "f().on(", means
        // the call hangs on a value that no dotted name describes.
        if (callee.empty() || callee.front() == '.')
            return nullptr;
        std::vector<std::string> parts;
        std::string part;
        for (char c : callee) {
            if (c == '.') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        // The name is resolved at the line of the parenthesis, not at the cursor's, because the
        // arguments may run over several lines.
        const int call_line = 1 + static_cast<int>(std::count(
                                      text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open), '\n'));
        Program checker = program();
        checker.load_closure(place.key);
        const Target target = checker.resolve(place.key, call_line, parts);
        if (!target_callable(target))
            return nullptr;
        const std::vector<std::string> parameters = target_parameters(target);
        std::string label = parts.back() + "(";
        Json parameter_list = Json::array();
        for (std::size_t index = 0; index < parameters.size(); ++index) {
            if (index)
                label += ", ";
            label += parameters[index];
            parameter_list.push_back({{"label", parameters[index]}});
        }
        label += ")";
        // A project function shows its return annotation if it has one, and an API entry shows its
        // return text. Calling an API class shows no arrow.
        if (target.kind == TargetKind::Function && target.function && target.function->returns)
            label += " -> " + target.function->returns->name;
        else if (target.api && target.api->kind != ApiKind::Class)
            label += " -> " + std::string(target.api->returns);
        // A last parameter starting with "*" takes all further arguments, so the index stops
        // there: with two parameters and four commas it is 1, not 4. The index is sent both in the
        // signature and beside it, since the protocol has a place for each.
        int active = commas;
        if (!parameters.empty() && parameters.back().starts_with("*"))
            active = std::min<int>(active, static_cast<int>(parameters.size()) - 1);
        Json signature = {{"label", label}, {"parameters", parameter_list}, {"activeParameter", active}};
        if (const std::string doc = target_doc(target); !doc.empty())
            signature["documentation"] = {{"kind", "markdown"}, {"value", doc}};
        return {
            {"signatures", Json::array({signature})}, {"activeSignature", 0}, {"activeParameter", active}};
    }

    Json definition(const Place& place) {
        Program checker = program();
        const auto reference = reference_at(place, checker);
        if (!reference)
            return nullptr;
        const Target& target = reference->target;
        // A target with a path is defined in a source file the checker knows. Its path is a key as
        // made by key_of, so it goes through path_of before it becomes a URI.
        if (!target.path.empty())
            return {{"uri", file_uri(path_of(target.path))}, {"range", range(target.span)}};
        if (target.kind == TargetKind::KorvoModule)
            return stub_location("", "");
        if (target.api && (target.kind == TargetKind::Api || target.api->name == "print")) {
            const std::string_view name = target.api->name;
            // The name of an API method carries its class in front, so a name like "Timer.start"
            // would be looked up as "start" inside the class "Timer".
            const std::size_t dot = name.find('.');
            if (dot == std::string_view::npos)
                return stub_location("", std::string(name));
            return stub_location(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
        }
        return nullptr;
    }

    // The place in korvo.pyi where a name is defined: a def, a class or an annotated constant at
    // the top, or a method inside its class.
    Json stub_location(const std::string& class_name, const std::string& name) {
        if (!options_.stub_path)
            return nullptr;
        auto text = platform::read_text_file(*options_.stub_path);
        if (!text)
            return nullptr;
        const std::string uri = file_uri(*options_.stub_path);
        // An empty name stands for the module itself, which is shown at the very start of the
        // stub.
        if (name.empty())
            return {{"uri", uri}, {"range", range({1, 0, 1, 0})}};
        const std::vector<std::string_view> lines = split_lines(*text);
        // Without a class name, the search covers lines from the top that have no indentation.
        // With one, lines before the class are passed over, and a member has to be indented by
        // exactly four blanks.
        bool in_class = class_name.empty();
        for (std::size_t index = 0; index < lines.size(); ++index) {
            const std::string_view line = lines[index];
            const int number = static_cast<int>(index) + 1;
            if (!class_name.empty() && line.starts_with("class " + class_name)) {
                in_class = true;
                continue;
            }
            if (!in_class)
                continue;
            const std::string indent = class_name.empty() ? "" : "    ";
            // The "(" after a function's name and the ":" after a constant's keep "on" from
            // matching "once".
            for (const std::string& form :
                 {indent + "def " + name + "(", indent + "class " + name, indent + name + ":"}) {
                if (!line.starts_with(form))
                    continue;
                // The search starts behind the indentation, and the result is the column of the
                // name, not of the line: for "    def on(" it is 8.
                const std::size_t at = line.find(name, indent.size());
                const int column = utf16_length(line.substr(0, at));
                return {{"uri", uri},
                        {"range", range({number, column, number, column + utf16_length(name)})}};
            }
        }
        return nullptr;
    }
};

} // namespace

// Appends whatever one read delivers to buffer_. A read interrupted by a signal is repeated; end
// of input and a failed read both return false, which ends the session.
bool MessageReader::fill() {
    char chunk[8192];
    while (true) {
        const ssize_t count = ::read(fd_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
}

// Returns the body of one message. A read may deliver part of a message or several at once, so the
// bytes behind the body stay in buffer_ for the next call.
std::optional<std::string> MessageReader::next() {
    std::optional<std::size_t> length;
    // Header lines up to an empty line.
    while (true) {
        std::size_t end = buffer_.find('\n');
        while (end == std::string::npos) {
            if (!fill())
                return std::nullopt;
            end = buffer_.find('\n');
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            // An empty line ends the header only once a length is known, so stray empty lines
            // between messages do no harm.
            if (length)
                break;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Header names are compared in lower case, and other headers, such as Content-Type, are
        // skipped.
        if (name != "content-length")
            continue;
        const std::string value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        // Without a usable length there is no telling where the next message starts, so the reader
        // gives up instead of skipping ahead.
        if (first == std::string::npos)
            return std::nullopt;
        std::size_t parsed = 0;
        for (std::size_t index = first; index < value.size() && value[index] != ' ' && value[index] != '\t';
             ++index) {
            // The bound is tested before the next digit is added, so a long run of digits is
            // refused instead of growing further.
            if (value[index] < '0' || value[index] > '9' || parsed > (1u << 30))
                return std::nullopt;
            parsed = parsed * 10 + static_cast<std::size_t>(value[index] - '0');
        }
        length = parsed;
    }
    while (buffer_.size() < *length)
        if (!fill())
            return std::nullopt;
    std::string body = buffer_.substr(0, *length);
    buffer_.erase(0, *length);
    return body;
}

std::string frame_message(std::string_view body) {
    // The length counts bytes, not characters. The body "{}" gives "Content-Length: 2", an empty
    // line and then the two bytes.
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string file_uri(const fs::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Taking the bytes as unsigned keeps c >> 4 within the digit table and the isalnum call
    // defined for bytes above 0x7F. A blank becomes %20, and each byte of a UTF-8 letter gets its
    // own escape.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            uri += static_cast<char>(c);
        else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri;
}

std::optional<fs::path> uri_path(std::string_view uri) {
    if (!uri.starts_with("file://"))
        return std::nullopt;
    uri.remove_prefix(7);
    // file://localhost/… names this machine too.
    if (uri.starts_with("localhost/"))
        uri.remove_prefix(9);
    if (!uri.starts_with("/"))
        return std::nullopt;
    std::string path;
    for (std::size_t index = 0; index < uri.size(); ++index) {
        // A "%" without two hex digits behind it is kept as an ordinary character. "my%20app"
        // becomes "my app", and the index moves on past both digits.
        if (uri[index] == '%' && index + 2 < uri.size() &&
            std::isxdigit(static_cast<unsigned char>(uri[index + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[index + 2]))) {
            path += static_cast<char>(std::stoi(std::string(uri.substr(index + 1, 2)), nullptr, 16));
            index += 2;
        } else {
            path += uri[index];
        }
    }
    return fs::path(path);
}

// Blocks until the session ends and returns the exit code for the process. The caller's options
// stay alive for that whole time, as Server needs.
int run_lsp(const LspOptions& options, int input, int output, int errors) {
    MessageReader reader(input);
    Server server(options, output, errors);
    return server.serve(reader);
}

} // namespace korvo_standin
