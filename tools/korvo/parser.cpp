/*
 * Turns source text into a Module by recursive descent over the tokens of tokenize(). Statement
 * methods read one construct each and call the expression methods, which are layered from the
 * loosest operator to the tightest; all of them share one cursor, index_, that moves forward only.
 * A construct that cannot be read ends in fail(), which records a problem and throws to the
 * nearest statement(), where synchronize() finds the next place to go on. A problem that leaves
 * the structure readable goes through report(), and the node is still built. The problems of lexer
 * and parser come back sorted together in the Module next to the statements that could be read.
 */
#include "lexer.h"
#include "syntax.h"

#include <algorithm>
#include <array>

namespace korvo_standin {

namespace {

// Thrown after a problem has been recorded, to give up on the current statement. It never
// leaves this file.
struct Abandon {};

// Refused at the start of a statement with a message that names the word. Further inside an
// expression these keywords end in atom()'s "expected an expression", apart from lambda, which has
// its own message there too.
constexpr std::array unsupported_statements = {"class",    "try",    "with",   "lambda", "del",
                                               "raise",    "assert", "yield",  "async",  "await",
                                               "nonlocal", "except", "finally"};
constexpr std::array augmented = {"+=", "-=", "*=", "/=", "//=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**="};

// Covers everything from the start of first to the end of last, so the arguments must be given in
// source order.
Span join(const Span& first, const Span& last) {
    return {first.line, first.column, last.end_line, last.end_column};
}

// Good for one run(): it moves the lexer's problems out and leaves the cursor on the End token.
// The tokens are not changed after construction, so the methods can keep references to them across
// advance().
class Parser {
  public:
    explicit Parser(TokenList tokens)
        : tokens_(std::move(tokens.tokens)), lexer_problems_(std::move(tokens.diagnostics)) {}

    // statement() moves past at least one token on each call, directly or through synchronize(),
    // which is what brings this loop to the End token.
    Module run() {
        Module module;
        while (!at(TokenKind::End))
            statement(module.body);
        // Moved only after the loop, because report() looks into lexer_problems_ during the whole
        // parse.
        module.diagnostics = std::move(lexer_problems_);
        for (Diagnostic& diagnostic : problems_)
            module.diagnostics.push_back(std::move(diagnostic));
        // The two lists were appended one after the other, so they are merged by line and column
        // here. Being stable, the sort leaves problems at the same position in the order they were
        // added.
        std::stable_sort(module.diagnostics.begin(), module.diagnostics.end(),
                         [](const Diagnostic& a, const Diagnostic& b) {
                             return a.span.line != b.span.line ? a.span.line < b.span.line
                                                               : a.span.column < b.span.column;
                         });
        return module;
    }

  private:
    std::vector<Token> tokens_;
    Diagnostics lexer_problems_;
    Diagnostics problems_;
    std::size_t index_ = 0;
    // At zero, break and continue are reported. A function body starts again from zero, since a
    // loop around the def does not count for it.
    int loop_depth_ = 0;
    // At zero, a return is reported; above zero, a def is.
    int function_depth_ = 0;

    const Token& current() const { return tokens_[index_]; }
    // The token consumed last, from which spans take their end. Before anything is consumed it is
    // the first token.
    const Token& previous() const { return tokens_[index_ ? index_ - 1 : 0]; }
    bool at(TokenKind kind) const { return current().kind == kind; }
    bool at_operator(std::string_view spelling) const { return current().is_operator(spelling); }
    bool at_keyword(std::string_view spelling) const { return current().is_keyword(spelling); }
    // Returns the token it moves past. It stays put on End, so current() remains valid however
    // often this is called at the end of the input, provided the token list ends with an End
    // token.
    const Token& advance() {
        const Token& token = tokens_[index_];
        if (token.kind != TokenKind::End)
            ++index_;
        return token;
    }

    // Everything after a bracket that is never closed reads as inside it; the bracket is the
    // one problem worth telling.
    bool after_unclosed_bracket(const Span& span) const {
        // Tied to the wording of the lexer's message: if that ending changes, this finds nothing
        // and the follow-up problems appear again. A span that starts exactly at the bracket
        // counts as after it.
        return std::any_of(lexer_problems_.begin(), lexer_problems_.end(), [&](const Diagnostic& d) {
            return d.message.ends_with("was never closed") &&
                   (d.span.line < span.line || (d.span.line == span.line && d.span.column <= span.column));
        });
    }

    bool lexer_reported(int line) const {
        return std::any_of(lexer_problems_.begin(), lexer_problems_.end(),
                           [line](const Diagnostic& d) { return d.span.line == line; });
    }

    // One problem per line is enough: what follows an error on the same line is usually noise.
    void report(const Span& span, std::string message) {
        // Only the latest parser problem is compared, which is enough while problems come in
        // source order. The lexer's problems are searched in full, as they were all found before
        // parsing began.
        if ((!problems_.empty() && problems_.back().span.line == span.line) || lexer_reported(span.line) ||
            after_unclosed_bracket(span))
            return;
        problems_.push_back({Severity::Error, span, std::move(message)});
    }
    // Throws even when report() drops the message, so the statement is given up whether or not the
    // user sees this problem.
    [[noreturn]] void fail(const Span& span, std::string message) {
        report(span, std::move(message));
        throw Abandon{};
    }
    [[noreturn]] void fail_here(std::string message) { fail(current().span, std::move(message) + found()); }

    // The tail of fail_here()'s messages, as in "expected ')', found ':'". Line and block tokens
    // are put in words, and a string is named by its kind without showing its text.
    std::string found() const {
        const Token& token = current();
        switch (token.kind) {
        case TokenKind::Newline:
            return ", found the end of the line";
        case TokenKind::End:
            return ", found the end of the file";
        case TokenKind::Indent:
            return ", found an indent";
        case TokenKind::Dedent:
            return ", found the end of the block";
        case TokenKind::String:
            return ", found a string";
        case TokenKind::Integer:
        case TokenKind::Float:
            return ", found '" + token.text + "'";
        default:
            return ", found '" + token.text + "'";
        }
    }

    void expect_operator(std::string_view spelling) {
        if (!at_operator(spelling))
            fail_here("expected '" + std::string(spelling) + "'");
        advance();
    }
    NameRef expect_name(std::string_view what) {
        if (!at(TokenKind::Name)) {
            // A keyword in place of a name gets its own message: "def if():" gives "'if' is a
            // keyword and cannot be used as a function name".
            if (at(TokenKind::Keyword))
                fail(current().span,
                     "'" + current().text + "' is a keyword and cannot be used as " + std::string(what));
            fail_here("expected " + std::string(what));
        }
        const Token& token = advance();
        return {token.text, token.span};
    }

    // Skips to the start of the next statement. The indented block of a broken compound
    // statement's header is still read, so that its names are known, but its indent is not
    // reported again.
    void synchronize(Block& block) {
        while (!at(TokenKind::End)) {
            if (at(TokenKind::Newline)) {
                advance();
                if (at(TokenKind::Indent)) {
                    advance();
                    // The broken header may have been that of a loop or a function, so both depths
                    // are raised while its block is read; otherwise each break or return in it
                    // would be reported as misplaced.
                    ++loop_depth_;
                    ++function_depth_;
                    // The statements go into the surrounding block, as there is no node for the
                    // broken header to hold them.
                    while (!at(TokenKind::Dedent) && !at(TokenKind::End))
                        statement(block);
                    --function_depth_;
                    --loop_depth_;
                    if (at(TokenKind::Dedent))
                        advance();
                }
                return;
            }
            // Left for the caller: a Dedent has to end the loop of the block being read, and
            // statement() deals with an Indent.
            if (at(TokenKind::Dedent) || at(TokenKind::Indent))
                return;
            advance();
        }
    }

    void statement(Block& block) {
        // The indented lines are read into the same block and their Dedent is taken with them. For
        // "x = 1" followed by an indented "y = 2", both assignments end up side by side after one
        // report.
        if (at(TokenKind::Indent)) {
            report(current().span, "unexpected indent");
            advance();
            while (!at(TokenKind::Dedent) && !at(TokenKind::End))
                statement(block);
            if (at(TokenKind::Dedent))
                advance();
            return;
        }
        // The loops of nested blocks stop at a Dedent before they call this, so one that arrives
        // here comes from run(). It must be consumed, or run() would never get past it.
        if (at(TokenKind::Dedent) || at(TokenKind::Newline)) {
            advance();
            return;
        }
        // The statement under construction is lost when Abandon is thrown, but what simple_line()
        // has already pushed stays: "x = 1; y = )" leaves the first assignment in the block.
        try {
            if (at_keyword("def"))
                block.push_back(function());
            else if (at_keyword("if"))
                block.push_back(if_statement());
            else if (at_keyword("while"))
                block.push_back(while_statement());
            else if (at_keyword("for"))
                block.push_back(for_statement());
            else
                simple_line(block);
        } catch (const Abandon&) {
            synchronize(block);
        }
    }

    // Reads one logical line of statements separated by semicolons, along with its Newline. A
    // semicolon right before the Newline is accepted.
    void simple_line(Block& block) {
        block.push_back(simple_statement());
        while (at_operator(";")) {
            advance();
            if (at(TokenKind::Newline))
                break;
            block.push_back(simple_statement());
        }
        if (!at(TokenKind::Newline) && !at(TokenKind::End))
            fail_here("expected the end of the statement");
        // Takes the Newline. On End this does nothing, so a last line that lacks a Newline is read
        // like the others.
        advance();
    }

    std::unique_ptr<Stmt> make(StmtKind kind, const Span& start) {
        auto statement = std::make_unique<Stmt>();
        statement->kind = kind;
        statement->span = start;
        return statement;
    }
    // Ends the span at the token consumed last, so it has to be called before anything that does
    // not belong to the span is read. Compound statements call it before their block, which limits
    // their span to the header without the colon.
    void finish(Stmt& statement) { statement.span = join(statement.span, previous().span); }

    std::unique_ptr<Stmt> simple_statement() {
        // Stays valid after advance(), because it refers to an element of tokens_ and not to the
        // cursor.
        const Token& first = current();
        for (std::string_view word : unsupported_statements)
            if (first.is_keyword(word))
                fail(first.span, "'" + first.text + "' is not supported by korvo");
        if (first.kind == TokenKind::Keyword) {
            const std::string word = first.text;
            if (word == "pass" || word == "break" || word == "continue") {
                advance();
                // Reported without giving up: the statement itself is well formed, so its node is
                // built and the rest of the line is still read.
                if (word != "pass" && loop_depth_ == 0)
                    report(first.span, "'" + word + "' outside a loop");
                auto statement = make(word == "pass"    ? StmtKind::Pass
                                      : word == "break" ? StmtKind::Break
                                                        : StmtKind::Continue,
                                      first.span);
                return statement;
            }
            if (word == "return") {
                auto statement = make(StmtKind::Return, first.span);
                advance();
                if (function_depth_ == 0)
                    report(first.span, "'return' outside a function");
                // A bare return leaves value null, so users of the tree have to test it.
                if (!at(TokenKind::Newline) && !at_operator(";") && !at(TokenKind::End))
                    statement->value = expression();
                finish(*statement);
                return statement;
            }
            if (word == "import")
                return import_statement();
            if (word == "from")
                return from_import();
            if (word == "global") {
                auto statement = make(StmtKind::Global, first.span);
                advance();
                statement->names.push_back(expect_name("a name"));
                while (at_operator(",")) {
                    advance();
                    statement->names.push_back(expect_name("a name"));
                }
                finish(*statement);
                return statement;
            }
            // if_statement() consumes the branches that belong to it, so an else or elif that
            // starts a statement has no if to go with.
            if (word == "else" || word == "elif")
                fail(first.span, "'" + word + "' without a matching 'if'");
        }
        // Other statements all start with an expression, and the token after it decides which kind
        // it is. Keywords that begin an expression, such as not or True, also come through here.
        const Span start = first.span;
        ExprPtr expr = expression();
        if (at_operator(","))
            fail(current().span, "tuples are not supported by korvo");
        // Only a bare name can be annotated. "a.b: T" falls through to an expression statement,
        // and simple_line() then stops at the colon with "expected the end of the statement, found
        // ':'".
        if (at_operator(":") && expr->kind == ExprKind::Name) {
            auto statement = make(StmtKind::AnnAssign, start);
            advance();
            statement->annotation = annotation();
            statement->target = std::move(expr);
            if (at_operator("=")) {
                advance();
                statement->value = expression();
            }
            finish(*statement);
            return statement;
        }
        if (at_operator("=")) {
            // Has to come before expr is moved into the statement.
            check_target(*expr);
            auto statement = make(StmtKind::Assign, start);
            advance();
            statement->target = std::move(expr);
            statement->value = expression();
            // In "a = b = 0" the value read is b, and the second "=" is refused here.
            if (at_operator("="))
                fail(current().span, "chained assignment is not supported by korvo");
            finish(*statement);
            return statement;
        }
        for (std::string_view spelling : augmented) {
            if (at_operator(spelling)) {
                check_target(*expr);
                auto statement = make(StmtKind::AugAssign, start);
                // Stored as spelled, equals sign included: "x += 1" keeps "+=".
                statement->augmented_operator = advance().text;
                statement->target = std::move(expr);
                statement->value = expression();
                finish(*statement);
                return statement;
            }
        }
        auto statement = make(StmtKind::Expression, start);
        statement->value = std::move(expr);
        finish(*statement);
        return statement;
    }

    // Names, attributes and subscripts can be assigned to; for something like "f() = 1" the
    // statement is abandoned.
    void check_target(const Expr& target) {
        if (target.kind != ExprKind::Name && target.kind != ExprKind::Attribute &&
            target.kind != ExprKind::Subscript)
            fail(target.span, "cannot assign to this expression");
    }

    // Joins the parts into one name with one span: "pkg.util" gives the name "pkg.util", from the
    // p to the final l. A dot with no name after it is an error.
    NameRef dotted_name(std::string_view what) {
        NameRef name = expect_name(what);
        while (at_operator(".")) {
            advance();
            NameRef part = expect_name(what);
            name.name += "." + part.name;
            name.span = join(name.span, part.span);
        }
        return name;
    }

    std::unique_ptr<Stmt> import_statement() {
        auto statement = make(StmtKind::Import, current().span);
        advance();
        statement->module = dotted_name("a module name");
        if (at_keyword("as"))
            fail(current().span, "'import … as' is not supported by korvo");
        if (at_operator(","))
            fail(current().span, "import one module per line");
        finish(*statement);
        // Reported after the statement is complete, so the import stays in the tree under the
        // module name that was written.
        if (statement->module.name != "korvo")
            report(statement->module.span,
                   "only 'import korvo' is supported; import from project modules with 'from " +
                       statement->module.name + " import NAME'");
        return statement;
    }

    std::unique_ptr<Stmt> from_import() {
        auto statement = make(StmtKind::FromImport, current().span);
        advance();
        if (at_operator("."))
            fail(current().span, "relative imports are not supported by korvo");
        statement->module = dotted_name("a module name");
        if (!at_keyword("import"))
            fail_here("expected 'import'");
        advance();
        if (at_operator("*"))
            fail(current().span, "'import *' is not supported by korvo; name what you import");
        // Inside parentheses the list may end with a comma. Without them, "from m import a," fails
        // with "expected a name to import, found the end of the line".
        const bool parenthesized = at_operator("(");
        if (parenthesized)
            advance();
        statement->names.push_back(expect_name("a name to import"));
        while (at_operator(",")) {
            advance();
            if (parenthesized && at_operator(")"))
                break;
            statement->names.push_back(expect_name("a name to import"));
        }
        // Checked once after the loop: in "from m import a as b, c" there is no comma after a, so
        // the loop has already stopped at as.
        if (at_keyword("as"))
            fail(current().span, "'import … as' is not supported by korvo");
        if (parenthesized)
            expect_operator(")");
        finish(*statement);
        return statement;
    }

    // A type is None or a dotted name and nothing more, so in "x: list[int]" reading stops at the
    // bracket and simple_line() reports it.
    Annotation annotation() {
        // None is a keyword token, which expect_name() would refuse. Braced initializers are
        // evaluated from left to right, so advance() has already moved on when previous() is read
        // and both refer to None.
        NameRef name = at_keyword("None") ? NameRef{advance().text, previous().span} : dotted_name("a type");
        return {name.name, name.span};
    }

    // Reads the colon and then either the rest of the line or an indented block. The one-line form
    // takes simple statements only: "if a: if b: c" fails at the second if with "expected an
    // expression".
    Block block() {
        expect_operator(":");
        Block body;
        if (!at(TokenKind::Newline)) {
            simple_line(body);
            return body;
        }
        advance();
        if (!at(TokenKind::Indent)) {
            // The next token is not consumed. The header keeps an empty body, and the line that
            // should have been indented is read as the statement after it.
            report(current().span, "expected an indented block");
            return body;
        }
        advance();
        while (!at(TokenKind::Dedent) && !at(TokenKind::End))
            statement(body);
        if (at(TokenKind::Dedent))
            advance();
        return body;
    }

    std::unique_ptr<Stmt> function() {
        auto statement = make(StmtKind::Def, current().span);
        advance();
        if (function_depth_ > 0)
            report(statement->span, "nested functions are not supported by korvo");
        statement->name = expect_name("a function name");
        expect_operator("(");
        // Testing for the closing parenthesis on each round allows an empty list and a comma after
        // the last parameter.
        while (!at_operator(")")) {
            Parameter parameter;
            if (at_operator("*") || at_operator("**"))
                fail(current().span, "'*' parameters are not supported by korvo");
            NameRef name = expect_name("a parameter name");
            parameter.name = name.name;
            parameter.span = name.span;
            // Reported only, and the parameter is still added below, so the list can hold the same
            // name twice and keeps its positions.
            for (const Parameter& other : statement->parameters)
                if (other.name == parameter.name)
                    report(name.span, "duplicate parameter '" + name.name + "'");
            if (at_operator(":")) {
                advance();
                parameter.annotation = annotation();
            }
            if (at_operator("="))
                fail(current().span, "default values are not supported by korvo");
            statement->parameters.push_back(std::move(parameter));
            if (!at_operator(","))
                break;
            advance();
        }
        expect_operator(")");
        if (at_operator("->")) {
            advance();
            statement->returns = annotation();
        }
        finish(*statement);
        const int saved_loops = loop_depth_;
        loop_depth_ = 0;
        ++function_depth_;
        statement->body = block();
        --function_depth_;
        loop_depth_ = saved_loops;
        // The doc text comes from a body whose first statement is a string on its own; that
        // statement also stays in the body. The test for an empty body is needed because block()
        // returns one when the indent is missing.
        if (!statement->body.empty() && statement->body.front()->kind == StmtKind::Expression &&
            statement->body.front()->value->kind == ExprKind::String)
            statement->doc = statement->body.front()->value->text;
        return statement;
    }

    // conditions and blocks run in parallel: conditions[i] guards blocks[i], with the if at index
    // 0 and each elif after it. Without an else, orelse stays empty.
    std::unique_ptr<Stmt> if_statement() {
        auto statement = make(StmtKind::If, current().span);
        advance();
        statement->conditions.push_back(expression());
        // Called before the first block, so the span covers the if and its first condition and
        // none of the branches.
        finish(*statement);
        statement->blocks.push_back(block());
        while (at_keyword("elif")) {
            advance();
            statement->conditions.push_back(expression());
            statement->blocks.push_back(block());
        }
        if (at_keyword("else")) {
            advance();
            statement->orelse = block();
        }
        return statement;
    }

    std::unique_ptr<Stmt> while_statement() {
        auto statement = make(StmtKind::While, current().span);
        advance();
        // The single condition goes into the same list that an if uses, at index 0.
        statement->conditions.push_back(expression());
        finish(*statement);
        ++loop_depth_;
        statement->body = block();
        --loop_depth_;
        if (at_keyword("else"))
            fail(current().span, "'while … else' is not supported by korvo");
        return statement;
    }

    std::unique_ptr<Stmt> for_statement() {
        auto statement = make(StmtKind::For, current().span);
        advance();
        statement->name = expect_name("a loop variable");
        if (at_operator(","))
            fail(current().span, "a for loop takes one loop variable");
        if (!at_keyword("in"))
            fail_here("expected 'in'");
        advance();
        statement->value = expression();
        const Expr& iterable = *statement->value;
        // operands[0] of a call is the function and the arguments follow it. Parentheses leave no
        // node of their own, so "(range(3))" passes as well.
        const bool is_range = iterable.kind == ExprKind::Call &&
                              iterable.operands[0]->kind == ExprKind::Name &&
                              iterable.operands[0]->text == "range";
        if (!is_range)
            report(iterable.span, "a for loop runs over range(…)");
        else if (iterable.operands.size() < 2 || iterable.operands.size() > 4)
            report(iterable.span, "range takes 1 to 3 arguments, " +
                                      std::to_string(iterable.operands.size() - 1) + " given");
        finish(*statement);
        ++loop_depth_;
        statement->body = block();
        --loop_depth_;
        if (at_keyword("else"))
            fail(current().span, "'for … else' is not supported by korvo");
        return statement;
    }

    // --- expressions ---------------------------------------------------------------------------

    ExprPtr node(ExprKind kind, const Span& span) {
        auto expr = std::make_unique<Expr>();
        expr->kind = kind;
        expr->span = span;
        return expr;
    }

    // The entry for a whole expression wherever one is allowed. No accepted statement has an if
    // directly after an expression, so one found here must belong to a conditional expression.
    ExprPtr expression() {
        ExprPtr expr = or_expression();
        if (at_keyword("if"))
            fail(current().span, "conditional expressions are not supported by korvo");
        return expr;
    }

    // Reads a chain of one word into a single flat node, with operand reading the next tighter
    // level. "a or b or c" becomes one Or with three operands, and "a or b and c" an Or of a and
    // an And. With no such word the operand is returned as it is.
    ExprPtr logical(ExprKind kind, std::string_view word, ExprPtr (Parser::*operand)()) {
        ExprPtr first = (this->*operand)();
        if (!at_keyword(word))
            return first;
        ExprPtr expr = node(kind, first->span);
        expr->operands.push_back(std::move(first));
        while (at_keyword(word)) {
            advance();
            expr->operands.push_back((this->*operand)());
        }
        expr->span = join(expr->span, expr->operands.back()->span);
        return expr;
    }
    ExprPtr or_expression() { return logical(ExprKind::Or, "or", &Parser::and_expression); }
    ExprPtr and_expression() { return logical(ExprKind::And, "and", &Parser::not_expression); }

    // Binds looser than a comparison, so "not a == b" negates the whole comparison. It calls
    // itself for the operand, which allows "not not a".
    ExprPtr not_expression() {
        if (!at_keyword("not"))
            return comparison();
        const Span start = advance().span;
        ExprPtr expr = node(ExprKind::Not, start);
        expr->operands.push_back(not_expression());
        expr->span = join(start, expr->operands.back()->span);
        return expr;
    }

    // A chain stays in one node with one operand more than operators: "a < b <= c" holds the
    // operands a, b, c and the operators "<", "<=". The tree does not split it into pairs.
    ExprPtr comparison() {
        static constexpr std::array comparisons = {"<", ">", "==", "!=", "<=", ">="};
        ExprPtr first = binary(0);
        // Also refuses in and is, both after the first operand and after each later one. The in of
        // a for loop is not affected, as its variable is read by expect_name().
        auto is_comparison = [&] {
            if (at_keyword("in") || at_keyword("is"))
                fail(current().span, "'" + current().text + "' is not supported by korvo");
            return std::any_of(comparisons.begin(), comparisons.end(),
                               [&](const char* op) { return at_operator(op); });
        };
        if (!is_comparison())
            return first;
        ExprPtr expr = node(ExprKind::Compare, first->span);
        expr->operands.push_back(std::move(first));
        while (is_comparison()) {
            expr->operators.push_back(advance().text);
            expr->operands.push_back(binary(0));
        }
        expr->span = join(expr->span, expr->operands.back()->span);
        return expr;
    }

    // The binary operator levels from | down to * / // %.
    ExprPtr binary(int level) {
        // Indexed by level, with the loosest binding first. "@" is listed so that it is recognised
        // where an operator may stand and gets its own message.
        static const std::vector<std::vector<std::string_view>> levels = {
            {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "//", "%", "@"}};
        if (level == static_cast<int>(levels.size()))
            return unary();
        // Each operand is read one level tighter and the result becomes the left side of the next
        // round, so operators of a level group to the left: "a - b - c" becomes (a - b) - c. In "a
        // + b * c", level 4 reads a, and its right operand at level 5 takes all of "b * c".
        ExprPtr left = binary(level + 1);
        while (true) {
            const auto& ops = levels[static_cast<std::size_t>(level)];
            auto op = std::find_if(ops.begin(), ops.end(),
                                   [&](std::string_view spelling) { return at_operator(spelling); });
            if (op == ops.end())
                return left;
            if (*op == "@")
                fail(current().span, "'@' is not supported by korvo");
            // The span is copied from left before left is moved into the new node.
            ExprPtr expr = node(ExprKind::Binary, left->span);
            expr->text = advance().text;
            expr->operands.push_back(std::move(left));
            expr->operands.push_back(binary(level + 1));
            expr->span = join(expr->span, expr->operands.back()->span);
            left = std::move(expr);
        }
    }

    // A sign applies to the whole power after it, so "-a ** b" is the negation of "a ** b". The
    // right side of a power is read by unary() again, which allows "2 ** -1" and groups "a ** b **
    // c" as a ** (b ** c).
    ExprPtr unary() {
        if (at_operator("-") || at_operator("+") || at_operator("~")) {
            const Token& op = advance();
            ExprPtr expr = node(ExprKind::Unary, op.span);
            expr->text = op.text;
            expr->operands.push_back(unary());
            expr->span = join(op.span, expr->operands.back()->span);
            return expr;
        }
        ExprPtr base = primary();
        if (!at_operator("**"))
            return base;
        ExprPtr expr = node(ExprKind::Binary, base->span);
        expr->text = advance().text;
        expr->operands.push_back(std::move(base));
        expr->operands.push_back(unary());
        expr->span = join(expr->span, expr->operands.back()->span);
        return expr;
    }

    // Wraps the atom in one node per suffix, the earliest innermost: "a.b[0](x)" is a call of a
    // subscript of an attribute. What a suffix applies to is operands[0] of its node.
    ExprPtr primary() {
        ExprPtr expr = atom();
        while (true) {
            if (at_operator("(")) {
                advance();
                ExprPtr call = node(ExprKind::Call, expr->span);
                call->operands.push_back(std::move(expr));
                while (!at_operator(")")) {
                    // Looking one token ahead stays in range because the current token is a name
                    // and End still follows. "f(a == b)" is not caught, since "==" is a token of
                    // its own.
                    if (at(TokenKind::Name) && tokens_[index_ + 1].is_operator("="))
                        fail(current().span, "keyword arguments are not supported by korvo");
                    if (at_operator("*") || at_operator("**"))
                        fail(current().span, "'*' arguments are not supported by korvo");
                    call->operands.push_back(expression());
                    if (!at_operator(","))
                        break;
                    advance();
                }
                expect_operator(")");
                call->span = join(call->span, previous().span);
                expr = std::move(call);
            } else if (at_operator(".")) {
                advance();
                NameRef name = expect_name("an attribute name");
                // span covers the whole "a.b", while name_span below marks only the part after the
                // dot. The join must be done before expr is moved.
                ExprPtr attribute = node(ExprKind::Attribute, join(expr->span, name.span));
                attribute->text = name.name;
                attribute->name_span = name.span;
                attribute->operands.push_back(std::move(expr));
                expr = std::move(attribute);
            } else if (at_operator("[")) {
                advance();
                ExprPtr subscript = node(ExprKind::Subscript, expr->span);
                subscript->operands.push_back(std::move(expr));
                // One index is read: "a[]" fails inside expression(), and "a[1, 2]" fails below
                // with "expected ']', found ','".
                subscript->operands.push_back(expression());
                if (at_operator(":"))
                    fail(current().span, "slices are not supported by korvo");
                expect_operator("]");
                subscript->span = join(subscript->span, previous().span);
                expr = std::move(subscript);
            } else {
                return expr;
            }
        }
    }

    ExprPtr atom() {
        const Token& token = current();
        switch (token.kind) {
        case TokenKind::Name: {
            advance();
            ExprPtr expr = node(ExprKind::Name, token.span);
            expr->text = token.text;
            return expr;
        }
        case TokenKind::Integer: {
            advance();
            ExprPtr expr = node(ExprKind::Integer, token.span);
            expr->integer = token.integer;
            expr->text = token.text;
            return expr;
        }
        case TokenKind::Float: {
            advance();
            ExprPtr expr = node(ExprKind::Float, token.span);
            expr->real = token.real;
            expr->text = token.text;
            return expr;
        }
        case TokenKind::String: {
            ExprPtr expr = node(ExprKind::String, token.span);
            // Adjacent strings become one node: "ab" "cd" gives the text abcd and a span over
            // both. The text is read before advance() moves on.
            while (at(TokenKind::String)) {
                expr->text += current().text;
                expr->span = join(expr->span, advance().span);
            }
            return expr;
        }
        case TokenKind::Keyword:
            if (token.text == "True" || token.text == "False") {
                advance();
                ExprPtr expr = node(ExprKind::Bool, token.span);
                expr->boolean = token.text == "True";
                return expr;
            }
            if (token.text == "None") {
                advance();
                return node(ExprKind::None, token.span);
            }
            if (token.text == "lambda")
                fail(token.span, "'lambda' is not supported by korvo");
            // fail_here() does not return, so this case does not run on into the next one.
            fail_here("expected an expression");
        case TokenKind::Operator:
            if (token.text == "(") {
                const Span start = advance().span;
                if (at_operator(")"))
                    fail(join(start, current().span), "tuples are not supported by korvo");
                ExprPtr inner = expression();
                if (at_operator(","))
                    fail(current().span, "tuples are not supported by korvo");
                expect_operator(")");
                // Parentheses only widen the span of the inner expression. The grouping survives
                // in the shape of the tree: "(a or b) or c" is an Or whose first operand is
                // another Or, not one node with three operands.
                inner->span = join(start, previous().span);
                return inner;
            }
            if (token.text == "[") {
                ExprPtr list = node(ExprKind::List, advance().span);
                // Accepts an empty list and a comma after the last element.
                while (!at_operator("]")) {
                    list->operands.push_back(expression());
                    if (!at_operator(","))
                        break;
                    advance();
                }
                expect_operator("]");
                list->span = join(list->span, previous().span);
                return list;
            }
            if (token.text == "{")
                fail(token.span, "dictionaries and sets are not supported by korvo");
            fail_here("expected an expression");
        default:
            fail_here("expected an expression");
        }
    }
};

} // namespace

// Syntax errors do not leave this function as exceptions, as Abandon is thrown and caught within
// statement(). Callers have to look at the diagnostics of the result to know whether the body is
// complete.
Module parse(std::string_view source) {
    return Parser(tokenize(source)).run();
}

} // namespace korvo_standin
