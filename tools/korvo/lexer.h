#pragma once

// The tokenizer of korvo's Python subset: names, keywords, numbers, strings, operators, and the
// NEWLINE / INDENT / DEDENT structure of Python's indentation.

#include "source.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

enum class TokenKind { Name, Keyword, Integer, Float, String, Operator, Newline, Indent, Dedent, End };

struct Token {
    TokenKind kind = TokenKind::End;
    // The source text of names, keywords and operators; the decoded value of a string.
    std::string text = {};
    std::uint64_t integer = 0;
    double real = 0;
    Span span = {};

    bool is(TokenKind other, std::string_view spelling) const { return kind == other && text == spelling; }
    bool is_operator(std::string_view spelling) const { return is(TokenKind::Operator, spelling); }
    bool is_keyword(std::string_view spelling) const { return is(TokenKind::Keyword, spelling); }
};

struct TokenList {
    std::vector<Token> tokens = {}; // always ends with End
    Diagnostics diagnostics = {};
};

bool is_keyword(std::string_view word);

TokenList tokenize(std::string_view source);

} // namespace korvo_standin
