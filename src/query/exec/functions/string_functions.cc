// File: query/exec/functions/string_functions.cc
//
// trim, ltrim, rtrim, toLower, toUpper, reverse, left, right, substring,
// replace, split. Counting and cutting work on code points; case mapping is
// ICU's full Unicode mapping (the root locale), so a text may change length
// ('straße' upper-cases to 'STRASSE').
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "query/exec/functions/function_support.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

// A null or other non-string argument gives null, not an error. The trimmed text is copied into a
// string of its own for the result.
template <bool kLeading, bool kTrailing>
EvalResult fn_trim(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* s = call.args[0].get_if<std::string>();
  if (s == nullptr) return RuntimeValue{};
  return RuntimeValue{std::string(trim_white_space(*s, kLeading, kTrailing))};
}

// A non-string argument gives null here too. Pure ASCII text takes a loop that keeps its length; a
// single byte of 0x80 or more sends the whole text through ICU.
template <bool kUpper>
EvalResult fn_case(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* s = call.args[0].get_if<std::string>();
  if (s == nullptr) return RuntimeValue{};
  // ASCII text maps byte by byte; everything else goes through ICU.
  if (std::all_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = *s;
    for (char& c : out) {
      if (kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!kUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return RuntimeValue{std::move(out)};
  }
  // ICU works on UTF-16, so the text is converted on the way in and back to UTF-8 on the way out.
  // Ill-formed UTF-8 comes in as U+FFFD.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s->data(), static_cast<int32_t>(s->size())));
  if (kUpper) {
    text.toUpper(icu::Locale::getRoot());
  } else {
    text.toLower(icu::Locale::getRoot());
  }
  std::string out;
  text.toUTF8String(out);
  return RuntimeValue{std::move(out)};
}

// Reverses a text by the pieces split_chars cuts, or a list by its elements; other values give
// null. Turning single bytes around would break multi-byte characters, such as the two bytes of
// 'é'. A list inside the list keeps its own order.
EvalResult fn_reverse(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* s = v.get_if<std::string>()) {
    auto chars = split_chars(*s);
    std::string out;
    out.reserve(s->size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
    return RuntimeValue{std::move(out)};
  }
  if (const auto* list = v.get_if<core::RuntimeList>()) {
    return RuntimeValue{core::RuntimeList(list->rbegin(), list->rend())};
  }
  return RuntimeValue{};
}

// Glues together chars[from, to). The caller must keep `to` within the vector, as nothing is
// checked here; equal bounds give an empty text.
std::string join(const std::vector<std::string_view>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.append(chars[i]);
  return out;
}

// The order of the checks decides between null and error: a null text gives null whatever the
// length is, a text of the wrong type fails even when the length is null, and only then does a
// null length give null.
template <bool kLeft>
EvalResult fn_left_right(Call& call) {
  const std::string sig = kLeft ? "left(string, length)" : "right(string, length)";
  if (call.args.size() != 2) return call.fail(sig + " expects a string and an integer");
  const RuntimeValue& s = call.args[0];
  const RuntimeValue& n = call.args[1];
  if (s.is_null()) return RuntimeValue{};
  const auto* text = s.get_if<std::string>();
  if (text == nullptr) return call.fail(sig + " expects a string and an integer");
  if (n.is_null()) return RuntimeValue{};
  const auto* len = n.get_if<int64_t>();
  if (len == nullptr) return call.fail(sig + " expects an integer, got " + type_name(n));
  if (*len < 0) return call.fail(sig + ": length must be non-negative");
  auto chars = split_chars(*text);
  // A length past the end takes the whole text: left('abc', 10) takes 3. Negative lengths were
  // refused above, so the cast keeps the value.
  const size_t take = std::min<uint64_t>(static_cast<uint64_t>(*len), chars.size());
  if (kLeft) return RuntimeValue{join(chars, 0, take)};
  // right('hello', 2) joins [3, 5), which is 'lo'; take is at most the size, so the subtraction
  // cannot wrap.
  return RuntimeValue{join(chars, chars.size() - take, chars.size())};
}

EvalResult fn_substring(Call& call) {
  const std::string sig = "substring(string, start[, length])";
  // This comes before the count check, so a null text gives null whatever the number of arguments.
  if (!call.args.empty() && call.args[0].is_null()) return RuntimeValue{};
  if (call.args.size() < 2 || call.args.size() > 3 || !call.args[0].get_if<std::string>()) {
    return call.fail(sig + " expects a string and integer offsets");
  }
  const RuntimeValue& start_v = call.args[1];
  if (start_v.is_null()) return RuntimeValue{};
  const auto* start = start_v.get_if<int64_t>();
  if (start == nullptr) return call.fail(sig + " expects an integer, got " + type_name(start_v));
  if (*start < 0) return call.fail(sig + ": start must be non-negative");
  auto chars = split_chars(*call.args[0].get_if<std::string>());
  const uint64_t count = chars.size();
  // A start at or past the end becomes count and gives an empty text.
  const uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(*start), count);
  uint64_t to = count;
  if (call.args.size() == 3) {
    const RuntimeValue& len_v = call.args[2];
    if (len_v.is_null()) return RuntimeValue{};
    const auto* len = len_v.get_if<int64_t>();
    if (len == nullptr) return call.fail(sig + " expects an integer, got " + type_name(len_v));
    if (*len < 0) return call.fail(sig + ": length must be non-negative");
    // The length is capped at count before the addition, so the sum stays within twice count.
    // substring('hello', 1, 3) has from 1 and to min(1 + 3, 5) = 4, giving 'ell'.
    to = std::min<uint64_t>(from + std::min<uint64_t>(static_cast<uint64_t>(*len), count), count);
  }
  return RuntimeValue{join(chars, from, to)};
}

EvalResult fn_replace(Call& call) {
  const char* msg = "replace(string, search, replacement) expects three strings";
  if (call.args.size() != 3) return call.fail(msg);
  // A null wins over a wrong type: replace(null, 1, 'x') gives null.
  for (const auto& a : call.args) {
    if (a.is_null()) return RuntimeValue{};
  }
  const auto* s = call.args[0].get_if<std::string>();
  const auto* search = call.args[1].get_if<std::string>();
  const auto* repl = call.args[2].get_if<std::string>();
  if (!s || !search || !repl) return call.fail(msg);
  std::string out;
  // The text can grow by the replacement at every hit.
  BuiltMemory built("replace", call.span);
  // replace('ab', '', '-') gives '-a-b-'. The case needs its own branch, because in the loop below
  // an empty search would match at pos and never move on. Room is asked for before split_chars
  // builds its views, with the byte count standing in for the number of characters.
  if (search->empty()) {
    // The replacement goes before every character and once at the end.
    if (auto refused = built.reserve(s->size() * (sizeof(std::string_view) + 1 + repl->size()))) {
      return core::Err(std::move(*refused));
    }
    StopPoll poll;
    for (std::string_view c : split_chars(*s)) {
      if (auto stop = poll.steps(1 + repl->size())) return core::Err(eval_stop(std::move(*stop), call.span));
      out += *repl;
      out.append(c);
    }
    out += *repl;
    return RuntimeValue{std::move(out)};
  }
  // Hits are taken left to right without overlap, and the replacement itself is not searched
  // again: replace('aaa', 'aa', 'b') matches at 0, goes on at 2 and gives 'ba'.
  size_t pos = 0;
  StopPoll poll;
  while (true) {
    size_t hit = s->find(*search, pos);
    if (hit == std::string::npos) break;
    if (auto stop = poll.steps(hit - pos + repl->size())) return core::Err(eval_stop(std::move(*stop), call.span));
    if (auto refused = built.text_room(out, hit - pos + repl->size())) return core::Err(std::move(*refused));
    out.append(*s, pos, hit - pos);
    out += *repl;
    pos = hit + search->size();
  }
  out.append(*s, pos, std::string::npos);
  return RuntimeValue{std::move(out)};
}

// A non-empty delimiter gives one part more than it has hits, so split('a,b,', ',') gives 'a', 'b'
// and ''. An empty delimiter gives each piece of split_chars as a part.
EvalResult fn_split(Call& call) {
  const char* msg = "split(string, delimiter) expects two strings";
  if (call.args.size() != 2) return call.fail(msg);
  if (call.args[0].is_null() || call.args[1].is_null()) return RuntimeValue{};
  const auto* s = call.args[0].get_if<std::string>();
  const auto* d = call.args[1].get_if<std::string>();
  if (!s || !d) return call.fail(msg);
  core::RuntimeList out;
  EvalError limit_error;
  // Each part is a value of its own: far more than its bytes of text.
  BuiltMemory built("split", call.span);
  if (d->empty()) {
    auto chars = split_chars(*s);
    if (!within_list_limit(call, chars.size(), &limit_error)) return core::Err(limit_error);
    if (auto refused = built.reserve(chars.size() * kValueBytes + s->size())) return core::Err(std::move(*refused));
    out.reserve(chars.size());
    for (std::string_view c : chars) out.emplace_back(std::string(c));
    return RuntimeValue{std::move(out)};
  }
  size_t pos = 0;
  StopPoll poll;
  while (true) {
    size_t hit = s->find(*d, pos);
    if (hit == std::string::npos) break;
    if (auto stop = poll.step()) return core::Err(eval_stop(std::move(*stop), call.span));
    if (auto refused = built.grow(kValueBytes + hit - pos)) return core::Err(std::move(*refused));
    out.emplace_back(s->substr(pos, hit - pos));
    pos = hit + d->size();
    // The 1 counts the last part, which is appended after the loop without another check.
    if (!within_list_limit(call, out.size() + 1, &limit_error)) return core::Err(limit_error);
  }
  out.emplace_back(s->substr(pos));
  return RuntimeValue{std::move(out)};
}

}  // namespace

std::vector<FunctionEntry> string_functions() {
  return {{"trim", fn_trim<true, true>},
          {"ltrim", fn_trim<true, false>},
          {"rtrim", fn_trim<false, true>},
          {"tolower", fn_case<false>},
          {"toupper", fn_case<true>},
          {"reverse", fn_reverse},
          {"left", fn_left_right<true>},
          {"right", fn_left_right<false>},
          {"substring", fn_substring},
          {"replace", fn_replace},
          {"split", fn_split}};
}

}  // namespace velkor::query::functions
