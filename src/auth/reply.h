// The JSON replies and the strict JSON body reader both servers use: JSON and
// Error write a reply; Decode reads a small request body into a target whose
// keys it learns from an ADL function decodeFields(JSONFields&, T&). The
// recorder's larger body reader is built from readJSONBody and readJSONValue.
// Thread-compatible. Inside namespace auth the function Error hides the class
// morvane::Error; name the class in full there.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace morvane::auth {

// Content-Type "application/json", Cache-Control "no-store", the status, then
// the value as JSON ("<", ">", "&" escaped) and a newline.
void JSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void JSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// JSON of {"error": message}.
void Error(http::ResponseWriter& w, int status, std::string_view message);

enum class BodyError {
  NotJSON,          // Content-Type does not begin with "application/json"
  Invalid,          // unreadable, over the limit, or not one JSON value
  TrailingContent,  // one JSON value followed by more than white space
};

// Reads the request body, at most limit bytes, as exactly one JSON value.
std::expected<nlohmann::json, BodyError> readJSONBody(http::Request& r, size_t limit);

template <class T>
bool readJSONValue(const nlohmann::json& j, T& out);

// JSONFields: the strict reading of one JSON object into a record. A record
// type T declares its keys with a function found by argument-dependent lookup:
//
//   void decodeFields(auth::JSONFields& f, Login& b) {
//     f.field("username", b.username);
//     f.field("password", b.password);
//   }
class JSONFields {
 public:
  explicit JSONFields(const nlohmann::json& object) : object_(object) {}
  JSONFields(const JSONFields&) = delete;
  JSONFields& operator=(const JSONFields&) = delete;

  // When the object has key, reads its value into `into`; an absent key leaves
  // `into` as it was.
  template <class V>
  void field(const std::string& key, V& into) {
    auto it = object_.find(key);
    if (it == object_.end()) return;
    ++used_;
    if (!readJSONValue(*it, into)) ok_ = false;
  }

  // Every key of the object was declared and every value had the field's type.
  bool ok() const { return ok_ && used_ == object_.size(); }

 private:
  const nlohmann::json& object_;
  size_t used_ = 0;
  bool ok_ = true;
};

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads j into out without conversions: a number is not a string or a
// boolean, a fraction or an out-of-range value is not an integer, and a
// record's object may hold only the keys it declares. null empties an
// optional and leaves any other field as it was. False on any mismatch (out
// may then be partly filled).
template <class T>
bool readJSONValue(const nlohmann::json& j, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!readJSONValue(j, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return true;
  } else {
    if (j.is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return false;
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return false;
      out = j.get<std::string>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (!std::in_range<T>(v)) return false;
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        auto v = j.get<int64_t>();
        if (!std::in_range<T>(v)) return false;
        out = static_cast<T>(v);
      } else {
        return false;
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return false;
      out = j.get<T>();
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) return false;
      T items;
      for (const auto& e : j) {
        typename T::value_type item{};
        if (!readJSONValue(e, item)) return false;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else {
      if (!j.is_object()) return false;
      JSONFields fields(j);
      decodeFields(fields, out);
      return fields.ok();
    }
    return true;
  }
}

// The largest body Decode reads.
inline constexpr size_t kDecodeLimit = 8192;

// Decodes the request body into target, or writes the error reply and returns
// false: 415 "JSON required" unless Content-Type begins with
// "application/json"; 400 "Invalid request body" for a body over 8192 bytes,
// anything but one JSON value (and white space), an unknown key or a value of
// the wrong type. Keys absent from the body leave target's fields as they were.
template <class T>
bool Decode(http::ResponseWriter& w, http::Request& r, T& target) {
  auto body = readJSONBody(r, kDecodeLimit);
  if (!body && body.error() == BodyError::NotJSON) {
    Error(w, 415, "JSON required");
    return false;
  }
  if (!body || !readJSONValue(*body, target)) {
    Error(w, 400, "Invalid request body");
    return false;
  }
  return true;
}

}  // namespace morvane::auth
