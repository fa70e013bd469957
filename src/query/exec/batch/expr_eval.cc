// eval_expr: batch expressions over the selected rows of a batch (expr.h).
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include <re2/re2.h>

#include "query/exec/arith.h"
#include "query/exec/batch/expr.h"
#include "query/exec/batch/made_charge.h"
#include "query/exec/functions/functions.h"
#include "query/exec/value_semantics.h"

namespace velkor::query::batch {
namespace {

using core::RuntimeValue;

// The per-row form of an operator over its operands' values: the row
// evaluator's own result for one row.
bool generic_rows(const BExpr& e, const std::vector<const Vec*>& operands, const Selection& sel, size_t n,
                  EvalContext& ctx, Vec& out) {
  // Values are stored by row number, not by position in the selection, so the vector covers all
  // `n` rows although only the selected ones are filled. Every column in this file is indexed the
  // same way.
  std::vector<RuntimeValue> values(n);
  MadeCharge charge;
  Row row;
  for (uint32_t i : sel) {
    // The row is emptied and refilled each time, so that the operator sees only this row's
    // operands, under the placeholder names generic_form gave them.
    row.clear();
    for (size_t k = 0; k < operands.size(); ++k) {
      row.emplace(std::string("\x01") + std::to_string(k), operands[k]->value_at(i));
    }
    EvalResult v = evaluate(*e.generic, row, ctx);
    // One failing row ends the whole batch with false. The error itself is not passed on, only the
    // fact that this path could not finish.
    if (!v.ok() || charge.add(v.value())) return false;
    values[i] = std::move(v).value();
  }
  out = vec_from_values(std::move(values), sel);
  charge.keep_in(out);
  return true;
}

Vec bool_vec(size_t n) { return make_vec(VecKind::kBool, n); }

// An empty `b` leaves the row as it is, which means null, since a new Vec from make_vec starts
// with its rows null. A row the loops skip is null for the same reason.
void set_bool(Vec& out, uint32_t i, std::optional<bool> b) {
  if (!b) return;
  out.nulls[i] = 0;
  out.bools[i] = *b ? 1 : 0;
}

// Takes only the sign of `order`, so a text comparison may pass any negative or positive number.
// The default case is `>=`.
std::optional<bool> compare_result(BinaryOp op, int order) {
  switch (op) {
    case BinaryOp::kEq: return order == 0;
    case BinaryOp::kNotEq: return order != 0;
    case BinaryOp::kLt: return order < 0;
    case BinaryOp::kGt: return order > 0;
    case BinaryOp::kLe: return order <= 0;
    default: return order >= 0;
  }
}

// The row evaluator's comparison of two values.
std::optional<bool> compare_values(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  if (l.is_null() || r.is_null()) return std::nullopt;
  if (op == BinaryOp::kEq || op == BinaryOp::kNotEq) {
    // Equality can itself be undecided, and then `<>` must be null as well, not the opposite of a
    // guess. That is why the negation comes only after the check.
    std::optional<bool> equal = equality_truth(l, r);
    if (!equal) return std::nullopt;
    return op == BinaryOp::kEq ? *equal : !*equal;
  }
  const ValueOrder o = order_values(l, r);
  if (o == ValueOrder::kUnordered) return std::nullopt;
  return compare_result(op, o == ValueOrder::kLess ? -1 : o == ValueOrder::kEqual ? 0 : 1);
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two columns of the same typed kind are compared directly on their arrays. Mixed kinds, such as
// Integer with Float, and kAny columns go value by value through compare_values. `out` must
// already have the batch's row count, as its size is read before it is replaced.
void compare(BinaryOp op, const Vec& l, const Vec& r, const Selection& sel, Vec& out) {
  out = bool_vec(out.nulls.size());
  if (l.kind == VecKind::kNull || r.kind == VecKind::kNull) return;
  if (l.kind == r.kind && l.kind != VecKind::kAny) {
    for (uint32_t i : sel) {
      if (l.nulls[i] != 0 || r.nulls[i] != 0) continue;
      switch (l.kind) {
        case VecKind::kInt: set_bool(out, i, compare_result(op, three_way(l.ints[i], r.ints[i]))); break;
        case VecKind::kFloat:
          // NaN is neither less nor greater than anything, so three_way would return 0 and call it
          // equal to every number. Such rows take the row evaluator's comparison instead.
          if (std::isnan(l.floats[i]) || std::isnan(r.floats[i])) {
            set_bool(out, i, compare_values(op, l.value_at(i), r.value_at(i)));
          } else {
            set_bool(out, i, compare_result(op, three_way(l.floats[i], r.floats[i])));
          }
          break;
        case VecKind::kBool: set_bool(out, i, compare_result(op, three_way(l.bools[i], r.bools[i]))); break;
        case VecKind::kString: set_bool(out, i, compare_result(op, l.strings[i].compare(r.strings[i]))); break;
        default: break;
      }
    }
    return;
  }
  for (uint32_t i : sel) set_bool(out, i, compare_values(op, l.value_at(i), r.value_at(i)));
}

void logic(BinaryOp op, const Vec& l, const Vec& r, const Selection& sel, Vec& out) {
  out = bool_vec(out.nulls.size());
  for (uint32_t i : sel) {
    const Truth a = truth_at(l, i);
    const Truth c = truth_at(r, i);
    // Stays empty, hence null, when the known side does not settle the answer. `false AND null` is
    // false and `true OR null` is true, but `true AND null` is null, and XOR needs both sides
    // known.
    std::optional<bool> v;
    if (op == BinaryOp::kAnd) {
      if (a == Truth::kFalse || c == Truth::kFalse) v = false;
      else if (a == Truth::kTrue && c == Truth::kTrue) v = true;
    } else if (op == BinaryOp::kOr) {
      if (a == Truth::kTrue || c == Truth::kTrue) v = true;
      else if (a == Truth::kFalse && c == Truth::kFalse) v = false;
    } else if (a != Truth::kUnknown && c != Truth::kUnknown) {
      v = a != c;
    }
    set_bool(out, i, v);
  }
}

// Integer arithmetic as the row evaluator does it; false on overflow or
// division by zero.
bool int_op(BinaryOp op, int64_t a, int64_t b, int64_t& out) {
  std::optional<int64_t> r;
  switch (op) {
    case BinaryOp::kAdd: r = checked_add(a, b); break;
    case BinaryOp::kSub: r = checked_sub(a, b); break;
    case BinaryOp::kMul: r = checked_mul(a, b); break;
    case BinaryOp::kDiv:
      if (b == 0) return false;
      // The smallest int64 divided by -1 does not fit and is undefined in C++, so it is computed
      // as 0 - a, where checked_sub reports the overflow.
      r = b == -1 ? checked_sub(0, a) : std::optional<int64_t>(a / b);
      break;
    case BinaryOp::kMod: {
      if (b == 0) return false;
      // `a % -1` is undefined for the smallest int64, although the remainder of any integer by -1
      // is 0, so it is answered without dividing.
      int64_t rem = b == -1 ? 0 : a % b;
      // C++ gives the remainder the sign of the dividend; adding the divisor's magnitude makes it
      // non-negative. For -7 and 3 the remainder -1 becomes 2, and for -7 and -3 it is -1 - (-3) =
      // 2 as well.
      if (rem < 0) rem = b < 0 ? rem - b : rem + b;
      r = rem;
      break;
    }
    default: return false;
  }
  if (!r) return false;
  out = *r;
  return true;
}

// Never fails: dividing by 0.0 gives an infinity or NaN as usual for floating point. The default
// case is the power operator, which reaches this function for two integers as well.
double float_op(BinaryOp op, double a, double c) {
  switch (op) {
    case BinaryOp::kAdd: return a + c;
    case BinaryOp::kSub: return a - c;
    case BinaryOp::kMul: return a * c;
    case BinaryOp::kDiv: return a / c;
    case BinaryOp::kMod: return std::fmod(a, c);
    default: return std::pow(a, c);
  }
}

bool numeric(const Vec& v) { return v.kind == VecKind::kInt || v.kind == VecKind::kFloat; }
double number_at(const Vec& v, size_t i) {
  return v.kind == VecKind::kInt ? static_cast<double>(v.ints[i]) : v.floats[i];
}

// Texts shorter than this are copied into one buffer their Vec owns, with
// no charge (MadeCharge) worth making for any of them.
constexpr size_t kShortText = 256;

// `out` made a text Vec of `n` rows whose texts go into one buffer of
// `total` bytes that it owns; gives where the first text goes.
char* text_buffer(Vec& out, size_t n, size_t total) {
  out = make_vec(VecKind::kString, n);
  // The Vec shares ownership of the buffer, and a deque does not move its elements when others are
  // added at its end. Views into the buffer therefore hold in copies of the Vec, even for a text
  // small enough to be stored inside the string object.
  out.owned = std::make_shared<std::deque<std::string>>();
  std::string& buffer = out.owned->emplace_back();
  buffer.resize(total);  // never grows again: the views stay valid
  return buffer.data();
}

// Texts of `l` and `r` joined row by row (null where either is), into one
// buffer the Vec owns. None of them long, so none is worth charging
// (MadeCharge); else false, for the caller to join them value by value.
bool join_short_texts(const Vec& l, const Vec& r, const Selection& sel, size_t n, Vec& out) {
  // The first pass measures and the second copies, since the buffer must have its full size before
  // any view into it is made. Both passes have to skip the same rows, or the copies would run past
  // `total`.
  size_t total = 0;
  for (uint32_t i : sel) {
    if (l.nulls[i] != 0 || r.nulls[i] != 0) continue;
    const size_t size = l.strings[i].size() + r.strings[i].size();
    // Returns before `out` is touched. A joined text of 255 bytes still qualifies and one of 256
    // does not; a single long one sends the whole batch to the other path.
    if (size >= kShortText) return false;
    total += size;
  }
  char* at = text_buffer(out, n, total);
  for (uint32_t i : sel) {
    if (l.nulls[i] != 0 || r.nulls[i] != 0) continue;
    char* start = at;
    at = std::copy(l.strings[i].begin(), l.strings[i].end(), at);
    at = std::copy(r.strings[i].begin(), r.strings[i].end(), at);
    out.strings[i] = std::string_view(start, static_cast<size_t>(at - start));
    out.nulls[i] = 0;
  }
  return true;
}

// Tries the typed paths in order: two integer columns, then any numeric pair as floats, then short
// texts joined by `+`. What is left, such as lists, kAny columns or long texts, goes to
// generic_rows.
bool arithmetic(const BExpr& e, const Vec& l, const Vec& r, const Selection& sel, EvalContext& ctx, Vec& out) {
  const size_t n = out.nulls.size();
  const BinaryOp op = e.op;
  // Power is kept out of the integer path, so `2 ^ 3` over integers falls to the float path below
  // and gives 8.0.
  if (l.kind == VecKind::kInt && r.kind == VecKind::kInt && op != BinaryOp::kPow) {
    out = make_vec(VecKind::kInt, n);
    for (uint32_t i : sel) {
      if (l.nulls[i] != 0 || r.nulls[i] != 0) continue;
      if (!int_op(op, l.ints[i], r.ints[i], out.ints[i])) return false;
      out.nulls[i] = 0;
    }
    return true;
  }
  // An integer zero divides nothing, whatever the dividend: the row
  // evaluator reports it.
  const bool int_divisor = r.kind == VecKind::kInt && (op == BinaryOp::kDiv || op == BinaryOp::kMod);
  if (numeric(l) && numeric(r)) {
    out = make_vec(VecKind::kFloat, n);
    for (uint32_t i : sel) {
      if (l.nulls[i] != 0 || r.nulls[i] != 0) continue;
      // Needed because the float path would turn the integer 0 into 0.0 and give an infinity: `1.5
      // / 0` must fail, while `1.5 / 0.0` may go through.
      if (int_divisor && r.ints[i] == 0) return false;
      out.floats[i] = float_op(op, number_at(l, i), number_at(r, i));
      out.nulls[i] = 0;
    }
    return true;
  }
  if (op == BinaryOp::kAdd && l.kind == VecKind::kString && r.kind == VecKind::kString) {
    if (join_short_texts(l, r, sel, n, out)) return true;
  }
  return generic_rows(e, {&l, &r}, sel, n, ctx, out);
}

bool string_match(const BExpr& e, const Vec& s, const Vec& p, const Selection& sel, size_t n, Vec& out) {
  out = bool_vec(n);
  // Gives no text for null and for values that are not Strings, so a match against a number comes
  // out null instead of failing. The view points into the Vec, which outlives the loop.
  auto text_at = [](const Vec& v, size_t i) -> std::optional<std::string_view> {
    if (v.kind == VecKind::kString) {
      if (v.nulls[i] != 0) return std::nullopt;
      return v.strings[i];
    }
    if (v.kind == VecKind::kAny) {
      if (const auto* t = v.any[i].get_if<std::string>()) return std::string_view(*t);
    }
    return std::nullopt;
  };
  if (s.kind == VecKind::kString && p.kind == VecKind::kString) {
    for (uint32_t i : sel) {
      if (s.nulls[i] != 0 || p.nulls[i] != 0) continue;
      const std::string_view a = s.strings[i];
      const std::string_view b = p.strings[i];
      // An empty pattern is a prefix, a suffix and a part of every text, so it gives true for each
      // row where both sides are present.
      out.nulls[i] = 0;
      switch (e.string_op) {
        case StringOp::kStartsWith: out.bools[i] = a.starts_with(b); break;
        case StringOp::kEndsWith: out.bools[i] = a.ends_with(b); break;
        case StringOp::kContains: out.bools[i] = a.find(b) != std::string_view::npos; break;
      }
    }
    return true;
  }
  for (uint32_t i : sel) {
    auto a = text_at(s, i);
    auto b = text_at(p, i);
    if (!a || !b) continue;
    switch (e.string_op) {
      case StringOp::kStartsWith: set_bool(out, i, a->starts_with(*b)); break;
      case StringOp::kEndsWith: set_bool(out, i, a->ends_with(*b)); break;
      case StringOp::kContains: set_bool(out, i, a->find(*b) != std::string_view::npos); break;
    }
  }
  return true;
}

bool regex(const BExpr& e, const Vec& s, const Vec& p, const Selection& sel, EvalContext& ctx, Vec& out) {
  // Columns that are not both typed text are left to the row evaluator, which decides row by row
  // what other values mean.
  if (s.kind != VecKind::kString || p.kind != VecKind::kString) {
    return generic_rows(e, {&s, &p}, sel, out.nulls.size(), ctx, out);
  }
  out = bool_vec(out.nulls.size());
  const re2::RE2* compiled = nullptr;
  std::string_view compiled_for;
  for (uint32_t i : sel) {
    if (s.nulls[i] != 0 || p.nulls[i] != 0) continue;
    // The compiled regex is kept while the pattern repeats, so a constant pattern is looked up
    // once per batch. The null check is not redundant: a first pattern that is empty would equal
    // the initial `compiled_for` and leave nothing to match with.
    if (compiled == nullptr || p.strings[i] != compiled_for) {
      auto made = ctx.regex_cache().compile(p.strings[i]);
      // A bad pattern fails the batch, but only when a row with both text and pattern gets here.
      // Otherwise it goes unnoticed.
      if (!made.ok()) return false;
      compiled = made.value();
      compiled_for = p.strings[i];
    }
    out.nulls[i] = 0;
    // FullMatch wants the whole text to match, so `b` does not match "abc" while `.*b.*` does.
    out.bools[i] = re2::RE2::FullMatch(s.strings[i], *compiled);
  }
  return true;
}

bool binary(const BExpr& e, BatchInput& in, const Selection& sel, EvalContext& ctx, Vec& out) {
  Vec l, r;
  // Both sides are evaluated over all the selected rows, for AND and OR too. A right side that
  // fails on some row therefore fails the batch even where the left side alone would settle that
  // row.
  if (!eval_expr(e.children[0], in, sel, ctx, l) || !eval_expr(e.children[1], in, sel, ctx, r)) return false;
  // Gives `out` the batch's row count, which compare, logic, regex and arithmetic read from it
  // before building their own result.
  out = bool_vec(in.size());
  if (e.op == BinaryOp::kAnd || e.op == BinaryOp::kOr || e.op == BinaryOp::kXor) {
    logic(e.op, l, r, sel, out);
    return true;
  }
  if (is_comparison(e.op)) {
    compare(e.op, l, r, sel, out);
    return true;
  }
  if (e.op == BinaryOp::kRegexMatch) return regex(e, l, r, sel, ctx, out);
  return arithmetic(e, l, r, sel, ctx, out);
}

// The CASE's value per row, each row taken from the branch Vec it reached
// (`from`: its index in `thens`, -1 for none: null): typed when every
// branch gave one typed kind (texts copied into one buffer the Vec owns,
// when all are short), else value by value.
bool gather_branches(std::vector<Vec>& thens, const std::vector<int32_t>& from, const Selection& sel, size_t n,
                     Vec& out) {
  VecKind kind = VecKind::kNull;
  bool typed = true;
  for (const Vec& then : thens) {
    // A branch that is all null fits any kind and must not spoil the typed result: an Integer
    // branch beside a null one still gives an Integer column, whereas Integer beside Float goes
    // value by value.
    if (then.kind == VecKind::kNull) continue;
    typed = typed && then.kind != VecKind::kAny && (kind == VecKind::kNull || kind == then.kind);
    kind = then.kind;
  }
  size_t total = 0;
  if (typed && kind == VecKind::kString) {
    // Adds up the bytes of the texts actually chosen, not of all the texts in the branches. One
    // long text turns `typed` off and sends every row to the charged path below.
    for (uint32_t i : sel) {
      if (from[i] < 0 || thens[from[i]].kind == VecKind::kNull || thens[from[i]].nulls[i] != 0) continue;
      const size_t size = thens[from[i]].strings[i].size();
      typed = typed && size < kShortText;
      total += size;
    }
  }
  if (!typed || kind == VecKind::kNull) {
    std::vector<RuntimeValue> values(n);
    MadeCharge charge;
    for (uint32_t i : sel) {
      // A row that no branch took keeps its default value, which is the null a CASE without ELSE
      // gives.
      if (from[i] < 0) continue;
      values[i] = thens[from[i]].value_at(i);
      if (charge.add(values[i])) return false;
    }
    out = vec_from_values(std::move(values), sel);
    charge.keep_in(out);
    return true;
  }
  char* at = nullptr;
  if (kind == VecKind::kString) {
    at = text_buffer(out, n, total);
  } else {
    out = make_vec(kind, n);
  }
  for (uint32_t i : sel) {
    if (from[i] < 0) continue;
    const Vec& then = thens[from[i]];
    if (then.kind == VecKind::kNull || then.nulls[i] != 0) continue;
    out.nulls[i] = 0;
    switch (kind) {
      case VecKind::kInt: out.ints[i] = then.ints[i]; break;
      case VecKind::kFloat: out.floats[i] = then.floats[i]; break;
      case VecKind::kBool: out.bools[i] = then.bools[i]; break;
      default: {
        char* start = at;
        at = std::copy(then.strings[i].begin(), then.strings[i].end(), at);
        out.strings[i] = std::string_view(start, static_cast<size_t>(at - start));
        break;
      }
    }
  }
  return true;
}

// Narrows the selection from branch to branch, so each WHEN and THEN is evaluated only for the
// rows that reach it. `CASE WHEN x = 0 THEN 0 ELSE 10 / x END` needs this: the division never sees
// the rows where x is 0, which would fail the batch.
bool case_expr(const BExpr& e, BatchInput& in, const Selection& sel, EvalContext& ctx, Vec& out) {
  const size_t n = in.size();
  std::vector<Vec> thens;
  std::vector<int32_t> from(n, -1);
  Vec subject;
  size_t next = 0;
  if (e.has_subject && !eval_expr(e.children[next++], in, sel, ctx, subject)) return false;
  // Leaves out the ELSE at the end. For six children with a subject and an ELSE, `next` is 1 and
  // this is 5, so the branches start at 1 and 3.
  const size_t branches_end = e.children.size() - (e.has_otherwise ? 1 : 0);
  Selection left = sel;
  Selection hit;
  Selection rest;
  Vec when;
  for (size_t b = next; b + 1 < branches_end + 1 && b < branches_end; b += 2) {
    if (left.empty()) break;
    if (!eval_expr(e.children[b], in, left, ctx, when)) return false;
    hit.clear();
    rest.clear();
    // Splits the remaining rows, keeping their order. For x = 1, 2, 1, null and branches x = 1 and
    // x = 2, the first takes rows 0 and 2, the second row 1, and row 3 is left since null is not
    // true. `from` ends as 0, 1, 0, -1.
    for (uint32_t i : left) {
      const bool taken = e.has_subject ? cypher_equals(subject.value_at(i), when.value_at(i))
                                       : truth_at(when, i) == Truth::kTrue;
      (taken ? hit : rest).push_back(i);
    }
    if (!hit.empty()) {
      // A branch no row took gets no Vec, so the indexes in `from` count the branches evaluated,
      // not those written. The reference is valid only until the next emplace_back, which may move
      // the Vecs.
      Vec& then = thens.emplace_back();
      if (!eval_expr(e.children[b + 1], in, hit, ctx, then)) return false;
      for (uint32_t i : hit) from[i] = static_cast<int32_t>(thens.size() - 1);
    }
    left.swap(rest);
  }
  if (e.has_otherwise && !left.empty()) {
    Vec& then = thens.emplace_back();
    if (!eval_expr(e.children.back(), in, left, ctx, then)) return false;
    for (uint32_t i : left) from[i] = static_cast<int32_t>(thens.size() - 1);
  }
  return gather_branches(thens, from, sel, n, out);
}

// toUpper / toLower of texts that are all ASCII and short, byte by byte
// into one buffer the Vec owns (what the function does for such a text);
// false for any other text, for the caller to map value by value.
bool map_short_ascii_case(const Vec& v, bool upper, const Selection& sel, size_t n, Vec& out) {
  size_t total = 0;
  for (uint32_t i : sel) {
    if (v.nulls[i] != 0) continue;
    const std::string_view text = v.strings[i];
    // Outside ASCII a case change may span several bytes or alter the text's length, and the
    // buffer is sized for equal lengths. One such text makes the whole batch go through the
    // function itself.
    if (text.size() >= kShortText ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return false;
    }
    total += text.size();
  }
  char* at = text_buffer(out, n, total);
  // `from` is the first letter of the range to change and `shift` the distance to the other case.
  // For toUpper that is -32, so 'q' (113) becomes 'Q' (81), and characters outside the 26 letters
  // are copied as they are.
  const char from = upper ? 'a' : 'A';
  const char shift = upper ? 'A' - 'a' : 'a' - 'A';
  for (uint32_t i : sel) {
    if (v.nulls[i] != 0) continue;
    char* start = at;
    for (char c : v.strings[i]) *at++ = c >= from && c <= from + 25 ? static_cast<char>(c + shift) : c;
    out.strings[i] = std::string_view(start, static_cast<size_t>(at - start));
    out.nulls[i] = 0;
  }
  return true;
}

bool call(const BExpr& e, BatchInput& in, const Selection& sel, EvalContext& ctx, Vec& out) {
  std::vector<Vec> args(e.children.size());
  for (size_t k = 0; k < args.size(); ++k) {
    if (!eval_expr(e.children[k], in, sel, ctx, args[k])) return false;
  }
  const bool upper = e.function == "toupper";
  if ((upper || e.function == "tolower") && args.size() == 1 && args[0].kind == VecKind::kString &&
      map_short_ascii_case(args[0], upper, sel, in.size(), out)) {
    return true;
  }
  // The function is called for each selected row even when it has no arguments or only constant
  // ones, so a function whose result varies between calls gives each row its own value.
  std::vector<RuntimeValue> values(in.size());
  std::vector<RuntimeValue> row_args;
  MadeCharge charge;
  for (uint32_t i : sel) {
    row_args.clear();
    for (const Vec& arg : args) row_args.push_back(arg.value_at(i));
    EvalResult v = call_function(e.function, row_args, e.source->span, ctx);
    if (!v.ok() || charge.add(v.value())) return false;
    values[i] = std::move(v).value();
  }
  out = vec_from_values(std::move(values), sel);
  charge.keep_in(out);
  return true;
}

// `x IN list` over a list worked out once (not per row) whose items are
// all Strings or all Integers, with or without nulls, and Xs of that kind:
// true when an item equals x; else null when x is null or an item is;
// else false (an empty list holds nothing, not even null). None when the
// list or the Xs have other kinds: the row evaluator decides those.
std::optional<Vec> in_constant_list(const Vec& x, const RuntimeValue& list_value, const Selection& sel, size_t n) {
  // A null or other value in place of the list is not answered here; the caller then falls back to
  // generic_rows.
  const auto* list = list_value.get_if<core::RuntimeList>();
  if (list == nullptr) return std::nullopt;
  bool has_null = false;
  // The set holds views into the list's own strings, so `list_value` has to stay alive until the
  // loop over the rows is done.
  std::unordered_set<std::string_view> texts;
  std::unordered_set<int64_t> ints;
  for (const RuntimeValue& item : *list) {
    if (item.is_null()) {
      has_null = true;
    } else if (const auto* s = item.get_if<std::string>(); s != nullptr && x.kind == VecKind::kString) {
      texts.insert(*s);
    } else if (const auto* i = item.get_if<int64_t>(); i != nullptr && x.kind == VecKind::kInt) {
      ints.insert(*i);
    } else {
      // Also ends here for an all-null X column when the list has an item that is not null. Such a
      // column is answered below only for lists that are empty or hold nothing but nulls.
      return std::nullopt;
    }
  }
  if (x.kind != VecKind::kString && x.kind != VecKind::kInt && x.kind != VecKind::kNull) return std::nullopt;
  Vec out = bool_vec(n);
  for (uint32_t i : sel) {
    // Tested before the null check on x, because even null IN [] is false. For x = 1, 3, null the
    // list [1, null] gives true, null, null, and [1, 2] gives true, false, null.
    if (list->empty()) {
      set_bool(out, i, false);
    } else if (x.null_at(i)) {
      continue;
    } else if (x.kind == VecKind::kString ? texts.contains(x.strings[i]) : ints.contains(x.ints[i])) {
      set_bool(out, i, true);
    } else if (!has_null) {
      set_bool(out, i, false);
    }
  }
  return out;
}

}  // namespace

// Evaluates `e` into `out` for the rows of `sel`; other rows hold nothing to rely on. False means
// that the batch could not be finished this way, and `out` must then not be used.
bool eval_expr(const BExpr& e, BatchInput& in, const Selection& sel, EvalContext& ctx, Vec& out) {
  const size_t n = in.size();
  switch (e.kind) {
    case BKind::kConst: {
      // Constants name no variables, so an empty row is enough. An error here fails the batch even
      // when no row is selected.
      EvalResult v = evaluate(*e.source, Row(), ctx);
      if (!v.ok()) return false;
      out = constant_vec(v.value(), n);
      return true;
    }
    case BKind::kProperty:
      out = in.property(e.index, sel);
      return true;
    case BKind::kSlot:
      out = in.slot(e.index);
      return true;
    case BKind::kNodePresent:
      return false;
    case BKind::kRelsApart:
      out = bool_vec(n);
      for (uint32_t i : sel) set_bool(out, i, in.rels_apart(e.vars, i));
      return true;
    case BKind::kSameNode:
      out = bool_vec(n);
      for (uint32_t i : sel) set_bool(out, i, in.same_node(e.vars[0], e.vars[1], i) != e.negated);
      return true;
    case BKind::kIsNull: {
      out = bool_vec(n);
      // The marker cannot be evaluated, so this case must come before the child's eval_expr. A
      // pipeline's entity is never null, hence IS NULL gives false and IS NOT NULL true, which is
      // just `negated`.
      if (e.children[0].kind == BKind::kNodePresent) {
        for (uint32_t i : sel) set_bool(out, i, e.negated);
        return true;
      }
      Vec v;
      if (!eval_expr(e.children[0], in, sel, ctx, v)) return false;
      for (uint32_t i : sel) set_bool(out, i, v.null_at(i) != e.negated);
      return true;
    }
    case BKind::kNot: {
      Vec v;
      if (!eval_expr(e.children[0], in, sel, ctx, v)) return false;
      out = bool_vec(n);
      for (uint32_t i : sel) {
        const Truth t = truth_at(v, i);
        // The negation of an unknown truth is unknown, so the row is left null.
        if (t != Truth::kUnknown) set_bool(out, i, t == Truth::kFalse);
      }
      return true;
    }
    case BKind::kNeg: {
      Vec v;
      if (!eval_expr(e.children[0], in, sel, ctx, v)) return false;
      if (v.kind == VecKind::kInt) {
        out = make_vec(VecKind::kInt, n);
        for (uint32_t i : sel) {
          if (v.nulls[i] != 0) continue;
          // The smallest int64 has no positive counterpart; checked_sub notices this and the batch
          // fails instead of wrapping around.
          auto neg = checked_sub(0, v.ints[i]);
          if (!neg) return false;
          out.ints[i] = *neg;
          out.nulls[i] = 0;
        }
        return true;
      }
      if (v.kind == VecKind::kFloat) {
        out = v;
        for (uint32_t i : sel) out.floats[i] = -out.floats[i];
        return true;
      }
      return generic_rows(e, {&v}, sel, n, ctx, out);
    }
    case BKind::kBinary:
      return binary(e, in, sel, ctx, out);
    case BKind::kStringMatch: {
      Vec s, p;
      if (!eval_expr(e.children[0], in, sel, ctx, s) || !eval_expr(e.children[1], in, sel, ctx, p)) return false;
      return string_match(e, s, p, sel, n, out);
    }
    case BKind::kCase:
      return case_expr(e, in, sel, ctx, out);
    case BKind::kCall:
      return call(e, in, sel, ctx, out);
    case BKind::kGeneric: {
      // Applies to an IN whose list is constant but whose left side is not, since compile_inner
      // folds the case where both are. A first try uses the hash sets, and the row evaluator gets
      // the same operands if the kinds do not suit.
      if (e.source->kind() == ExprKind::kIn && e.children[1].kind == BKind::kConst) {
        // The list once, not a copy per row.
        EvalResult list = evaluate(*e.children[1].source, Row(), ctx);
        if (!list.ok()) return false;
        Vec x;
        if (!eval_expr(e.children[0], in, sel, ctx, x)) return false;
        if (std::optional<Vec> found = in_constant_list(x, list.value(), sel, n)) {
          out = std::move(*found);
          return true;
        }
        Vec items = constant_vec(list.value(), n);
        return generic_rows(e, {&x, &items}, sel, n, ctx, out);
      }
      // Sized once before the loop, because `pointers` takes the addresses of its elements and
      // growing the vector would leave them dangling.
      std::vector<Vec> operands(e.children.size());
      std::vector<const Vec*> pointers;
      for (size_t k = 0; k < operands.size(); ++k) {
        if (!eval_expr(e.children[k], in, sel, ctx, operands[k])) return false;
        pointers.push_back(&operands[k]);
      }
      return generic_rows(e, pointers, sel, n, ctx, out);
    }
    case BKind::kRow: {
      std::vector<RuntimeValue> values(n);
      MadeCharge charge;
      for (uint32_t i : sel) {
        // The row holds only the names found by row_evaluable, so a name missing from `row_names`
        // would be missing for the evaluator as well.
        EvalResult v = evaluate(*e.source, in.row_at(i, e.row_names), ctx);
        if (!v.ok() || charge.add(v.value())) return false;
        values[i] = std::move(v).value();
      }
      out = vec_from_values(std::move(values), sel);
      charge.keep_in(out);
      return true;
    }
  }
  return false;
}

bool eval_filter(const BExpr& predicate, BatchInput& in, const Selection& sel, EvalContext& ctx, Selection& kept) {
  Vec v;
  if (!eval_expr(predicate, in, sel, ctx, v)) return false;
  // `kept` is cleared before `sel` is read, so the two must be different objects. If the predicate
  // fails to evaluate, `kept` is left as it was.
  kept.clear();
  if (v.kind == VecKind::kBool) {
    for (uint32_t i : sel) {
      // Only true keeps a row; null is dropped just like false. The rows stay in the order of
      // `sel`.
      if (v.nulls[i] == 0 && v.bools[i] != 0) kept.push_back(i);
    }
  } else {
    for (uint32_t i : sel) {
      if (truth_at(v, i) == Truth::kTrue) kept.push_back(i);
    }
  }
  return true;
}

}  // namespace velkor::query::batch
