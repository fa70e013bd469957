/*
 * Turns a token kind into its display text by using the kind's number as an index into a constant
 * table.
 */
#include "query/parser/token.h"

#include <array>

namespace velkor::query {

namespace {

// Entries sit at the number of their TokenKind: kMatch is 9, so "MATCH" has to stay at index 9. A
// kind inserted into the enum needs its text at the same position.
constexpr std::array<std::string_view, 75> kTokenTexts = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL",
    "identifier", "identifier", "parameter",
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP",
    "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH",
    "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS",
    "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END",
    "+", "-", "*", "/", "%", "^",
    "=", "<>", "<", ">", "<=", ">=", "=~",
    ".", ",", ";", ":", "::", "|",
    "(", ")", "[", "]", "{", "}",
    "->", "<-", "..",
    "<eof>",
};

}  // namespace

std::string_view token_text(TokenKind kind) {
  return kTokenTexts[static_cast<size_t>(kind)];
}

}  // namespace velkor::query
