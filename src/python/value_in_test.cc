// The conversions of Python values into properties and statement
// parameters, run inside an embedded interpreter.
#include "python/value_in.h"

#include <gtest/gtest.h>

#include <string>

#include "python/py_ref.h"

namespace velkor::python {
namespace {

// One interpreter serves the whole run: googletest calls SetUp before the first test and TearDown
// after the last, so no Python object may be kept past the tests.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates a Python expression with datetime's names in scope.
PyRef eval(const std::string& expression) {
  PyRef globals(PyDict_New());
  // The prelude's import statement looks up `__import__` through this entry, which a new dict
  // lacks.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef prelude(Py_CompileString("from datetime import date, datetime, timezone, timedelta", "<test>",
                                  Py_file_input));
  PyRef imported(PyEval_EvalCode(prelude.get(), globals.get(), globals.get()));
  PyRef code(Py_CompileString(expression.c_str(), "<test>", Py_eval_input));
  PyRef value(code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr);
  if (!value) PyErr_Print();
  return value;
}

// Fetching also clears the pending exception, so a failure in one check does not leak into the
// next. Only an exact TypeError gets that prefix; other types are shown as ValueError.
std::string pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be a bare message or null; normalising makes it an exception
  // instance whose str is the message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef text(PyObject_Str(value));
  std::string out = std::string(reinterpret_cast<PyTypeObject*>(type) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError)
                                    ? "TypeError: "
                                    : "ValueError: ") +
                    PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

core::RuntimeValue parameter(const std::string& expression) {
  PyRef object = eval(expression);
  auto value = runtime_value_from_py(object.get());
  // The streamed text is evaluated only when the expectation fails, which is when an exception is
  // pending.
  EXPECT_TRUE(value.has_value()) << expression << ": " << pending_error();
  return value.value_or(core::RuntimeValue{});
}

std::string parameter_error(const std::string& expression) {
  PyRef object = eval(expression);
  EXPECT_FALSE(runtime_value_from_py(object.get()).has_value()) << expression;
  return pending_error();
}

core::PropertyValue property(const std::string& expression) {
  PyRef object = eval(expression);
  auto value = property_value_from_py(object.get());
  EXPECT_TRUE(value.has_value()) << expression << ": " << pending_error();
  return value.value_or(core::PropertyValue{});
}

TEST(ParameterFromPython, Scalars) {
  EXPECT_EQ(parameter("True"), core::RuntimeValue(true));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(parameter("-2**63"), core::RuntimeValue(int64_t{-9223372036854775807 - 1}));
  // One past the 64-bit maximum: the integer test overflows and the float test takes the value.
  EXPECT_EQ(parameter("2**63"), core::RuntimeValue(9.223372036854776e18));
  EXPECT_EQ(parameter("b'\\x01'"), core::RuntimeValue(core::Bytes{{1}}));
  EXPECT_EQ(parameter("None"), core::RuntimeValue());
}

TEST(ParameterFromPython, DatesAndInstants) {
  const core::RuntimeValue noon_utc{core::DateTime{1704110400000000}};
  EXPECT_EQ(parameter("datetime(2024, 1, 1, 12, tzinfo=timezone.utc)"), noon_utc);
  EXPECT_EQ(parameter("datetime(2024, 1, 1, 12, tzinfo=timezone(timedelta(0)))"), noon_utc);
  // Another zone names the same instant; it is converted, never truncated.
  EXPECT_EQ(parameter("datetime(2024, 1, 1, 14, tzinfo=timezone(timedelta(hours=2)))"), noon_utc);
  // The offset arrives as days = -1, seconds = 82800, which sums to -3600 seconds, so 00:30 local
  // becomes 01:30 UTC and the 5 microseconds survive.
  EXPECT_EQ(parameter("datetime(2024, 1, 1, 0, 30, 0, 5, tzinfo=timezone(timedelta(hours=-1)))"),
            core::RuntimeValue(core::DateTime{1704072600000005}));
  // Without a zone the time of day is dropped, leaving day 19723, which is 2024-01-01.
  EXPECT_EQ(parameter("datetime(2024, 1, 1, 23, 30)"), core::RuntimeValue(core::Date{19723}));
  EXPECT_EQ(parameter("date(1969, 12, 31)"), core::RuntimeValue(core::Date{-1}));
}

TEST(ParameterFromPython, Containers) {
  EXPECT_EQ(parameter("[1, 'a', None, [2.5]]"),
            core::RuntimeValue(core::RuntimeList{int64_t{1}, "a", core::RuntimeValue(),
                                                 core::RuntimeList{2.5}}));
  EXPECT_EQ(parameter("[]"), core::RuntimeValue(core::RuntimeList{}));
  EXPECT_EQ(parameter("{'b': 1, 'a': {'c': True}}"),
            core::RuntimeValue(core::RuntimeMap{{"a", core::RuntimeMap{{"c", true}}}, {"b", int64_t{1}}}));
}

TEST(ParameterFromPython, Refusals) {
  EXPECT_EQ(parameter_error("(1, 2)"), "ValueError: unsupported Python value for Cypher parameter: tuple");
  // Too large for a double as well as for 64 bits, so both numeric tests fail.
  EXPECT_EQ(parameter_error("2**1024"), "ValueError: unsupported Python value for Cypher parameter: int");
  EXPECT_EQ(parameter_error("[1, {2}]"), "ValueError: unsupported Python value for Cypher parameter: set");
  EXPECT_EQ(parameter_error("{'a': {1: 2}}"), "TypeError: 'int' object cannot be converted to 'PyString'");
}

TEST(PropertyFromPython, SequencesBecomeVectors) {
  EXPECT_EQ(property("(1, 2)"), core::PropertyValue(std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(property("[]"), core::PropertyValue(std::vector<float>{}));
  // 1e39 is above the largest 32-bit float, about 3.4e38, and is stored as infinity, not refused.
  EXPECT_EQ(property("[1e39]"), core::PropertyValue(std::vector<float>{INFINITY}));
  // Bytes are also a Python sequence; the bytes test runs first, so they do not become a vector.
  EXPECT_EQ(property("b'\\x01\\x02'"), core::PropertyValue(core::Bytes{{1, 2}}));
}

}  // namespace
}  // namespace velkor::python
