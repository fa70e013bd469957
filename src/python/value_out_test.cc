// The conversions of engine values and records into Python objects,
// compared by repr() with Python expressions (python/repr_test_support.h).
#include "python/value_out.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "python/py_ref.h"
#include "python/repr_test_support.h"

namespace velkor::python {
namespace {

using core::PropertyValue;
using core::RuntimeValue;
using testing::outcome;
using testing::repr_of;

// repr() of a Python expression with datetime's names in scope.
std::string expected_repr(const std::string& expression) {
  // One dict serves as globals and locals of both evaluations, so the names bound by the import
  // are in scope when the expression runs.
  PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef prelude(Py_CompileString("from datetime import date, datetime, timezone", "<test>", Py_file_input));
  PyRef imported(PyEval_EvalCode(prelude.get(), globals.get(), globals.get()));
  // Py_eval_input accepts a single expression and yields its value. A syntax error gives a null
  // code object, which skips the evaluation and ends in the same failure branch as an error at run
  // time.
  PyRef code(Py_CompileString(expression.c_str(), "<test>", Py_eval_input));
  PyRef value(code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr);
  // PyErr_Print also clears the error, so the next case starts without a pending exception. The
  // marker text then shows up as an ordinary mismatch in the caller's EXPECT_EQ.
  if (!value) {
    PyErr_Print();
    return "<eval failed>";
  }
  return repr_of(value.get());
}

// The text has to be a valid UUID, since the parse result is unwrapped at once.
core::NodeId id_of(const char* text) { return core::parse_node_id(text).value(); }

// Hyphenated and lower-case, the form in which ids are written out, so the same constants can be
// spliced into the expected dicts.
constexpr const char* kA = "00000000-0000-0000-0000-00000000000a";
constexpr const char* kB = "00000000-0000-0000-0000-00000000000b";

// Both sides are compared as repr text. NaN can therefore be checked although it is unequal to
// itself, and a float differing in its last digit is still told apart.
TEST(ValueOutTest, PropertyValuesTakeTheirPythonForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The expected column is Python source, not repr text: "date(1970, 1, 1)" is evaluated first and
  // then prints as "datetime.date(1970, 1, 1)". The dates -719162 and 2932896 are the first and
  // last days Python can hold. The map is given as b, a and must come out as a, b, because dict
  // repr follows insertion order.
  struct Case {
    PropertyValue value;
    std::string expected;
  } cases[] = {
      {PropertyValue(), "None"},
      {PropertyValue(true), "True"},
      {PropertyValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PropertyValue(0.1), "0.1"},
      {PropertyValue(nan), "float('nan')"},
      {PropertyValue(-inf), "float('-inf')"},
      {PropertyValue("\xc3\xa9\xe2\x98\x83"), "'\\u00e9\\u2603'"},
      {PropertyValue(core::Bytes{{0, 255}}), "b'\\x00\\xff'"},
      {PropertyValue(std::vector<float>{0.1f, -2.5f}), "[0.10000000149011612, -2.5]"},
      {PropertyValue(std::vector<float>{}), "[]"},
      {PropertyValue(core::VecI8{{-128, 127}, 0.5f}), "[-64.0, 63.5]"},
      // 3 x 0.1f rounds in 32-bit arithmetic before it is widened.
      {PropertyValue(core::VecI8{{3}, 0.1f}), "[0.30000001192092896]"},
      {PropertyValue(core::Date{0}), "date(1970, 1, 1)"},
      {PropertyValue(core::Date{-1}), "date(1969, 12, 31)"},
      {PropertyValue(core::Date{-719162}), "date(1, 1, 1)"},
      {PropertyValue(core::Date{2932896}), "date(9999, 12, 31)"},
      {PropertyValue(core::DateTime{-1}), "datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)"},
      {PropertyValue(core::DateTime{1704067200000000}), "datetime(2024, 1, 1, tzinfo=timezone.utc)"},
      {PropertyValue(core::DateTime{-62135596800000000}), "datetime(1, 1, 1, tzinfo=timezone.utc)"},
      {PropertyValue(core::PropertyList{PropertyValue(1), PropertyValue("a"), PropertyValue(core::PropertyList{})}),
       "[1, 'a', []]"},
      {PropertyValue(core::PropertyMap{{"b", PropertyValue(1)}, {"a", PropertyValue()}}), "{'a': None, 'b': 1}"},
  };
  // A fresh converter for each case keeps cached classes and names from carrying over from an
  // earlier one.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ValueConverter().property_value(c.value)), expected_repr(c.expected)) << c.expected;
  }
}

// The first two cases lie one day beyond each end of the accepted range: 2932896 converts, 2932897
// does not. The int64 extremes check that the year in the message is still right at the limits of
// the stored type.
TEST(ValueOutTest, DatesOutsidePythonsRangeFailClearly) {
  struct Case {
    PropertyValue value;
    std::string expected;
  } cases[] = {
      {PropertyValue(core::Date{2932897}),
       "ValueError: date out of Python's range (years 1 to 9999): 2932897 days from 1970-01-01 (year 10000)"},
      {PropertyValue(core::Date{-719163}),
       "ValueError: date out of Python's range (years 1 to 9999): -719163 days from 1970-01-01 (year 0)"},
      {PropertyValue(core::DateTime{std::numeric_limits<int64_t>::min()}),
       "ValueError: datetime out of Python's range (years 1 to 9999): -9223372036854775808 microseconds from "
       "1970-01-01T00:00:00Z (year -290308)"},
      {PropertyValue(core::DateTime{std::numeric_limits<int64_t>::max()}),
       "ValueError: datetime out of Python's range (years 1 to 9999): 9223372036854775807 microseconds from "
       "1970-01-01T00:00:00Z (year 294247)"},
      // Nested: the whole conversion fails.
      {PropertyValue(core::PropertyMap{{"when", PropertyValue(core::PropertyList{PropertyValue(core::Date{-800000})})}}),
       "ValueError: date out of Python's range (years 1 to 9999): -800000 days from 1970-01-01 (year -221)"},
  };
  // The expected text is the exception type and message, so it is compared directly and not
  // evaluated as Python.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ValueConverter().property_value(c.value)), c.expected);
    // An exception left pending would disturb the Python calls of the next case.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(ValueOutTest, RuntimeValuesTakeTheirPythonForms) {
  // Labels and properties are given out of order on purpose of the check: "Employee" sorts before
  // "Person", so it must be both the first list entry and the single 'label'.
  core::NodeValue node{id_of(kA), {"Person", "Employee"}, {{"b", RuntimeValue(1)}, {"a", RuntimeValue("x")}}};
  // Without labels, 'label' must be the empty string and 'labels' an empty list, not None.
  core::NodeValue bare{id_of(kB), {}, {}};
  // The date among the properties checks that values inside a relationship get the full conversion
  // too.
  core::RelValue rel{"KNOWS", id_of(kA), id_of(kB), {{"since", RuntimeValue(core::Date{0})}}};
  struct Case {
    RuntimeValue value;
    std::string expected;
  } cases[] = {
      {RuntimeValue(), "None"},
      {RuntimeValue(false), "False"},
      {RuntimeValue(7), "7"},
      {RuntimeValue(2.0), "2.0"},
      {RuntimeValue("s"), "'s'"},
      {RuntimeValue(core::Bytes{{1}}), "b'\\x01'"},
      {RuntimeValue(std::vector<float>{1.5f}), "[1.5]"},
      {RuntimeValue(core::VecI8{{-128, 127}, 0.5f}), "[-64.0, 63.5]"},
      {RuntimeValue(core::Date{-1}), "date(1969, 12, 31)"},
      {RuntimeValue(core::DateTime{-1}), "datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)"},
      {RuntimeValue(core::RuntimeList{RuntimeValue(1), RuntimeValue()}), "[1, None]"},
      {RuntimeValue(core::RuntimeMap{{"b", RuntimeValue(1)}, {"a", RuntimeValue(2)}}), "{'a': 2, 'b': 1}"},
      {RuntimeValue(node),
       std::string("{'_kind': 'node', 'id': '") + kA +
           "', 'label': 'Employee', 'labels': ['Employee', 'Person'], 'properties': {'a': 'x', 'b': 1}}"},
      {RuntimeValue(bare), std::string("{'_kind': 'node', 'id': '") + kB + "', 'label': '', 'labels': [], 'properties': {}}"},
      {RuntimeValue(rel), std::string("{'_kind': 'rel', 'edge_type': 'KNOWS', 'src': '") + kA + "', 'dst': '" + kB +
                              "', 'properties': {'since': date(1970, 1, 1)}}"},
      {RuntimeValue(core::Path{{RuntimeValue(bare), RuntimeValue(3)}}),
       std::string("[{'_kind': 'node', 'id': '") + kB + "', 'label': '', 'labels': [], 'properties': {}}, 3]"},
  };
  // Evaluating the expected dict keeps its written key order, so the comparison also pins the
  // order in which the converter inserts keys.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ValueConverter().runtime_value(c.value)), expected_repr(c.expected)) << c.expected;
  }
}

// These expectations are raw repr text without evaluation, hence the "datetime." prefix. Day 1 is
// 1970-01-02.
TEST(ValueOutTest, RecordDicts) {
  storage::NodeRecord node{id_of(kA), {"B", "A"}, {{"k", PropertyValue(core::Date{1})}}, 42, 3};
  EXPECT_EQ(outcome(ValueConverter().node_record(node)),
            std::string("{'id': '") + kA +
                "', 'label': 'A', 'labels': ['A', 'B'], 'lsn': 42, 'schema_version': 3, 'properties': {'k': "
                "datetime.date(1970, 1, 2)}}");
  // The largest uint64 shows that lsn is converted as unsigned; through a signed 64-bit conversion
  // it would print as -1.
  storage::EdgeRecord edge{"T", id_of(kA), id_of(kB), std::numeric_limits<uint64_t>::max(), {}};
  // The list form is used here, so the expected dict stands inside brackets.
  EXPECT_EQ(outcome(ValueConverter().edge_records({edge})),
            std::string("[{'edge_type': 'T', 'src': '") + kA + "', 'dst': '" + kB +
                "', 'lsn': 18446744073709551615, 'properties': {}}]");
}

}  // namespace
}  // namespace velkor::python
