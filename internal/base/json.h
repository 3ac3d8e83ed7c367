// The one JSON codec of the system.
//
// Values are nlohmann::ordered_json, so an object keeps the order in which its
// members were added: records add their fields in declaration order, and maps
// are built from std::map so their keys come out in byte order.
//
// The encoder writes exactly what the system's answers have always looked
// like: "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029; control characters escaped; invalid UTF-8 as \ufffd; numbers
// in their shortest round-trip form (1, 0.7, 1e+21, 1e-7).
//
// The decoder reads one value from the start of a text. Binding a value to a
// record follows these rules: keys match a field exactly or else without
// regard to ASCII case, unknown keys are ignored, null leaves a plain field
// unchanged (and empties an optional or a list), and a value of the wrong type
// fails the whole decode.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace varnok::base {

using Json = nlohmann::ordered_json;

// Compact encoding followed by "\n", as every JSON answer is written.
std::string EncodeJSON(const Json& v);
// Compact encoding without the trailing line end (event data, stored lists).
std::string EncodeJSONCompact(const Json& v);
// Indented encoding (each level by `indent`), followed by "\n".
std::string EncodeJSONIndent(const Json& v, std::string_view indent = "  ");
// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);

// Parses exactly one value; only white space may follow it.
[[nodiscard]] Result<Json> ParseJSON(std::string_view text);
// Parses the first value of text and ignores whatever follows it. `consumed`,
// when given, receives the number of bytes the value took.
[[nodiscard]] Result<Json> ParseJSONPrefix(std::string_view text, size_t* consumed = nullptr);

// ---- Binding values to C++ fields ----

[[nodiscard]] Status DecodeValue(const Json& j, std::string& out);
[[nodiscard]] Status DecodeValue(const Json& j, bool& out);
[[nodiscard]] Status DecodeValue(const Json& j, int64_t& out);
[[nodiscard]] Status DecodeValue(const Json& j, int& out);
[[nodiscard]] Status DecodeValue(const Json& j, double& out);
[[nodiscard]] Status DecodeValue(const Json& j, Json& out);

template <typename T>
concept JsonRecord = requires(T t, const Json& j) {
  { t.FromJson(j) } -> std::same_as<Status>;
};

Error jsonTypeError(const Json& j, std::string_view want);

template <JsonRecord T>
[[nodiscard]] Status DecodeValue(const Json& j, T& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(jsonTypeError(j, "object"));
  return out.FromJson(j);
}

template <typename T>
[[nodiscard]] Status DecodeValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v{};
  if (out) v = *out;
  auto st = DecodeValue(j, v);
  if (!st) return st;
  out = std::move(v);
  return Ok();
}

template <typename T>
[[nodiscard]] Status DecodeValue(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return Fail(jsonTypeError(j, "array"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    auto st = DecodeValue(e, item);
    if (!st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return Ok();
}

template <typename T>
[[nodiscard]] Status DecodeValue(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(jsonTypeError(j, "object"));
  for (const auto& [k, e] : j.items()) {
    T item{};
    if (auto it = out.find(k); it != out.end()) item = it->second;
    auto st = DecodeValue(e, item);
    if (!st) return st;
    out[k] = std::move(item);
  }
  return Ok();
}

// One field of a record for DecodeObject: its JSON key and where it goes.
struct JsonField {
  template <typename T>
  JsonField(std::string_view k, T& ref) : key(k), decode([&ref](const Json& v) { return DecodeValue(v, ref); }) {}
  std::string_view key;
  std::function<Status(const Json&)> decode;
};

// Binds the members of object j to fields: for each member in document order,
// the field with exactly that key, else the first field whose key equals it
// without regard to ASCII case; members without a field are skipped. A null j
// changes nothing; anything other than an object or null fails.
[[nodiscard]] Status DecodeObject(const Json& j, std::initializer_list<JsonField> fields);

// Parses the first value of a body and binds it to a fresh T.
template <typename T>
[[nodiscard]] Result<T> DecodeJSON(std::string_view body) {
  auto j = ParseJSONPrefix(body);
  if (!j) return std::unexpected(j.error());
  T out{};
  auto st = DecodeValue(*j, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- Building values ----

template <typename T>
Json ToJsonValue(const T& v) {
  if constexpr (requires { v.ToJson(); }) {
    return v.ToJson();
  } else {
    return Json(v);
  }
}

// null for an empty optional.
template <typename T>
Json JsonOpt(const std::optional<T>& v) {
  return v ? ToJsonValue(*v) : Json(nullptr);
}

// A list of values; [] when empty, or null when emptyAsNull is set.
enum class EmptyList { kArray, kNull };
template <typename T>
Json JsonList(const std::vector<T>& items, EmptyList empty = EmptyList::kArray) {
  if (items.empty() && empty == EmptyList::kNull) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& it : items) arr.push_back(ToJsonValue(it));
  return arr;
}

// An object from a std::map: keys in byte order.
template <typename T>
Json JsonMap(const std::map<std::string, T>& m) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) obj[k] = ToJsonValue(v);
  return obj;
}

}  // namespace varnok::base
