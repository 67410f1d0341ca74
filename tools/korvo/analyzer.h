#pragma once

// Checks korvo programs beyond their syntax: undefined names, argument counts, imports between
// project modules, annotations, and a few warnings. It also answers the language server's
// questions (what a name at a place means, which names are visible there).

#include "api.h"
#include "syntax.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvo_standin {

// Reads a project file by its project-relative path ("main.py", "lib/util.py").
using SourceReader = std::function<std::optional<std::string>(const std::string& path)>;

// "lib.util" -> "lib/util.py".
std::string module_path(std::string_view module);

enum class TargetKind { None, Function, Variable, Parameter, KorvoModule, Module, Api, Builtin };

// What a name stands for.
struct Target {
    TargetKind kind = TargetKind::None;
    std::string name = {};
    // User definitions: the defining file and the span of the defined name.
    std::string path = {};
    Span span = {};
    const Stmt* function = nullptr; // Function: its def
    const ApiEntry* api = nullptr;  // Api, Builtin
    std::string type = {};          // Variable, Parameter: the annotated or inferred type
};

// One use of a name (or an attribute's name) in a file, and what it means.
struct Reference {
    Span span = {};
    Target target = {};
};

struct TopLevelName {
    enum class Kind { Function, Variable, Imported } kind = Kind::Variable;
    Span span = {};
    const Stmt* statement = nullptr;
    std::string type = {};
    std::string module = {}; // Imported: the module it comes from ("korvo" or a project module)
};

struct ParsedFile {
    std::string path = {};
    std::string text = {};
    Module syntax = {};
    std::map<std::string, TopLevelName> names = {};
    std::optional<Span> korvo_import = {};
    std::vector<std::string> imported_modules = {}; // project modules named by from-imports, in order
};

struct FileAnalysis {
    Diagnostics diagnostics = {}; // syntax and checks, in source order
    std::vector<Reference> references = {};
};

struct VisibleName {
    std::string name = {};
    enum class Kind { Function, Variable, Parameter, Module, Class, Constant, Method } kind = Kind::Variable;
    std::string detail = {};
    std::string doc = {};
};

class Program {
  public:
    explicit Program(SourceReader reader);

    // The parsed file, or null when it cannot be read. Results are kept, so after every file a
    // check needs has been loaded once, analyze() only reads and may run on several threads.
    const ParsedFile* load(const std::string& path);
    // Loads the file and, transitively, every project module it imports; answers the paths in
    // the order found, the file itself first (missing modules are left out).
    std::vector<std::string> load_closure(const std::string& path);

    // Needs the file and its imports loaded.
    FileAnalysis analyze(const std::string& path) const;

    // For the language server (the file and its imports loaded).
    std::vector<VisibleName> visible_names(const std::string& path, int line) const;
    std::vector<VisibleName> members(const std::string& path, int line,
                                     const std::vector<std::string>& object) const;
    Target resolve(const std::string& path, int line, const std::vector<std::string>& dotted) const;

    const ParsedFile* find(const std::string& path) const;

  private:
    SourceReader reader_;
    std::map<std::string, std::unique_ptr<ParsedFile>> files_ = {}; // null entries: unreadable
};

// Texts the language server shows for a target: a signature line and documentation.
std::string target_signature(const Target& target);
std::string target_doc(const Target& target);
// The parameter labels of a callable target (empty when it is not callable).
std::vector<std::string> target_parameters(const Target& target);
bool target_callable(const Target& target);

// The last line of a statement, its nested blocks included.
int last_line(const Stmt& statement);

} // namespace korvo_standin
