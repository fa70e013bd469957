// Text tests as column tests (text_column_tests.h).
#include "query/exec/walker/text_column_tests.h"

#include <memory>

#include <re2/re2.h>

#include "core/switches.h"
#include "query/exec/walker/node_property_reads.h"

namespace velkor::query::walker {
namespace {

struct Shape {
  std::string property;
  const Expr* operand = nullptr;
  std::optional<StringOp> op;  // none: `=~`
};

// The property tested and the operand it is tested against, where the
// operand is a literal or a parameter.
std::optional<Shape> shape_of(const Expr& expr, const std::string& variable) {
  Shape shape;
  const Expr* subject = nullptr;
  if (const auto* match = expr.as<StringMatchExpr>()) {
    subject = match->subject.operator->();
    shape.operand = match->pattern.operator->();
    shape.op = match->op;
  } else if (const auto* binary = expr.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kRegexMatch) {
    subject = binary->left.operator->();
    shape.operand = binary->right.operator->();
  } else {
    return std::nullopt;
  }
  std::optional<std::string> property = plain_property(*subject, variable);
  if (!property) return std::nullopt;
  if (shape.operand->as<ParameterExpr>() == nullptr && shape.operand->as<LiteralExpr>() == nullptr) return std::nullopt;
  shape.property = std::move(*property);
  return shape;
}

// The operand's text; none when it is no text (the test's truth is then
// unknown for every row, which the Filter works out as it would).
std::optional<std::string> operand_text(const Walker& w, const Expr& operand) {
  if (const auto* parameter = operand.as<ParameterExpr>()) {
    auto it = w.params().find(parameter->name);
    if (it == w.params().end()) return std::nullopt;
    if (const auto* text = it->second.get_if<std::string>()) return *text;
    return std::nullopt;
  }
  if (const auto* literal = operand.as<LiteralExpr>(); literal != nullptr && literal->value.kind == LiteralKind::kString) {
    return literal->value.text;
  }
  return std::nullopt;
}

}  // namespace

bool text_column_tests_enabled() { return core::switch_on("VELKOR_TEXT_COLUMN_TESTS"); }

bool text_column_test_shape(const Expr& expr, const std::string& variable) {
  return shape_of(expr, variable).has_value();
}

std::optional<storage::ColumnTest> text_column_test_of(Walker& w, const Expr& expr, const std::string& variable) {
  std::optional<Shape> shape = shape_of(expr, variable);
  if (!shape) return std::nullopt;
  std::optional<std::string> needle = operand_text(w, *shape->operand);
  if (!needle) return std::nullopt;
  storage::ColumnTest test;
  test.predicate.property = std::move(shape->property);
  if (!shape->op) {
    // Compiled as the row evaluator compiles it, into a pattern of our own:
    // the statement's cache may drop its entries at its next compile.
    auto compiled = w.eval().regex_cache().compile(*needle);
    if (!compiled.ok()) return std::nullopt;
    auto pattern = std::make_shared<const re2::RE2>(*needle, compiled.value()->options());
    if (!pattern->ok()) return std::nullopt;
    test.text = [pattern](std::string_view text) { return re2::RE2::FullMatch(text, *pattern); };
    return test;
  }
  switch (*shape->op) {
    case StringOp::kStartsWith:
      test.text = [n = std::move(*needle)](std::string_view text) { return text.starts_with(n); };
      break;
    case StringOp::kEndsWith:
      test.text = [n = std::move(*needle)](std::string_view text) { return text.ends_with(n); };
      break;
    case StringOp::kContains:
      test.text = [n = std::move(*needle)](std::string_view text) { return text.find(n) != std::string_view::npos; };
      break;
  }
  return test;
}

}  // namespace velkor::query::walker
