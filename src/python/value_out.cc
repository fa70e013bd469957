/*
 * Builds Python objects from the engine's values and stored records. Property and runtime values
 * are dispatched on their kind, and nested ones recurse through shared list and dict builders.
 * Node records take labels, property names and record keys from strings the converter keeps, while
 * edge records make theirs anew. A conversion returns a new reference, or null with a Python
 * exception set, and the owning PyRef frees a half-built container on the way out. Helpers that
 * store into a container take over the value's reference and accept null, so conversions can be
 * passed to them directly.
 */
#include "python/value_out.h"

#include <string>

#include "core/stack_room.h"
#include "python/collector_pause.h"

namespace velkor::python {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int64_t month;
  int64_t day;
};

// The proleptic Gregorian date `days` after 1970-01-01 (exact for every
// 64-bit day count a date-time can produce).
CivilDate civil_from_days(int64_t days) {
  // Moves day zero to 0000-03-01, so a leap day ends its year. For 19723: 739191 is era 5, day
  // 8706; year 23 of the era, day 306; month index 10, day 1; the result is 2024-01-01.
  days += 719468;
  // Division truncates toward zero, so negative counts are lowered first to round down: day -1
  // lands in era -1 as day 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460 is the leap day ending
  // year 3: 1459 / 365 gives 3, where 1460 / 365 would give 4.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the day of the year on which month mp
  // starts: 306 for January, mp = 10.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so they belong to the next
  // calendar year.
  return CivilDate{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where C++ truncates: -1 / 86400 is 0, but the day holding second -1 is day -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

bool in_python_range(const CivilDate& date) { return date.year >= 1 && date.year <= 9999; }

PyObject* out_of_range(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

PyObject* floats_to_list(const std::vector<float>& values) {
  // The slots are null until filled. The list stays private to this function until then, and
  // freeing it early copes with the empty ones.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

PyObject* vec_i8_to_list(const core::VecI8& vector) {
  std::vector<float> values;
  values.reserve(vector.codes.size());
  // The product is rounded to a 32-bit float before it is widened.
  for (int8_t code : vector.codes) values.push_back(static_cast<float>(code) * vector.scale);
  return floats_to_list(values);
}

PyObject* bytes_to_py(const core::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data.data()),
                                   static_cast<Py_ssize_t>(bytes.data.size()));
}

// Stack kept free below a nested conversion: the interpreter's own calls
// (allocation, a collection it may start) and the error's.
constexpr size_t kConversionStackReserve = 64 * 1024;

// False with a ValueError set when a list or map nested this deep cannot be
// converted on the running thread's stack; a value only a thread with a
// larger stack can convert is refused rather than crash the process.
bool room_to_nest() {
  if (!core::stack_room_below(kConversionStackReserve)) return true;
  PyErr_SetString(PyExc_ValueError,
                  "value nested too deeply to convert on this thread's stack (the thread's stack size is the limit)");
  return false;
}

// A list of the converted elements, in order.
template <class Elements, class Convert>
PyObject* list_of(const Elements& elements, Convert convert) {
  // Nested values come back here through `convert`, so each level checks the stack before it
  // allocates.
  if (!room_to_nest()) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& element : elements) {
    // A failed conversion passes null, which append_item turns into false with the exception left
    // in place.
    if (!append_item(list.get(), convert(element))) return nullptr;
  }
  return list.release();
}

// A dict of the converted values, keys in the map's (byte) order.
template <class Map, class Convert>
PyObject* dict_of(const Map& map, Convert convert) {
  if (!room_to_nest()) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    PyRef name(text_to_py(key));
    if (!name) return nullptr;
    PyRef converted(convert(value));
    // The dict takes its own references, so both PyRefs still release theirs.
    if (!converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The "label" entry: the first label in byte order, or "".
template <class Labels>
PyObject* first_label(const Labels& labels) {
  return text_to_py(labels.empty() ? std::string_view() : std::string_view(*labels.begin()));
}

}  // namespace

PyObject* text_to_py(std::string_view text) {
  // Decodes strictly: bytes that are not UTF-8 give null with UnicodeDecodeError set. The explicit
  // length keeps embedded zero characters.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* node_id_to_py(const core::NodeId& id) {
  char text[core::NodeId::kTextSize];  // on the stack: the text is too long for a string's own buffer
  core::write_node_id(id, text);
  // The view spans the whole buffer; no terminator is looked for.
  return text_to_py(std::string_view(text, sizeof text));
}

// Consumes the reference to `value` whether or not the insert works. A null value means its
// conversion already failed, so false is returned with that exception still set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool append_item(PyObject* list, PyObject* value) {
  PyRef owned(value);
  return owned && PyList_Append(list, owned.get()) == 0;
}

bool ValueConverter::load_datetime_module() {
  // Assigned last, once every lookup has succeeded, so utc_ alone tells that all three members are
  // set. A failed load changes none of them, and the next call tries again.
  if (utc_) return true;
  PyRef module(PyImport_ImportModule("datetime"));
  if (!module) return false;
  PyRef date_type(PyObject_GetAttrString(module.get(), "date"));
  PyRef datetime_type(PyObject_GetAttrString(module.get(), "datetime"));
  PyRef timezone(PyObject_GetAttrString(module.get(), "timezone"));
  if (!date_type || !datetime_type || !timezone) return false;
  PyRef utc(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return false;
  date_type_ = std::move(date_type);
  datetime_type_ = std::move(datetime_type);
  utc_ = std::move(utc);
  return true;
}

PyObject* ValueConverter::date(int32_t days) {
  const CivilDate civil = civil_from_days(days);
  // Checked before the constructor is called, so the error can name the raw day count and the
  // year.
  if (!in_python_range(civil)) {
    return out_of_range("date out of Python's range (years 1 to 9999): " + std::to_string(days) +
                        " days from 1970-01-01 (year " + std::to_string(civil.year) + ")");
  }
  if (!load_datetime_module()) return nullptr;
  return PyObject_CallFunction(date_type_.get(), "LLL", static_cast<long long>(civil.year),
                               static_cast<long long>(civil.month), static_cast<long long>(civil.day));
}

// Splits the count into a day and a time within it. For micros = -1: second -1 and micro 999999,
// then day -1 and second 86399, which is 1969-12-31T23:59:59.999999 UTC.
PyObject* ValueConverter::datetime(int64_t micros) {
  // Floor division, so that negative counts fall before 1970; the remainder
  // is taken directly, as seconds * 10^6 may leave the 64-bit range.
  const int64_t seconds = floor_div(micros, kMicrosPerSecond);
  const int64_t remainder = micros % kMicrosPerSecond;
  const int64_t micro = remainder < 0 ? remainder + kMicrosPerSecond : remainder;
  const int64_t days = floor_div(seconds, kSecondsPerDay);
  const int64_t second_of_day = seconds - days * kSecondsPerDay;
  const CivilDate civil = civil_from_days(days);
  if (!in_python_range(civil)) {
    return out_of_range("datetime out of Python's range (years 1 to 9999): " + std::to_string(micros) +
                        " microseconds from 1970-01-01T00:00:00Z (year " + std::to_string(civil.year) + ")");
  }
  if (!load_datetime_module()) return nullptr;
  PyRef args(Py_BuildValue("(LLLLLLL)", static_cast<long long>(civil.year), static_cast<long long>(civil.month),
                           static_cast<long long>(civil.day), static_cast<long long>(second_of_day / 3600),
                           static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60),
                           static_cast<long long>(micro)));
  // Passing UTC makes the result aware; a naive date-time would be read back as a plain date when
  // used as a statement parameter.
  PyRef kwargs(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "tzinfo", utc_.get()) != 0) return nullptr;
  return PyObject_Call(datetime_type_.get(), args.get(), kwargs.get());
}

PyObject* ValueConverter::property_value(const core::PropertyValue& value) {
  using Kind = core::PropertyValue::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      Py_RETURN_NONE;
    case Kind::kBool:
      return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case Kind::kI64:
      return PyLong_FromLongLong(*value.get_if<int64_t>());
    case Kind::kF64:
      return PyFloat_FromDouble(*value.get_if<double>());
    case Kind::kStr:
      return text_to_py(*value.get_if<std::string>());
    case Kind::kBytes:
      return bytes_to_py(*value.get_if<core::Bytes>());
    case Kind::kVec:
      return floats_to_list(*value.get_if<std::vector<float>>());
    case Kind::kVecI8:
      return vec_i8_to_list(*value.get_if<core::VecI8>());
    case Kind::kDate:
      return date(value.get_if<core::Date>()->days);
    case Kind::kDateTime:
      return datetime(value.get_if<core::DateTime>()->micros);
    case Kind::kList:
      return list_of(*value.get_if<core::PropertyList>(),
                     [this](const core::PropertyValue& v) { return property_value(v); });
    case Kind::kMap:
      return dict_of(*value.get_if<core::PropertyMap>(),
                     [this](const core::PropertyValue& v) { return property_value(v); });
  }
  // Reached only for a kind without a case above. With no default label, a compiler's switch
  // warning can point out a newly added kind.
  PyErr_SetString(PyExc_SystemError, "unknown property value kind");
  return nullptr;
}

PyObject* ValueConverter::runtime_value(const core::RuntimeValue& value) {
  using Kind = core::RuntimeValue::Kind;
  // Shared by lists, maps, node and relationship properties and path elements, so nesting of any
  // mix returns to this function.
  auto convert = [this](const core::RuntimeValue& v) { return runtime_value(v); };
  switch (value.kind()) {
    case Kind::kNull:
      Py_RETURN_NONE;
    case Kind::kBool:
      return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case Kind::kInteger:
      return PyLong_FromLongLong(*value.get_if<int64_t>());
    case Kind::kFloat:
      return PyFloat_FromDouble(*value.get_if<double>());
    case Kind::kString:
      return text_to_py(*value.get_if<std::string>());
    case Kind::kList:
      return list_of(*value.get_if<core::RuntimeList>(), convert);
    case Kind::kMap:
      return dict_of(*value.get_if<core::RuntimeMap>(), convert);
    case Kind::kNode: {
      const core::NodeValue& node = *value.get_if<core::NodeValue>();
      PyRef dict(PyDict_New());
      // The chain stops at the first failure, and each argument is converted only after the
      // entries before it succeeded, so no conversion starts with an exception pending.
      if (!dict || !set_item(dict.get(), "_kind", text_to_py("node")) ||
          !set_item(dict.get(), "id", node_id_to_py(node.id)) ||
          !set_item(dict.get(), "label", first_label(node.labels)) ||
          !set_item(dict.get(), "labels", names_to_list(node.labels)) ||
          !set_item(dict.get(), "properties", dict_of(node.properties, convert))) {
        return nullptr;
      }
      return dict.release();
    }
    case Kind::kRel: {
      const core::RelValue& rel = *value.get_if<core::RelValue>();
      PyRef dict(PyDict_New());
      if (!dict || !set_item(dict.get(), "_kind", text_to_py("rel")) ||
          !set_item(dict.get(), "edge_type", text_to_py(rel.edge_type)) ||
          !set_item(dict.get(), "src", node_id_to_py(rel.src)) || !set_item(dict.get(), "dst", node_id_to_py(rel.dst)) ||
          !set_item(dict.get(), "properties", dict_of(rel.properties, convert))) {
        return nullptr;
      }
      return dict.release();
    }
    case Kind::kDate:
      return date(value.get_if<core::Date>()->days);
    case Kind::kDateTime:
      return datetime(value.get_if<core::DateTime>()->micros);
    case Kind::kBytes:
      return bytes_to_py(*value.get_if<core::Bytes>());
    case Kind::kVector:
      return floats_to_list(*value.get_if<std::vector<float>>());
    case Kind::kVector8:
      return vec_i8_to_list(*value.get_if<core::VecI8>());
    case Kind::kPath:
      // A path becomes one flat list, its elements in stored order.
      return list_of(value.get_if<core::Path>()->elements, convert);
  }
  PyErr_SetString(PyExc_SystemError, "unknown runtime value kind");
  return nullptr;
}

PyObject* ValueConverter::name(std::string_view text) {
  auto found = names_.find(text);
  // The cache keeps its own reference; the caller gets a new one.
  if (found != names_.end()) return Py_NewRef(found->second.get());
  PyObject* made = text_to_py(text);
  // Once kNamesKept names are held, further ones are converted on each call but not stored, which
  // bounds the cache; names already held are still served from it.
  if (made == nullptr || names_.size() >= kNamesKept) return made;
  names_.emplace(std::string(text), PyRef(Py_NewRef(made)));
  return made;
}

// Consumes `value` as set_item does, but reuses one Python string per key across records. If
// making that string fails, the slot stays empty and a later call tries again.
bool ValueConverter::put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyRef& slot = record_keys_[key];
  if (!slot) slot = PyRef(PyUnicode_FromString(key));
  return slot && PyDict_SetItem(dict, slot.get(), owned.get()) == 0;
}

// Takes ownership of `properties`. It is released only into the last put; if an earlier step
// fails, the PyRef frees it.
PyObject* ValueConverter::node_dict(const core::NodeId& id, const std::set<std::string>& labels, uint64_t lsn,
                                    uint64_t schema_version, PyRef properties) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyRef label_list(PyList_New(0));
  if (!label_list) return nullptr;
  for (const std::string& label : labels) {
    if (!append_item(label_list.get(), name(label))) return nullptr;
  }
  if (!put(dict.get(), "id", node_id_to_py(id)) ||
      !put(dict.get(), "label", name(labels.empty() ? std::string_view() : std::string_view(*labels.begin()))) ||
      !put(dict.get(), "labels", label_list.release()) ||
      !put(dict.get(), "lsn", PyLong_FromUnsignedLongLong(lsn)) ||
      !put(dict.get(), "schema_version", PyLong_FromUnsignedLongLong(schema_version)) ||
      !put(dict.get(), "properties", properties.release())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* ValueConverter::properties_dict(const core::PropertyMap& properties) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : properties) {
    PyRef key_text(name(key));
    // Skipped when the key failed, so the single check below covers both. Keys of maps nested
    // inside a value go through dict_of, not the name cache.
    PyRef converted(key_text ? property_value(value) : nullptr);
    if (!converted || PyDict_SetItem(dict.get(), key_text.get(), converted.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* ValueConverter::node_record(const storage::NodeRecord& record) {
  PyRef properties(properties_dict(record.properties));
  if (!properties) return nullptr;
  return node_dict(record.id, record.labels, record.lsn, record.schema_version, std::move(properties));
}

PyObject* ValueConverter::edge_record(const storage::EdgeRecord& record) {
  PyRef dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "edge_type", text_to_py(record.edge_type)) ||
      !set_item(dict.get(), "src", node_id_to_py(record.src)) ||
      !set_item(dict.get(), "dst", node_id_to_py(record.dst)) ||
      !set_item(dict.get(), "lsn", PyLong_FromUnsignedLongLong(record.lsn)) ||
      !set_item(dict.get(), "properties",
                dict_of(record.properties, [this](const core::PropertyValue& v) { return property_value(v); }))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* ValueConverter::node_records(const std::vector<storage::NodeRecord>& records) {
  std::vector<const storage::NodeRecord*> refs;
  refs.reserve(records.size());
  for (const storage::NodeRecord& record : records) refs.push_back(&record);
  // The pointer vector converts to a span, which selects the overload below. No record is copied,
  // and the pointers are used only during this call.
  return node_records(refs);
}

PyObject* ValueConverter::node_records(std::span<const storage::NodeRecord* const> records) {
  // Stays in scope until the list is built and ends on every return path, early ones included.
  CollectorPause pause;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = node_record(*records[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

PyObject* ValueConverter::edge_records(const std::vector<storage::EdgeRecord>& records) {
  CollectorPause pause;
  return list_of(records, [this](const storage::EdgeRecord& r) { return edge_record(r); });
}

}  // namespace velkor::python
