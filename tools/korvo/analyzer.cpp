/*
 * Resolves names and checks imports, calls and types in source files of a small Python dialect,
 * and answers questions about the names visible at a line. Program parses each file once and
 * records its module-level names; load_closure() follows the imports. analyze(), visible_names()
 * and resolve() then build a short-lived Checker over files already loaded, and never load one
 * themselves, so the closure has to be loaded first. In the Checker, lookup() turns a name into a
 * Target, type_of() and member_target() call each other to follow calls and members, and the check
 * methods gather diagnostics and references in one result.
 */
#include "analyzer.h"

#include <algorithm>

namespace korvo_standin {

namespace {

bool is_korvo_class(std::string_view name) {
    const ApiEntry* entry = find_api(name);
    return entry && entry->kind == ApiKind::Class;
}

// Every statement of a block and of the blocks nested in it, in source order.
void for_each_statement(const Block& block, const std::function<void(const Stmt&)>& visit) {
    for (const auto& statement : block) {
        visit(*statement);
        for (const Block& inner : statement->blocks)
            for_each_statement(inner, visit);
        // A def is visited itself, but its body is not entered, which keeps a function's locals
        // away from callers that gather module-level names. Callers that want the statements of a
        // function pass def.body as the block.
        if (statement->kind != StmtKind::Def)
            for_each_statement(statement->body, visit);
        for_each_statement(statement->orelse, visit);
    }
}

// The def statements at module level, also those inside module-level if blocks.
void for_each_function(const Block& block, const std::function<void(const Stmt&)>& visit) {
    for_each_statement(block, [&](const Stmt& statement) {
        if (statement.kind == StmtKind::Def)
            visit(statement);
    });
}

const Stmt* enclosing_function(const ParsedFile& file, int line) {
    const Stmt* found = nullptr;
    for_each_function(file.syntax.body, [&](const Stmt& def) {
        if (def.span.line <= line && line <= last_line(def))
            found = &def;
    });
    return found;
}

// Annotations appear as they were written, korvo prefix included, for example "def blink(pin:
// korvo.Pin, times: int) -> None".
std::string describe_function(const Stmt& def) {
    std::string text = "def " + def.name.name + "(";
    for (std::size_t index = 0; index < def.parameters.size(); ++index) {
        if (index)
            text += ", ";
        text += def.parameters[index].name;
        if (def.parameters[index].annotation)
            text += ": " + def.parameters[index].annotation->name;
    }
    text += ")";
    if (def.returns)
        text += " -> " + def.returns->name;
    return text;
}

// The type an annotation names, as the checker tracks it: the korvo classes lose their prefix.
std::string annotation_type(const Annotation& annotation) {
    // Six is the length of "korvo.", so korvo.Pin gives Pin. That short form is what type_of()
    // returns and what member_target() joins with a method name to search the API.
    if (annotation.name.starts_with("korvo."))
        return annotation.name.substr(6);
    return annotation.name;
}

// The korvo class a value of another module is made with, read from its text alone: a call of
// korvo.Pin or of a Pin imported from korvo.
std::string constructed_class(const ParsedFile& file, const Expr& value) {
    // The other module gets no Checker of its own, so only its syntax tree and its table of names
    // are available here. An empty result means the class is not known.
    if (value.kind != ExprKind::Call)
        return {};
    // The first operand of a call is the callee; the arguments start at index 1.
    const Expr& callee = *value.operands[0];
    if (callee.kind == ExprKind::Attribute && callee.operands[0]->kind == ExprKind::Name &&
        callee.operands[0]->text == "korvo" && file.korvo_import && is_korvo_class(callee.text))
        return callee.text;
    // A bare class name counts only if this file imported it from korvo, so a function of the
    // project that happens to be called Pin is not taken for the class.
    if (callee.kind == ExprKind::Name && is_korvo_class(callee.text)) {
        auto entry = file.names.find(callee.text);
        if (entry != file.names.end() && entry->second.kind == TopLevelName::Kind::Imported &&
            entry->second.module == "korvo")
            return callee.text;
    }
    return {};
}

// A null function means module level, where lookup() ignores locals. Names in declared_global skip
// the locals even inside a function.
struct Scope {
    const ParsedFile* file = nullptr;
    const Stmt* function = nullptr;
    std::map<std::string, Target> locals = {};
    std::set<std::string> declared_global = {};
};

// Works on one file and keeps references to it and to the program, so both must outlive the
// checker. run() performs the full check; visible_names() and resolve() use only the lookup
// methods and leave the diagnostics unread.
class Checker {
  public:
    // The types of module variables are inferred before any query, because lookup() reads them
    // through top_level_target().
    Checker(const Program& program, const ParsedFile& file) : program_(program), file_(file) {
        infer_global_types();
    }

    // Call this once per checker, since it moves the collected result out at the end.
    FileAnalysis run() {
        // Starting with the parser's diagnostics lets the sort below merge them with the checker's
        // own.
        result_.diagnostics = file_.syntax.diagnostics;
        check_imports();
        check_duplicates();
        Scope module_scope{&file_};
        check_block(file_.syntax.body, module_scope);
        // Has to follow check_block(), whose lookups fill used_imports_. Names that already got an
        // import error are left out, so they do not get a second message.
        for (const auto& [name, entry] : file_.names)
            if (entry.kind == TopLevelName::Kind::Imported && !used_imports_.contains(name) &&
                !failed_imports_.contains(name))
                warning(entry.span, "'" + name + "' is imported but not used");
        if (file_.korvo_import && !used_korvo_)
            warning(*file_.korvo_import, "'korvo' is imported but not used");
        // The sort is stable, so messages at the same line and column keep the order in which they
        // were added, the parser's first.
        std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                         [](const Diagnostic& a, const Diagnostic& b) {
                             return a.span.line != b.span.line ? a.span.line < b.span.line
                                                               : a.span.column < b.span.column;
                         });
        return std::move(result_);
    }

    // Builds the scope in passes over the body: parameters, global declarations, names bound by
    // assignments and for loops, and finally the types of those names. A name bound anywhere in
    // the body is local to the whole function, so the scope must be complete before the body is
    // checked.
    Scope function_scope(const Stmt& def) {
        Scope scope{&file_, &def};
        for (const Parameter& parameter : def.parameters) {
            Target target{TargetKind::Parameter, parameter.name, file_.path, parameter.span};
            if (parameter.annotation)
                target.type = annotation_type(*parameter.annotation);
            scope.locals[parameter.name] = target;
        }
        // Collected before the assignments, so a name declared global gets no local entry,
        // wherever in the body the global statement stands.
        for_each_statement(def.body, [&](const Stmt& statement) {
            if (statement.kind == StmtKind::Global)
                for (const NameRef& name : statement.names)
                    scope.declared_global.insert(name.name);
        });
        for_each_statement(def.body, [&](const Stmt& statement) {
            const Expr* target = statement.target.get();
            std::string name;
            Span span;
            // Only plain names create locals; assigning to something like an attribute binds no
            // new name.
            if ((statement.kind == StmtKind::Assign || statement.kind == StmtKind::AugAssign ||
                 statement.kind == StmtKind::AnnAssign) &&
                target && target->kind == ExprKind::Name) {
                name = target->text;
                span = target->span;
            } else if (statement.kind == StmtKind::For) {
                name = statement.name.name;
                span = statement.name.span;
            } else {
                return;
            }
            // The first binding wins. A parameter keeps its own entry, and a local keeps the
            // position of its first assignment, which check_assign_target() later compares
            // against.
            if (scope.declared_global.contains(name) || scope.locals.contains(name))
                return;
            Target local{TargetKind::Variable, name, file_.path, span};
            if (statement.annotation)
                local.type = annotation_type(*statement.annotation);
            scope.locals[name] = local;
        });
        // Objects keep the class they were made with: led = korvo.Pin(…) makes led a Pin.
        for_each_statement(def.body, [&](const Stmt& statement) {
            // An annotated assignment already supplied its type in the pass above, so only plain
            // ones are examined.
            if (statement.kind != StmtKind::Assign || statement.target->kind != ExprKind::Name)
                return;
            auto local = scope.locals.find(statement.target->text);
            // Goes in source order and fills only empty types. After p = korvo.Pin(…) and q = p, q
            // is a Pin as well; after x = 1 and x = 2.5, x stays an int.
            if (local != scope.locals.end() && local->second.type.empty())
                local->second.type = type_of(*statement.value, scope);
        });
        return scope;
    }

    // What a name means in a scope; follows imports to their definitions.
    Target lookup(const std::string& name, const Scope& scope, bool count_use = true) {
        // Locals are tried first, then module names, the korvo module and builtins, so a nearer
        // definition hides a farther one. If nothing matches, the empty Target makes
        // check_expression() report an undefined name.
        if (scope.function && !scope.declared_global.contains(name)) {
            auto local = scope.locals.find(name);
            if (local != scope.locals.end())
                return local->second;
        }
        if (auto entry = file_.names.find(name); entry != file_.names.end()) {
            // Callers pass count_use as false when they only ask for information or write to the
            // name; otherwise such a query would silence the warning about an unused import.
            if (count_use && entry->second.kind == TopLevelName::Kind::Imported)
                used_imports_.insert(name);
            return top_level_target(file_, name, entry->second, 0);
        }
        // A plain "import korvo" is kept in korvo_import and not in the table of names, so it
        // needs its own step. A module-level definition called korvo is found earlier and hides
        // it.
        if (name == "korvo" && file_.korvo_import) {
            if (count_use)
                used_korvo_ = true;
            return {TargetKind::KorvoModule, "korvo"};
        }
        if (const ApiEntry* builtin = find_builtin(name))
            return {TargetKind::Builtin, name, {}, {}, nullptr, builtin};
        return {};
    }

    Target top_level_target(const ParsedFile& file, const std::string& name, const TopLevelName& entry,
                            int depth) {
        switch (entry.kind) {
        case TopLevelName::Kind::Function:
            return {TargetKind::Function, name, file.path, entry.span, entry.statement};
        case TopLevelName::Kind::Variable: {
            Target target{TargetKind::Variable, name, file.path, entry.span};
            target.type = entry.type;
            // global_types_ describes only the file being checked, hence the comparison of
            // addresses. For a variable of another file the class is read from the expression that
            // first assigns it.
            if (target.type.empty() && &file == &file_ && global_types_.contains(name))
                target.type = global_types_.at(name);
            if (target.type.empty() && &file != &file_ && entry.statement && entry.statement->value)
                target.type = constructed_class(file, *entry.statement->value);
            return target;
        }
        case TopLevelName::Kind::Imported:
            if (entry.module == "korvo") {
                const ApiEntry* api = find_api(name);
                if (api)
                    return {TargetKind::Api, name, {}, {}, nullptr, api};
                return {};
            }
            // Two modules that import the same name from each other would otherwise recurse
            // without end. Starting at depth 0, up to eight imports are followed; a ninth gives an
            // empty Target.
            if (depth < 8) {
                // find() returns only files that are already loaded, so an import from any other
                // module resolves to nothing.
                const ParsedFile* source = program_.find(module_path(entry.module));
                if (source) {
                    auto found = source->names.find(name);
                    if (found != source->names.end())
                        return top_level_target(*source, name, found->second, depth + 1);
                }
            }
            return {};
        }
        return {};
    }

    // The class a value has, when the checker can tell: "Pin", "Uart", or a declared type.
    std::string type_of(const Expr& expr, Scope& scope) {
        // An empty string means the type is unknown, as for operators and attribute reads. Checks
        // that depend on a type then stay silent. Lookups made here do not count as uses, because
        // check_expression() visits the same expression separately.
        switch (expr.kind) {
        case ExprKind::Integer:
            return "int";
        case ExprKind::Float:
            return "float";
        case ExprKind::Bool:
            return "bool";
        case ExprKind::String:
            return "str";
        case ExprKind::Name:
            return lookup(expr.text, scope, false).type;
        case ExprKind::Call: {
            const Target callee = callee_target(*expr.operands[0], scope, false);
            // Calling a class gives the class itself, so this test comes before the one that reads
            // the entry's declared return type.
            if (callee.kind == TargetKind::Api && callee.api->kind == ApiKind::Class)
                return std::string(callee.api->name);
            // Without a return annotation nothing is inferred from the function's body, and the
            // call has an unknown type.
            if (callee.kind == TargetKind::Function && callee.function && callee.function->returns)
                return annotation_type(*callee.function->returns);
            if (callee.api)
                return std::string(callee.api->returns);
            return {};
        }
        default:
            return {};
        }
    }

    // A callee that is neither a name nor an attribute, such as the result of another call, gives
    // an empty Target, and check_call() then does not check its argument count.
    Target callee_target(const Expr& callee, Scope& scope, bool count_use) {
        if (callee.kind == ExprKind::Name)
            return lookup(callee.text, scope, count_use);
        if (callee.kind == ExprKind::Attribute)
            return member_target(*callee.operands[0], callee.text, scope, count_use);
        return {};
    }

    // Resolves object.member in two ways: as a member of the korvo module, or as a method of the
    // class that type_of() finds for the object. For korvo.Pin(…).m the object has type Pin, so
    // the API is searched for "Pin.m".
    Target member_target(const Expr& object, const std::string& member, Scope& scope, bool count_use) {
        if (object.kind == ExprKind::Name) {
            const Target base = lookup(object.text, scope, count_use);
            if (base.kind == TargetKind::KorvoModule) {
                const ApiEntry* api = find_api(member);
                // Methods belong to a class and cannot be reached through the module itself, so
                // they are refused here.
                if (api && api->kind != ApiKind::Method)
                    return {TargetKind::Api, member, {}, {}, nullptr, api};
                return {};
            }
        }
        const std::string type = type_of(object, scope);
        // For types other than the korvo classes, such as int or an unknown one, the result is
        // empty and says nothing about whether the member exists.
        if (is_korvo_class(type))
            if (const ApiEntry* method = find_api(type + "." + member))
                return {TargetKind::Api, member, {}, {}, nullptr, method};
        return {};
    }

    const FileAnalysis& result() const { return result_; }

  private:
    const Program& program_;
    const ParsedFile& file_;
    FileAnalysis result_;
    // Filled by lookup() as names are used and read at the end of run().
    std::set<std::string> used_imports_ = {};
    // Names whose import already got an error; run() does not also call them unused.
    std::set<std::string> failed_imports_ = {};
    bool used_korvo_ = false;
    // Inferred types of module variables that have no annotated type; an empty string records that
    // the type could not be told.
    std::map<std::string, std::string> global_types_ = {};

    void error(const Span& span, std::string message) {
        result_.diagnostics.push_back({Severity::Error, span, std::move(message)});
    }
    void warning(const Span& span, std::string message) {
        result_.diagnostics.push_back({Severity::Warning, span, std::move(message)});
    }
    void refer(const Span& span, Target target) { result_.references.push_back({span, std::move(target)}); }

    // Checks that each imported module and name exists, and records references for those that do.
    // Whether the names are used is decided at the end of run().
    void check_imports() {
        for (const auto& statement : file_.syntax.body) {
            if (statement->kind != StmtKind::FromImport)
                continue;
            const std::string& module = statement->module.name;
            // korvo is described by the API table and not by a project file, so its members are
            // checked there and no module path is looked up.
            if (module == "korvo") {
                for (const NameRef& name : statement->names) {
                    const ApiEntry* api = find_api(name.name);
                    if (!api || api->kind == ApiKind::Method)
                        failed_imports_.insert(name.name);
                    if (!api || api->kind == ApiKind::Method)
                        error(name.span, "module 'korvo' has no member '" + name.name + "'");
                    else
                        refer(name.span, {TargetKind::Api, name.name, {}, {}, nullptr, api});
                }
                continue;
            }
            const ParsedFile* source = program_.find(module_path(module));
            if (source)
                refer(statement->module.span, {TargetKind::Module, module, source->path, {1, 0, 1, 0}});
            if (!source) {
                error(statement->module.span, "no module named '" + module + "' in the project (looked for " +
                                                  module_path(module) + ")");
                // Without the module's file there is no table in which to look up the imported
                // names.
                continue;
            }
            if (source == &file_)
                error(statement->module.span, "module '" + module + "' imports itself");
            for (const NameRef& name : statement->names) {
                auto found = source->names.find(name.name);
                if (found == source->names.end()) {
                    failed_imports_.insert(name.name);
                    error(name.span,
                          "cannot import '" + name.name + "' from '" + module + "': it is not defined there");
                    continue;
                }
                // Follows imports of the same name, so the reference leads to the definition
                // itself and not to another import statement.
                refer(name.span, top_level_target(*source, name.name, found->second, 0));
            }
        }
    }

    void check_duplicates() {
        std::map<std::string, const Stmt*> seen;
        for_each_function(file_.syntax.body, [&](const Stmt& def) {
            auto [entry, inserted] = seen.emplace(def.name.name, &def);
            if (!inserted)
                error(def.name.span, "function '" + def.name.name + "' is already defined on line " +
                                         std::to_string(entry->second->name.span.line));
        });
    }

    // Walks the module in source order, so a value that names an earlier variable can use the type
    // just stored for it. Each assignment overwrites the one before: after x = 1 and x = 2.5 the
    // module variable is a float, whereas a local would stay an int.
    void infer_global_types() {
        Scope scope{&file_};
        for_each_statement(file_.syntax.body, [&](const Stmt& statement) {
            if ((statement.kind == StmtKind::Assign || statement.kind == StmtKind::AnnAssign) &&
                statement.target && statement.target->kind == ExprKind::Name && statement.value) {
                auto entry = file_.names.find(statement.target->text);
                // A type that the name's first binding declared takes precedence over anything
                // inferred.
                if (entry != file_.names.end() && entry->second.type.empty())
                    global_types_[statement.target->text] = type_of(*statement.value, scope);
            }
        });
    }

    void check_annotation(const Annotation& annotation, bool is_return, Scope& scope) {
        const std::string& name = annotation.name;
        // None is accepted as a return type only, not for a parameter or variable.
        if (is_numeric_type(name) || name == "str" || (is_return && name == "None"))
            return;
        if (name.starts_with("korvo.") && is_korvo_class(name.substr(6))) {
            // The class name itself is right, so a missing import gets its own message, and the
            // return below prevents a second one about an unknown type.
            if (!file_.korvo_import)
                error(annotation.span, "undefined name 'korvo'; add 'import korvo'");
            else
                used_korvo_ = true;
            return;
        }
        // This lookup counts as a use, so a class that was imported only for annotations is not
        // reported as unused.
        const Target target = lookup(name, scope);
        if (target.kind == TargetKind::Api && target.api->kind == ApiKind::Class)
            return;
        error(annotation.span,
              "unknown type '" + name +
                  "' (use int, float, bool, str, u8, u16, u32, i8, i16, i32 or a korvo class)");
    }

    // Warns once per block, at the first statement after a jump, and still checks the statements
    // that follow. Only a return, break or continue directly in this block counts; an if whose
    // branches all return does not.
    void check_block(const Block& block, Scope& scope) {
        bool jumped = false;
        bool warned = false;
        for (const auto& statement : block) {
            if (jumped && !warned) {
                warning(statement->span, "unreachable code");
                warned = true;
            }
            check_statement(*statement, scope);
            const StmtKind kind = statement->kind;
            if (kind == StmtKind::Return || kind == StmtKind::Break || kind == StmtKind::Continue)
                jumped = true;
        }
    }

    void check_assign_target(const Expr& target, Scope& scope) {
        if (target.kind == ExprKind::Name) {
            if (scope.function) {
                const bool global = scope.declared_global.contains(target.text);
                if (!global && file_.names.contains(target.text) &&
                    file_.names.at(target.text).kind == TopLevelName::Kind::Variable &&
                    scope.locals.contains(target.text) &&
                    scope.locals.at(target.text).span.line == target.span.line &&
                    scope.locals.at(target.text).span.column == target.span.column)
                    warning(target.span, "this makes '" + target.text +
                                             "' a local variable of the function; add 'global " +
                                             target.text + "' to change the module's variable");
            }
            // Writing to a name is not a use of it, so the lookup does not count.
            refer(target.span, lookup(target.text, scope, false));
            return;
        }
        // A target that is not a plain name reads its object first, so it is checked like any
        // other expression.
        check_expression(target, scope);
    }

    // Looks only at an integer literal, with or without a minus sign, that is assigned to a
    // variable annotated with an integer type of known range. Computed values are not examined.
    void check_literal_fits(const Stmt& statement) {
        if (!statement.annotation || !statement.value)
            return;
        const auto range = integer_range(statement.annotation->name);
        if (!range)
            return;
        const Expr* value = statement.value.get();
        bool negative = false;
        // A negative literal is a unary minus around a positive integer, so the sign is noted and
        // the inner number examined.
        if (value->kind == ExprKind::Unary && value->text == "-") {
            negative = true;
            value = value->operands[0].get();
        }
        if (value->kind != ExprKind::Integer)
            return;
        // Magnitudes are compared, because the literal is stored without its sign. With a range of
        // -128 to 127, -128 fits since 128 <= 128, but 128 does not since 128 > 127. With a low
        // end of 0, -1 fails since 1 > 0.
        const bool fits = negative ? value->integer <= static_cast<unsigned long long>(-range->low)
                                   : value->integer <= static_cast<unsigned long long>(range->high);
        if (!fits)
            warning(statement.value->span,
                    (negative ? "-" : "") + value->text + " does not fit in " + statement.annotation->name +
                        " (" + std::to_string(range->low) + " to " + std::to_string(range->high) + ")");
    }

    void check_statement(const Stmt& statement, Scope& scope) {
        switch (statement.kind) {
        case StmtKind::Expression:
        case StmtKind::Return:
            if (statement.value)
                check_expression(*statement.value, scope);
            break;
        case StmtKind::Assign:
            check_expression(*statement.value, scope);
            check_assign_target(*statement.target, scope);
            break;
        case StmtKind::AugAssign:
            // An augmented assignment reads its target before writing it, so the target is checked
            // as an expression: an undefined name is an error and an import counts as used.
            check_expression(*statement.value, scope);
            check_expression(*statement.target, scope);
            break;
        case StmtKind::AnnAssign:
            check_annotation(*statement.annotation, false, scope);
            if (statement.value)
                check_expression(*statement.value, scope);
            // Runs even without a value, so a bare annotation such as x: int still records a
            // reference to x.
            check_assign_target(*statement.target, scope);
            check_literal_fits(statement);
            break;
        case StmtKind::Import:
            if (statement.module.name == "korvo")
                refer(statement.module.span, {TargetKind::KorvoModule, "korvo"});
            break;
        // The module and names of imports at the top were handled by check_imports(); what remains
        // here is the rule against imports inside a function.
        case StmtKind::FromImport:
            if (scope.function)
                error(statement.span, "imports belong at the top of the module");
            break;
        case StmtKind::Def: {
            refer(statement.name.span,
                  {TargetKind::Function, statement.name.name, file_.path, statement.name.span, &statement});
            // The new scope is built from the def alone, so a nested function does not see the
            // locals of the function around it.
            Scope inner = function_scope(statement);
            for (const Parameter& parameter : statement.parameters) {
                refer(parameter.span, inner.locals[parameter.name]);
                // Annotations of parameters and of the result are checked in the surrounding
                // scope, where the function's own parameters are not visible.
                if (parameter.annotation)
                    check_annotation(*parameter.annotation, false, scope);
            }
            if (statement.returns)
                check_annotation(*statement.returns, true, scope);
            check_block(statement.body, inner);
            break;
        }
        case StmtKind::If:
            // conditions and blocks run in parallel, one pair for the if and one for each elif;
            // the else block is kept apart in orelse.
            for (std::size_t index = 0; index < statement.conditions.size(); ++index) {
                check_expression(*statement.conditions[index], scope);
                check_block(statement.blocks[index], scope);
            }
            check_block(statement.orelse, scope);
            break;
        case StmtKind::While:
            check_expression(*statement.conditions[0], scope);
            check_block(statement.body, scope);
            break;
        case StmtKind::For: {
            const Expr& iterable = *statement.value;
            // A call in a for header must not go through check_call(), which reports range(…) as
            // misplaced. Its arguments are therefore checked one by one, and the callee's
            // reference is recorded below when it is a plain name.
            if (iterable.kind == ExprKind::Call)
                for (std::size_t index = 1; index < iterable.operands.size(); ++index)
                    check_expression(*iterable.operands[index], scope);
            else
                check_expression(iterable, scope);
            if (iterable.kind == ExprKind::Call && iterable.operands[0]->kind == ExprKind::Name)
                refer(iterable.operands[0]->span, lookup(iterable.operands[0]->text, scope));
            // The loop variable is being bound here and not used, so this lookup does not count.
            refer(statement.name.span, lookup(statement.name.name, scope, false));
            check_block(statement.body, scope);
            break;
        }
        case StmtKind::Global:
            if (!scope.function)
                warning(statement.span, "'global' at module level has no effect");
            for (const NameRef& name : statement.names) {
                // Only a name with a module-level binding as a variable qualifies; functions and
                // imported names get the error as well.
                auto entry = file_.names.find(name.name);
                if (entry == file_.names.end() || entry->second.kind != TopLevelName::Kind::Variable)
                    error(name.span, "no module variable named '" + name.name + "'");
                else
                    refer(name.span, lookup(name.name, scope, false));
            }
            break;
        case StmtKind::Break:
        case StmtKind::Continue:
        case StmtKind::Pass:
            break;
        }
    }

    // Checks the callee and the arguments before the count, so errors inside them are reported
    // even if the callee is unknown.
    void check_call(const Expr& call, Scope& scope) {
        const Expr& callee = *call.operands[0];
        check_expression(callee, scope);
        for (std::size_t index = 1; index < call.operands.size(); ++index)
            check_expression(*call.operands[index], scope);
        const int given = static_cast<int>(call.operands.size()) - 1;
        // The callee's uses were counted by check_expression() above, so this second resolution
        // only asks for information.
        const Target target = callee_target(callee, scope, false);
        if (target.kind == TargetKind::Function && target.function) {
            // Functions of the project take exactly as many arguments as they have parameters, so
            // the same number is passed as the lower and the upper limit.
            const int expected = static_cast<int>(target.function->parameters.size());
            if (given != expected)
                error(call.span, argument_count_message(target.name, expected, expected, given));
        } else if ((target.kind == TargetKind::Api || target.kind == TargetKind::Builtin) && target.api) {
            const ApiEntry& api = *target.api;
            if (api.kind == ApiKind::Constant) {
                error(call.span, "'" + target.name + "' is a constant and cannot be called");
                return;
            }
            // Range calls in a for header never arrive here. The argument count is still checked
            // afterwards, so one call can get both messages.
            if (api.name == "range" && target.kind == TargetKind::Builtin)
                error(call.span, "range(…) can only be used in a for loop");
            const int lowest = api.lowest();
            const int highest = api.highest();
            // A negative upper limit means there is none: with lowest 1 and highest -1, five
            // arguments pass and zero do not.
            if (given < lowest || (highest >= 0 && given > highest))
                error(call.span, argument_count_message(api.short_name(), lowest, highest, given));
        } else if (target.kind == TargetKind::KorvoModule) {
            error(call.span, "the module 'korvo' cannot be called");
        }
    }

    void check_expression(const Expr& expr, Scope& scope) {
        switch (expr.kind) {
        case ExprKind::Name: {
            const Target target = lookup(expr.text, scope);
            if (target.kind == TargetKind::None) {
                if (expr.text == "korvo")
                    error(expr.span, "undefined name 'korvo'; add 'import korvo'");
                else
                    error(expr.span, "undefined name '" + expr.text + "'");
            }
            // Recorded even for an undefined name, so whoever reads the references has to expect
            // targets of kind None.
            refer(expr.span, target);
            break;
        }
        case ExprKind::Call:
            check_call(expr, scope);
            break;
        case ExprKind::Attribute: {
            const Expr& object = *expr.operands[0];
            // Checking the object first reports its own errors and counts its imports as used,
            // which is why the later lookups in this case pass false.
            check_expression(object, scope);
            const Target member = member_target(object, expr.text, scope, false);
            if (member.kind != TargetKind::None) {
                refer(expr.name_span, member);
                break;
            }
            // Errors are given only where the members are fully known: the korvo module here and
            // the korvo classes below. An object of unknown type is accepted without a message.
            if (object.kind == ExprKind::Name &&
                lookup(object.text, scope, false).kind == TargetKind::KorvoModule) {
                error(expr.name_span, "module 'korvo' has no member '" + expr.text + "'");
                break;
            }
            const std::string type = type_of(object, scope);
            if (is_korvo_class(type))
                error(expr.name_span, "'" + type + "' has no method '" + expr.text + "'");
            break;
        }
        // Operators and other composite expressions need no rule of their own; their operands are
        // visited in turn.
        default:
            for (const auto& operand : expr.operands)
                check_expression(*operand, scope);
        }
    }
};

// Fills the names, the korvo import and the imported modules of a freshly parsed file. Entries
// keep pointers to statements of the syntax tree, so the tree must stay unchanged for as long as
// the file is in use.
void collect_top_level(ParsedFile& file) {
    auto add = [&](const std::string& name, TopLevelName entry) {
        // emplace() ignores a name that is already present, so the first binding decides its kind
        // and position: a def led followed by led = 1 stays a function.
        file.names.emplace(name, std::move(entry));
    };
    // Function bodies are not entered, so a variable that is assigned only inside a function, even
    // under a global statement, is not a module name.
    for_each_statement(file.syntax.body, [&](const Stmt& statement) {
        switch (statement.kind) {
        case StmtKind::Def:
            add(statement.name.name, {TopLevelName::Kind::Function, statement.name.span, &statement});
            break;
        case StmtKind::Assign:
        case StmtKind::AnnAssign:
        case StmtKind::AugAssign:
            if (statement.target && statement.target->kind == ExprKind::Name) {
                TopLevelName entry{TopLevelName::Kind::Variable, statement.target->span, &statement};
                if (statement.annotation)
                    entry.type = annotation_type(*statement.annotation);
                add(statement.target->text, entry);
            }
            break;
        case StmtKind::For:
            // A module-level loop variable is an ordinary module variable that remains after the
            // loop.
            add(statement.name.name, {TopLevelName::Kind::Variable, statement.name.span, &statement});
            break;
        case StmtKind::Import:
            // Only the first import's position is kept; the warning about an unused korvo points
            // there.
            if (statement.module.name == "korvo" && !file.korvo_import)
                file.korvo_import = statement.module.span;
            break;
        case StmtKind::FromImport:
            for (const NameRef& name : statement.names)
                add(name.name,
                    {TopLevelName::Kind::Imported, name.span, &statement, {}, statement.module.name});
            // These modules are what load_closure() loads next; korvo has no project file and is
            // left out. Repeated imports are stored as they come and filtered there.
            if (statement.module.name != "korvo")
                file.imported_modules.push_back(statement.module.name);
            break;
        default:
            break;
        }
    });
}

} // namespace

// A compound statement's last line is that of its last nested statement.
int last_line(const Stmt& statement) {
    int line = statement.span.end_line;
    auto last_of = [&](const Block& block) {
        if (!block.empty())
            line = std::max(line, last_line(*block.back()));
    };
    last_of(statement.body);
    for (const Block& block : statement.blocks)
        last_of(block);
    last_of(statement.orelse);
    return line;
}

// Turns dots into directories: lib.motor becomes lib/motor.py.
std::string module_path(std::string_view module) {
    std::string path(module);
    std::replace(path.begin(), path.end(), '.', '/');
    return path + ".py";
}

// The reader supplies the text of a path, or nothing if there is none; load() calls it at most
// once per path.
Program::Program(SourceReader reader) : reader_(std::move(reader)) {}

// Null means either that the path was never loaded or that the reader had no text for it.
const ParsedFile* Program::find(const std::string& path) const {
    auto found = files_.find(path);
    return found == files_.end() ? nullptr : found->second.get();
}

// Returns the cached file, or reads, parses and indexes it. Files are held by pointer, so the
// returned address stays valid while other files are added.
const ParsedFile* Program::load(const std::string& path) {
    if (auto found = files_.find(path); found != files_.end())
        return found->second.get();
    std::optional<std::string> text = reader_(path);
    if (!text) {
        // The failure is remembered as a null entry, so later calls return at once without asking
        // the reader again.
        files_[path] = nullptr;
        return nullptr;
    }
    auto file = std::make_unique<ParsedFile>();
    file->path = path;
    file->text = std::move(*text);
    file->syntax = parse(file->text);
    collect_top_level(*file);
    // Taken before the move below, which leaves the local pointer empty; the file object itself
    // stays where it is.
    const ParsedFile* result = file.get();
    files_[path] = std::move(file);
    return result;
}

// Loads a file and everything it imports, directly or not, breadth first. If main imports a and b,
// and a imports b, the result is main.py, a.py, b.py. Files that cannot be read are left out of
// the list.
std::vector<std::string> Program::load_closure(const std::string& path) {
    std::vector<std::string> order = {};
    std::vector<std::string> pending = {path};
    std::set<std::string> seen = {path};
    while (!pending.empty()) {
        const std::string next = pending.front();
        pending.erase(pending.begin());
        const ParsedFile* file = load(next);
        if (!file)
            continue;
        order.push_back(next);
        for (const std::string& module : file->imported_modules) {
            const std::string imported = module_path(module);
            // Paths are marked as seen when they are queued and not when they are loaded, so
            // import cycles end and a module imported twice is queued once.
            if (seen.insert(imported).second)
                pending.push_back(imported);
        }
    }
    return order;
}

// A file that is not loaded gives an empty analysis. Imported files must be loaded too, or their
// imports are reported as missing modules.
FileAnalysis Program::analyze(const std::string& path) const {
    const ParsedFile* file = find(path);
    if (!file)
        return {};
    return Checker(*this, *file).run();
}

// Lists the names usable at a line, nearest scope first: the function's locals, then the module's
// names, korvo and the builtins.
std::vector<VisibleName> Program::visible_names(const std::string& path, int line) const {
    std::vector<VisibleName> names = {};
    const ParsedFile* file = find(path);
    if (!file)
        return names;
    Checker checker(*this, *file);
    std::set<std::string> seen = {};
    auto add = [&](const std::string& name, const Target& target) {
        // The first entry for a name wins, so a local hides a module name and a module name hides
        // a builtin, just as in lookup().
        if (!seen.insert(name).second)
            return;
        VisibleName visible{name};
        switch (target.kind) {
        case TargetKind::Function:
            visible.kind = VisibleName::Kind::Function;
            break;
        case TargetKind::Parameter:
            visible.kind = VisibleName::Kind::Parameter;
            break;
        case TargetKind::KorvoModule:
            visible.kind = VisibleName::Kind::Module;
            break;
        case TargetKind::Api:
        case TargetKind::Builtin:
            // Both kinds of target carry an API entry, so it can be read without a null check.
            visible.kind = target.api->kind == ApiKind::Class      ? VisibleName::Kind::Class
                           : target.api->kind == ApiKind::Constant ? VisibleName::Kind::Constant
                                                                   : VisibleName::Kind::Function;
            break;
        default:
            visible.kind = VisibleName::Kind::Variable;
        }
        visible.detail = target_signature(target);
        visible.doc = target_doc(target);
        names.push_back(std::move(visible));
    };
    if (const Stmt* def = enclosing_function(*file, line)) {
        // The scope covers the whole function, so a local that is first assigned below the given
        // line is listed too.
        Scope scope = checker.function_scope(*def);
        for (const auto& [name, target] : scope.locals)
            add(name, target);
    }
    Scope module_scope{file};
    for (const auto& [name, entry] : file->names) {
        const Target target = checker.lookup(name, module_scope, false);
        // A name that resolves to nothing, for instance an import from a module that could not be
        // loaded, is still listed, as a variable without a type.
        add(name, target.kind == TargetKind::None ? Target{TargetKind::Variable, name} : target);
    }
    if (file->korvo_import)
        add("korvo", {TargetKind::KorvoModule, "korvo"});
    for (const ApiEntry& builtin : builtins())
        add(std::string(builtin.name),
            {TargetKind::Builtin, std::string(builtin.name), {}, {}, nullptr, &builtin});
    return names;
}

// Takes a dotted name already split into its parts. A single part is looked up as a name; with
// more, the last is resolved as a member of the rest. An empty list or a file that is not loaded
// gives an empty Target.
Target Program::resolve(const std::string& path, int line, const std::vector<std::string>& dotted) const {
    const ParsedFile* file = find(path);
    if (!file || dotted.empty())
        return {};
    Checker checker(*this, *file);
    const Stmt* def = enclosing_function(*file, line);
    Scope scope = def ? checker.function_scope(*def) : Scope{file};
    // Build the expression a.b.c and ask the checker what its last part means.
    ExprPtr expr = std::make_unique<Expr>();
    expr->kind = ExprKind::Name;
    expr->text = dotted[0];
    if (dotted.size() == 1)
        return checker.lookup(dotted[0], scope, false);
    // Nests all parts but the last: for a, b, c the loop runs once and produces a.b, and c is
    // passed to member_target() as the member.
    for (std::size_t index = 1; index + 1 < dotted.size(); ++index) {
        ExprPtr attribute = std::make_unique<Expr>();
        attribute->kind = ExprKind::Attribute;
        attribute->text = dotted[index];
        attribute->operands.push_back(std::move(expr));
        expr = std::move(attribute);
    }
    return checker.member_target(*expr, dotted.back(), scope, false);
}

// Offers what can follow the dot after an object: the functions, classes and constants of the
// korvo module, or the methods of the class recorded as the object's type.
std::vector<VisibleName> Program::members(const std::string& path, int line,
                                          const std::vector<std::string>& object) const {
    std::vector<VisibleName> names = {};
    const Target target = resolve(path, line, object);
    auto add = [&](const ApiEntry& entry, VisibleName::Kind kind) {
        names.push_back({std::string(entry.short_name()), kind, entry.signature(), std::string(entry.doc)});
    };
    if (target.kind == TargetKind::KorvoModule) {
        for (const ApiEntry& entry : korvo_api()) {
            // Methods are listed under their class and not under the module.
            if (entry.kind == ApiKind::Method)
                continue;
            add(entry, entry.kind == ApiKind::Class      ? VisibleName::Kind::Class
                       : entry.kind == ApiKind::Constant ? VisibleName::Kind::Constant
                                                         : VisibleName::Kind::Function);
        }
        return names;
    }
    for (const ApiEntry* method : methods_of(target.type))
        add(*method, VisibleName::Kind::Method);
    return names;
}

// Constants and variables are not callable. A true result for an API or builtin target guarantees
// a non-null entry, which target_parameters() relies on.
bool target_callable(const Target& target) {
    if (target.kind == TargetKind::Function)
        return target.function != nullptr;
    return (target.kind == TargetKind::Api || target.kind == TargetKind::Builtin) && target.api &&
           target.api->kind != ApiKind::Constant;
}

// Gives one label per parameter, such as "times: int", or just the name when a project function
// leaves it unannotated. A target that cannot be called gives an empty list.
std::vector<std::string> target_parameters(const Target& target) {
    std::vector<std::string> labels = {};
    if (target.kind == TargetKind::Function && target.function) {
        for (const Parameter& parameter : target.function->parameters)
            labels.push_back(parameter.annotation ? parameter.name + ": " + parameter.annotation->name
                                                  : parameter.name);
    } else if (target_callable(target)) {
        for (const ApiParameter& parameter : target.api->parameters)
            labels.push_back(std::string(parameter.name) + ": " + std::string(parameter.type));
    }
    return labels;
}

// Variables and parameters show their type only when it is known. For API and builtin targets the
// entry must be set, since it is read without a check.
std::string target_signature(const Target& target) {
    switch (target.kind) {
    case TargetKind::Function:
        return target.function ? describe_function(*target.function) : "def " + target.name;
    case TargetKind::Variable:
        return target.name + (target.type.empty() ? "" : ": " + target.type);
    case TargetKind::Parameter:
        return "(parameter) " + target.name + (target.type.empty() ? "" : ": " + target.type);
    case TargetKind::KorvoModule:
        return "module korvo";
    case TargetKind::Module:
        return "module " + target.name;
    case TargetKind::Api:
        if (target.api->kind == ApiKind::Class)
            return "class " + target.api->signature();
        // A method's entry is named Class.method, so the text before the dot is the class, which
        // is put in front of the signature.
        if (target.api->kind == ApiKind::Method)
            return "def " + std::string(target.api->name.substr(0, target.api->name.find('.'))) + "." +
                   target.api->signature();
        if (target.api->kind == ApiKind::Constant)
            return "korvo." + target.api->signature();
        return "def korvo." + target.api->signature();
    case TargetKind::Builtin:
        return "def " + target.api->signature();
    case TargetKind::None:
        return {};
    }
    return {};
}

// Project functions supply their own doc text, and API and builtin targets that of their entry.
// Variables, parameters and project modules have none.
std::string target_doc(const Target& target) {
    if (target.kind == TargetKind::Function && target.function)
        return target.function->doc;
    if (target.kind == TargetKind::KorvoModule)
        return "The korvo runtime: timing, GPIO pins, serial ports.";
    if (target.api)
        return std::string(target.api->doc);
    return {};
}

} // namespace korvo_standin
