#pragma once

// The syntax tree of korvo's Python subset and its parser. The parser recovers at the next
// statement after an error, so one file reports all its problems at once.

#include "source.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

enum class ExprKind {
    Name,
    Integer,
    Float,
    String,
    Bool,
    None,
    List,
    Unary,
    Binary,
    Compare,
    And,
    Or,
    Not,
    Call,
    Attribute,
    Subscript
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind = ExprKind::Name;
    Span span = {};
    // A name, a unary or binary operator, an attribute's name, a string's value.
    std::string text = {};
    // Compare: one operator between each pair of operands.
    std::vector<std::string> operators = {};
    std::uint64_t integer = 0;
    double real = 0;
    bool boolean = false;
    // Unary, Not: the operand; Binary: left, right; Compare, And, Or: all operands; Call: the
    // callee, then the arguments; Attribute: the object; Subscript: the object, the index; List: items.
    std::vector<ExprPtr> operands = {};
    // The attribute's name alone.
    Span name_span = {};
};

// A type written after ":" or "->": a name such as u8 or a dotted name such as korvo.Pin.
struct Annotation {
    std::string name = {};
    Span span = {};
};

struct Parameter {
    std::string name = {};
    Span span = {};
    std::optional<Annotation> annotation = {};
};

struct NameRef {
    std::string name = {};
    Span span = {};
};

enum class StmtKind {
    Expression,
    Assign,
    AugAssign,
    AnnAssign,
    Import,
    FromImport,
    Def,
    Return,
    If,
    While,
    For,
    Break,
    Continue,
    Pass,
    Global
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
    StmtKind kind = StmtKind::Pass;
    Span span = {};
    // Assign, AugAssign, AnnAssign: the target; Expression, Return, assignments: the value;
    // For: the iterable (a call of range).
    ExprPtr target = {};
    ExprPtr value = {};
    std::string augmented_operator; // "+=" …
    std::optional<Annotation> annotation = {};
    // Import and FromImport: the module ("korvo", "lib.util"); FromImport and Global: the names.
    NameRef module = {};
    std::vector<NameRef> names = {};
    // Def: the function's name; For: the loop variable.
    NameRef name = {};
    std::vector<Parameter> parameters = {};
    std::optional<Annotation> returns = {};
    std::string doc = {};
    Block body = {};
    // If: the condition and block of `if` and of each `elif`, then `orelse` for `else`;
    // While: one condition.
    std::vector<ExprPtr> conditions = {};
    std::vector<Block> blocks = {};
    Block orelse = {};
};

struct Module {
    Block body = {};
    Diagnostics diagnostics = {}; // tokenizer and parser errors, in source order
};

Module parse(std::string_view source);

} // namespace korvo_standin
