/*
 * Writes parsed expressions, patterns and MATCH clauses as text by walking the tree and appending
 * to one string. format_expr picks the form from the node kind and recurses into the children.
 * Expressions and patterns call each other: an exists test holds a pattern chain or a MATCH
 * clause, whose property maps and WHERE predicates lead back to format_expr. Text already written
 * is never taken back, so optional parts and separators are decided before the piece they precede.
 */
#include "query/parser/expr_printer.h"

#include "core/float_digits.h"

#include <array>
#include <cmath>
#include <string_view>

#include <charconv>

namespace velkor::query {

namespace {

// format_expr indexes this table with the numeric value of BinaryOp, without a bounds check, so
// the entries must keep the order of the enumerators. The two tables below depend on StringOp and
// QuantifierKind in the same way.
constexpr std::array<std::string_view, 16> kBinaryOpTexts = {
    "+", "-", "*", "/", "%", "^", "AND", "OR", "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};
constexpr std::array<std::string_view, 3> kStringOpTexts = {"STARTS WITH", "ENDS WITH",
                                                            "CONTAINS"};
constexpr std::array<std::string_view, 4> kQuantifierNames = {"all", "any", "none", "single"};

// The exact decimal digits of a finite, integral, non-negative double.
std::string exact_integer_digits(double value) {
  // The bound is 2^63. Below it the cast to uint64_t is exact for an integral value, so only
  // larger numbers need the limb arithmetic.
  if (value < 9223372036854775808.0) return std::to_string(static_cast<uint64_t>(value));
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  // For 1e19 frexp gives exponent 64, so mantissa is 4882812500000000 with 11 doublings left. The
  // limbs start as 500000000 and 4882812 and end as 0, 0 and 10, which prints as 10 followed by
  // eighteen zeros.
  exponent -= 53;  // value = mantissa * 2^exponent, exponent > 0 here
  // Little-endian base-10^9 limbs, doubled `exponent` times.
  std::vector<uint32_t> limbs;
  while (mantissa > 0) {
    limbs.push_back(static_cast<uint32_t>(mantissa % 1000000000));
    mantissa /= 1000000000;
  }
  for (int i = 0; i < exponent; ++i) {
    uint32_t carry = 0;
    for (uint32_t& limb : limbs) {
      const uint64_t doubled = static_cast<uint64_t>(limb) * 2 + carry;
      limb = static_cast<uint32_t>(doubled % 1000000000);
      carry = static_cast<uint32_t>(doubled / 1000000000);
    }
    // A carry out of the top limb becomes a new top limb, so the last limb is never zero and the
    // output has no leading zeros.
    if (carry > 0) limbs.push_back(carry);
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::string limb = std::to_string(limbs[i]);
    // Each lower limb stands for nine digits; a limb of 42 has to print as 000000042 or the digits
    // above it would shift.
    out.append(9 - limb.size(), '0');
    out += limb;
  }
  return out;
}

// A parameter on either side rules out the short forms, so the same parameter twice still prints
// in full as *$n..$n. Only two plain numbers can shrink to *3 or to the bare default.
void format_range(std::string& out, const LengthRange& range) {
  out += '*';
  const RangeBound& lower = range.lower;
  const RangeBound& upper = range.upper;
  auto parameter = [&](const RangeBound& bound) {
    out += '$';
    out += bound.name;
  };
  if (lower.kind == RangeBound::Kind::kParameter) {
    parameter(lower);
    out += "..";
    if (upper.kind == RangeBound::Kind::kParameter) {
      parameter(upper);
    } else if (upper.value != kOpenUpperBound) {
      out += std::to_string(upper.value);
    }
    return;
  }
  if (upper.kind == RangeBound::Kind::kParameter) {
    out += std::to_string(lower.value);
    out += "..";
    parameter(upper);
    return;
  }
  // The unbounded default range `*` (also written `*1..`) prints as "*..".
  if (lower.value == 1 && upper.value == kOpenUpperBound) {
    out += "..";
    return;
  }
  out += std::to_string(lower.value);
  // Equal bounds mean one exact length: 3 and 3 print as *3, while 2 and 5 print as *2..5.
  if (upper.value != lower.value) {
    out += "..";
    if (upper.value != kOpenUpperBound) out += std::to_string(upper.value);
  }
}

// Writes the prefix only together with the expression, so an absent part leaves no stray keyword
// or space. The first dereference opens the optional, the second the box.
void format_optional(std::string& out, std::string_view prefix, const std::optional<Box<Expr>>& expr) {
  if (!expr) return;
  out += prefix;
  format_expr(out, **expr);
}

void format_list(std::string& out, const std::vector<Expr>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    format_expr(out, items[i]);
  }
}

}  // namespace

// Integral magnitudes print all their exact digits plus .0, others the shortest digits placed
// around a decimal point. Exponent notation is not used, so 1e23 prints as
// 99999999999999991611392.0.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  // Infinity has to leave here, since floor(inf) equals inf and would pass for an integral value
  // below.
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // signbit also sees the sign of negative zero, which prints as -0.0.
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == std::floor(magnitude)) {
    out += exact_integer_digits(magnitude);
    out += ".0";
    return out;
  }
  const core::ShortestDigits shortest = core::shortest_digits(magnitude);
  const std::string digits(shortest.digits, static_cast<size_t>(shortest.count));
  const int exponent = shortest.exponent;
  if (exponent < 0) {
    out += "0.";
    // The exponent is the decimal place of the first digit. For 0.0001 the digits are 1 and the
    // exponent is -4, which gives three zeros; for 123.456 the exponent is 2, so the other branch
    // puts three digits before the point.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // A non-integral double is below 2^53, so its shortest digits always
    // reach past the decimal point.
    const size_t point = static_cast<size_t>(exponent) + 1;
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

std::string join_name_parts(const std::vector<Ident>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i].text;
  }
  return out;
}

// Follows the quoted flag the parser set and does not examine the text, so a name quoted in the
// query stays quoted even where it need not be.
void format_ident(std::string& out, const Ident& ident) {
  if (!ident.quoted) {
    out += ident.text;
    return;
  }
  out += '`';
  for (char c : ident.text) {
    // A backtick inside a quoted name is doubled, otherwise it would read as the closing one.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void format_literal(std::string& out, const Literal& literal) {
  switch (literal.kind) {
    case LiteralKind::kInteger:
      out += std::to_string(literal.integer);
      return;
    case LiteralKind::kFloat:
      out += float_text(literal.number);
      return;
    case LiteralKind::kString:
      out += '\'';
      for (char c : literal.text) {
        // The backslash must be escaped too, or a backslash followed by n would look the same as a
        // newline. Other bytes pass unchanged, which keeps multi-byte UTF-8 characters whole.
        switch (c) {
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\'': out += "\\'"; break;
          case '\\': out += "\\\\"; break;
          default: out += c;
        }
      }
      out += '\'';
      return;
    case LiteralKind::kBool:
      out += literal.boolean ? "TRUE" : "FALSE";
      return;
    case LiteralKind::kNull:
      out += "NULL";
      return;
  }
}

void format_map(std::string& out, const std::vector<MapEntry>& entries) {
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    format_ident(out, entries[i].key);
    out += ": ";
    format_expr(out, *entries[i].value);
  }
  out += '}';
}

void format_pattern_properties(std::string& out, const PatternProperties& properties) {
  switch (properties.kind) {
    case PatternProperties::Kind::kMap:
      format_map(out, properties.entries);
      return;
    case PatternProperties::Kind::kParameter:
      out += '$';
      out += properties.parameter;
      return;
    case PatternProperties::Kind::kNone:
      return;
  }
}

void format_node_pattern(std::string& out, const NodePattern& node) {
  out += '(';
  if (node.variable) format_ident(out, *node.variable);
  for (size_t i = 0; i < node.labels.labels.size(); ++i) {
    // The first label takes a colon. Later ones take a bar when labels.any is set and a colon
    // otherwise, so A and B print as :A|B or :A:B.
    out += (i == 0 || !node.labels.any) ? ':' : '|';
    format_ident(out, node.labels.labels[i]);
  }
  if (node.properties.kind != PatternProperties::Kind::kNone) {
    out += ' ';
    format_pattern_properties(out, node.properties);
  }
  out += ')';
}

// The arrowhead sits on the left for incoming and on the right for outgoing. Other directions get
// a plain dash on both sides, so a bare relationship prints as <--, --> or --.
void format_relationship(std::string& out, const RelationshipPattern& rel) {
  out += rel.direction == RelDirection::kIncoming ? "<-" : "-";
  const bool has_properties = rel.properties.kind != PatternProperties::Kind::kNone;
  // The brackets appear only when something goes inside them, so an empty pair in the query is
  // dropped.
  if (rel.variable || !rel.types.empty() || rel.range || has_properties) {
    out += '[';
    if (rel.variable) format_ident(out, *rel.variable);
    for (size_t i = 0; i < rel.types.size(); ++i) {
      out += i == 0 ? ':' : '|';
      format_ident(out, rel.types[i]);
    }
    if (rel.range) format_range(out, *rel.range);
    if (has_properties) {
      out += ' ';
      format_pattern_properties(out, rel.properties);
    }
    out += ']';
  }
  out += rel.direction == RelDirection::kOutgoing ? "->" : "-";
}

void format_pattern_chain(std::string& out, const PatternChain& chain) {
  format_node_pattern(out, chain.start);
  for (const PatternStep& step : chain.steps) {
    format_relationship(out, step.relationship);
    format_node_pattern(out, step.node);
  }
}

void format_path_pattern(std::string& out, const PathPattern& pattern) {
  if (pattern.variable) {
    format_ident(out, *pattern.variable);
    out += " = ";
  }
  format_pattern_chain(out, pattern.chain);
}

void format_match_clause(std::string& out, const MatchClause& match) {
  out += match.optional ? "OPTIONAL MATCH " : "MATCH ";
  for (size_t i = 0; i < match.patterns.size(); ++i) {
    if (i > 0) out += ", ";
    format_path_pattern(out, match.patterns[i]);
  }
  if (match.predicate) {
    out += " WHERE ";
    format_expr(out, *match.predicate);
  }
}

// Infix and IS NULL forms bring their own parentheses; property access and indexing add none,
// because an infix base arrives already wrapped. There is no default case, so a new ExprKind
// prints nothing until it gets a case here.
void format_expr(std::string& out, const Expr& expr) {
  switch (expr.kind()) {
    case ExprKind::kLiteral:
      format_literal(out, expr.as<LiteralExpr>()->value);
      return;
    case ExprKind::kVariable:
      format_ident(out, expr.as<VariableExpr>()->name);
      return;
    case ExprKind::kParameter:
      out += '$';
      out += expr.as<ParameterExpr>()->name;
      return;
    case ExprKind::kProperty: {
      const auto& e = *expr.as<PropertyExpr>();
      format_expr(out, *e.base);
      out += '.';
      format_ident(out, e.key);
      return;
    }
    case ExprKind::kIndex: {
      const auto& e = *expr.as<IndexExpr>();
      format_expr(out, *e.base);
      out += '[';
      format_expr(out, *e.index);
      out += ']';
      return;
    }
    case ExprKind::kSlice: {
      const auto& e = *expr.as<SliceExpr>();
      format_expr(out, *e.base);
      out += '[';
      if (e.lower) format_expr(out, **e.lower);
      out += "..";
      if (e.upper) format_expr(out, **e.upper);
      out += ']';
      return;
    }
    case ExprKind::kUnary: {
      const auto& e = *expr.as<UnaryExpr>();
      // The operand is wrapped even when it wraps itself, so NOT a = b prints as NOT ((a = b)) and
      // two minus signs do not run together.
      out += e.op == UnaryOp::kNeg ? "-(" : "NOT (";
      format_expr(out, *e.operand);
      out += ')';
      return;
    }
    case ExprKind::kBinary: {
      const auto& e = *expr.as<BinaryExpr>();
      out += '(';
      format_expr(out, *e.left);
      out += ' ';
      out += kBinaryOpTexts[static_cast<size_t>(e.op)];
      out += ' ';
      format_expr(out, *e.right);
      out += ')';
      return;
    }
    case ExprKind::kIn: {
      const auto& e = *expr.as<InExpr>();
      out += '(';
      format_expr(out, *e.element);
      out += " IN ";
      format_expr(out, *e.list);
      out += ')';
      return;
    }
    case ExprKind::kStringMatch: {
      const auto& e = *expr.as<StringMatchExpr>();
      out += '(';
      format_expr(out, *e.subject);
      out += ' ';
      out += kStringOpTexts[static_cast<size_t>(e.op)];
      out += ' ';
      format_expr(out, *e.pattern);
      out += ')';
      return;
    }
    case ExprKind::kIsNull: {
      const auto& e = *expr.as<IsNullExpr>();
      out += '(';
      format_expr(out, *e.operand);
      out += e.negated ? " IS NOT NULL)" : " IS NULL)";
      return;
    }
    case ExprKind::kFunctionCall: {
      const auto& e = *expr.as<FunctionCallExpr>();
      out += join_name_parts(e.name);
      out += '(';
      // Written before the arguments are looked at, so f(DISTINCT) keeps the space and prints as
      // f(DISTINCT ).
      if (e.distinct) out += "DISTINCT ";
      format_list(out, e.args);
      out += ')';
      return;
    }
    case ExprKind::kCase: {
      const auto& e = *expr.as<CaseExpr>();
      out += "CASE";
      format_optional(out, " ", e.subject);
      for (const CaseBranch& branch : e.branches) {
        out += " WHEN ";
        format_expr(out, *branch.when);
        out += " THEN ";
        format_expr(out, *branch.then);
      }
      format_optional(out, " ELSE ", e.otherwise);
      out += " END";
      return;
    }
    case ExprKind::kExistsPattern:
      out += "exists(";
      // The parser also builds this node for a bare pattern used as an expression, so (a)--()
      // gains the word exists when printed.
      format_pattern_chain(out, *expr.as<ExistsPatternExpr>()->chain);
      out += ')';
      return;
    case ExprKind::kExistsSubquery:
      out += "EXISTS { ";
      format_match_clause(out, *expr.as<ExistsSubqueryExpr>()->match);
      out += " }";
      return;
    case ExprKind::kList:
      out += '[';
      format_list(out, expr.as<ListExpr>()->items);
      out += ']';
      return;
    case ExprKind::kMap:
      format_map(out, expr.as<MapExpr>()->entries);
      return;
    case ExprKind::kListComprehension: {
      const auto& e = *expr.as<ListComprehensionExpr>();
      out += '[';
      format_ident(out, e.variable);
      out += " IN ";
      format_expr(out, *e.source);
      format_optional(out, " WHERE ", e.predicate);
      format_optional(out, " | ", e.projection);
      out += ']';
      return;
    }
    case ExprKind::kPatternComprehension: {
      const auto& e = *expr.as<PatternComprehensionExpr>();
      out += '[';
      format_pattern_chain(out, *e.chain);
      format_optional(out, " WHERE ", e.predicate);
      out += " | ";
      format_expr(out, *e.projection);
      out += ']';
      return;
    }
    case ExprKind::kQuantifier: {
      const auto& e = *expr.as<QuantifierExpr>();
      out += kQuantifierNames[static_cast<size_t>(e.kind)];
      out += '(';
      format_ident(out, e.variable);
      out += " IN ";
      format_expr(out, *e.list);
      out += " WHERE ";
      format_expr(out, *e.predicate);
      out += ')';
      return;
    }
    case ExprKind::kStar:
      out += '*';
      return;
  }
}

std::string expr_text(const Expr& expr) {
  std::string out;
  format_expr(out, expr);
  return out;
}

}  // namespace velkor::query
