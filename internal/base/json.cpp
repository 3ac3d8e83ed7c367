/*
 * Turns Json values into text and back, and copies parsed values into typed C++ variables. Writing
 * goes through encode, which walks the value and appends to one string; the public encoders differ
 * in indentation and in the final line end. Parsing is recursive descent over one shared position:
 * each method starts on the first character of its construct and stops just past its end.
 * DecodeObject then hands each member to the decoder of the matching field.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"

namespace varnok::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the shortest digits that read back as the same double, since to_chars gets no precision.
// JSON has no NaN or infinity, so those become null. Plain notation covers zero and sizes from
// 1e-6 to just under 1e21, which also keeps the text within the buffer.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, r.ptr - buf);
  if (sci) {
    // "1e-07" -> "1e-7"; positive exponents keep their two digits ("1e+21").
    size_t n = s.size();
    // For 1e-07 n is 5: the 0 at n - 2 is skipped and the 7 appended. 1e-10 has a 1 there and
    // stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
  }
  out.append(s);
}

void encode(std::string& out, const Json& v, std::string_view indent, int depth);

void newline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// An empty indent means compact output, without line breaks or a space after the colon. depth
// serves only the indentation.
void encode(std::string& out, const Json& v, std::string_view indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Kept apart from the signed case because values such as 18446744073709551615 do not fit in
    // int64_t.
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    // JSON has no byte strings, so binary becomes Base64 text and reads back as a plain string.
    case Json::value_t::binary:
      AppendJSONString(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                                          v.get_binary().size())));
      return;
    case Json::value_t::array: {
      // Without this, indented output would put a line break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) newline(out, indent, depth + 1);
        encode(out, e, indent, depth + 1);
      }
      if (!indent.empty()) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) newline(out, indent, depth + 1);
        AppendJSONString(out, k);
        out += ':';
        if (!indent.empty()) out += ' ';
        encode(out, e, indent, depth + 1);
      }
      if (!indent.empty()) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

// ---- Parser ----

constexpr int kMaxDepth = 10000;

// Parser for one value. text is a view, so the caller's buffer must outlive the object. After a
// failure pos carries no result, and both entry points return before reading it.
class parser {
 public:
  explicit parser(std::string_view t) : text(t) {}

  // Chooses by the first character after white space, without consuming it. depth counts the
  // arrays and objects around the value and bounds the recursion: 10000 still passes, 10001 fails.
  Result<Json> value(int depth) {
    skipSpace();
    if (pos >= text.size()) return fail("unexpected end of JSON input");
    if (depth > kMaxDepth) return fail("exceeded max depth");
    char c = text[pos];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        auto st = string(s);
        if (!st) return std::unexpected(st.error());
        return Json(std::move(s));
      }
      case 't': return literal("true", Json(true));
      case 'f': return literal("false", Json(false));
      case 'n': return literal("null", Json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(fmt::format("invalid character {} looking for beginning of value", Quote(std::string(1, c))));
    }
  }

  void skipSpace() {
    while (pos < text.size()) {
      char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos;
    }
  }

  size_t pos = 0;
  std::string_view text;

 private:
  std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

  // Tells cut-off input from wrong input: tru at the end of the text gives the end-of-input error,
  // trux an invalid character. What follows the word is left to the caller.
  Result<Json> literal(std::string_view word, Json v) {
    if (text.substr(pos, word.size()) != word) {
      if (text.size() - pos < word.size() && word.starts_with(text.substr(pos))) {
        return fail("unexpected end of JSON input");
      }
      return fail("invalid character in literal");
    }
    pos += word.size();
    return v;
  }

  // Checks the grammar by hand before converting, because from_chars would also take forms that
  // JSON forbids, such as 01.
  Result<Json> number() {
    size_t start = pos;
    bool isFloat = false;
    if (text[pos] == '-') ++pos;
    if (pos >= text.size()) return fail("unexpected end of JSON input");
    // A leading zero stands alone: 01 yields 0 with pos on the 1, which ParseJSON then rejects as
    // trailing text.
    if (text[pos] == '0') {
      ++pos;
    } else if (text[pos] >= '1' && text[pos] <= '9') {
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    } else {
      return fail("invalid character in numeric literal");
    }
    if (pos < text.size() && text[pos] == '.') {
      isFloat = true;
      ++pos;
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return fail("invalid character after decimal point");
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
      isFloat = true;
      ++pos;
      if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return fail("invalid character in exponent");
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    }
    std::string_view lit = text.substr(start, pos - start);
    // Integers stay exact where they fit. 9223372036854775808 is one past int64 and is stored
    // unsigned; 18446744073709551616 exceeds both types and falls through to double. A fraction or
    // exponent always makes a double, even in 1.0.
    if (!isFloat) {
      int64_t i;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return Json(i);
      if (lit[0] != '-') {
        uint64_t u;
        auto ru = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ru.ec == std::errc() && ru.ptr == lit.data() + lit.size()) return Json(u);
      }
    }
    double d;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // Reached by 1e400, for example.
    if (r.ec == std::errc::result_out_of_range) return fail(fmt::format("number {} out of range", lit));
    if (r.ec != std::errc()) return fail("invalid number");
    return Json(d);
  }

  // Gives the value of four hex digits, or -1 when the text ends first or a character is not hex.
  // It leaves pos alone, so looking ahead for a low surrogate consumes nothing.
  int hex4(size_t at) {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // Expects pos on the opening quote and appends the decoded text to out, for values and object
  // keys alike. Runs of plain ASCII are copied in one piece; on failure out may hold part of the
  // string.
  Status string(std::string& out) {
    ++pos;  // opening quote
    while (true) {
      size_t runStart = pos;
      while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos;
      }
      out.append(text.substr(runStart, pos - runStart));
      if (pos >= text.size()) return Fail("unexpected end of JSON input");
      auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') {
        ++pos;
        return Ok();
      }
      // JSON wants control characters escaped, so a raw line break is an error.
      if (c < 0x20) return Fail("invalid character in string literal");
      if (c >= 0x80) {
        size_t n = ValidUTF8Prefix(text.substr(pos));
        if (n == 0) {
          // U+FFFD in UTF-8. Only one byte is replaced at a time, so a good sequence right after
          // it is kept.
          out += "\xEF\xBF\xBD";
          ++pos;
        } else {
          out.append(text.substr(pos, n));
          pos += n;
        }
        continue;
      }
      // Backslash escape.
      if (pos + 1 >= text.size()) return Fail("unexpected end of JSON input");
      char e = text[pos + 1];
      pos += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = hex4(pos);
          if (cp < 0) return Fail("invalid character in \\u hexadecimal character escape");
          pos += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it decodes as U+FFFD.
            if (pos + 6 <= text.size() && text[pos] == '\\' && text[pos + 1] == 'u') {
              int lo = hex4(pos + 2);
              // A failed hex4 gives -1 and fails here too. pos then still stands on the second
              // escape, which the next round handles by itself.
              if (lo >= 0xDC00 && lo < 0xE000) {
                pos += 6;
                AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            AppendUTF8(out, 0xFFFD);
            break;
          }
          // A low half without a high one before it; surrogates have no valid UTF-8 form.
          if (cp >= 0xDC00 && cp < 0xE000) cp = 0xFFFD;
          AppendUTF8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return Fail("invalid character in string escape code");
      }
    }
  }

  // The empty array is settled before the loop, so a comma must be followed by a value and [1,]
  // fails in value().
  Result<Json> array(int depth) {
    ++pos;
    Json arr = Json::array();
    skipSpace();
    if (pos < text.size() && text[pos] == ']') {
      ++pos;
      return arr;
    }
    while (true) {
      auto v = value(depth + 1);
      if (!v) return v;
      arr.push_back(std::move(*v));
      skipSpace();
      if (pos >= text.size()) return fail("unexpected end of JSON input");
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == ']') {
        ++pos;
        return arr;
      }
      return fail("invalid character after array element");
    }
  }

  Result<Json> object(int depth) {
    ++pos;
    Json obj = Json::object();
    skipSpace();
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return obj;
    }
    while (true) {
      skipSpace();
      if (pos >= text.size()) return fail("unexpected end of JSON input");
      if (text[pos] != '"') return fail("invalid character looking for beginning of object key string");
      std::string key;
      auto st = string(key);
      if (!st) return std::unexpected(st.error());
      skipSpace();
      if (pos >= text.size()) return fail("unexpected end of JSON input");
      if (text[pos] != ':') return fail("invalid character after object key");
      ++pos;
      auto v = value(depth + 1);
      if (!v) return v;
      // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
      obj[key] = std::move(*v);
      skipSpace();
      if (pos >= text.size()) return fail("unexpected end of JSON input");
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == '}') {
        ++pos;
        return obj;
      }
      return fail("invalid character after object key:value pair");
    }
  }
};

// Integers, unsigned numbers and floats share "number" through the default.
std::string_view typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t runStart = 0;
  auto flush = [&] { out.append(s.substr(runStart, i - runStart)); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // JSON allows <, > and & as they are; escaped, they cannot be taken for markup when the text
    // is placed in HTML.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      runStart = i;
      continue;
    }
    char32_t cp;
    size_t n = ValidUTF8Prefix(s.substr(i), &cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      ++i;
      runStart = i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript treats them as line ends inside a string.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      runStart = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

std::string EncodeJSONCompact(const Json& v) {
  std::string out;
  encode(out, v, "", 0);
  return out;
}

std::string EncodeJSON(const Json& v) {
  std::string out;
  encode(out, v, "", 0);
  out += '\n';
  return out;
}

std::string EncodeJSONIndent(const Json& v, std::string_view indent) {
  std::string out;
  // encode takes an empty indent for compact output, so one space stands in to keep the line
  // breaks.
  encode(out, v, indent.empty() ? std::string_view(" ") : indent, 0);
  out += '\n';
  return out;
}

// Accepts text after the value. consumed counts leading white space but not trailing, so "{} x"
// gives 2; it may be null and is not written on failure.
Result<Json> ParseJSONPrefix(std::string_view text, size_t* consumed) {
  parser p(text);
  auto v = p.value(0);
  if (!v) return v;
  if (consumed) *consumed = p.pos;
  return v;
}

Result<Json> ParseJSON(std::string_view text) {
  parser p(text);
  auto v = p.value(0);
  if (!v) return v;
  p.skipSpace();
  if (p.pos != text.size()) return Fail("invalid character after top-level value");
  return v;
}

Error jsonTypeError(const Json& j, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into value of type {}", typeName(j), want);
}

// Null keeps what out already holds, so a default set beforehand survives. The bool and number
// overloads do the same.
Status DecodeValue(const Json& j, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(jsonTypeError(j, "string"));
  out = j.get<std::string>();
  return Ok();
}

Status DecodeValue(const Json& j, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(jsonTypeError(j, "bool"));
  out = j.get<bool>();
  return Ok();
}

Status DecodeValue(const Json& j, int64_t& out) {
  if (j.is_null()) return Ok();
  // is_number_integer() is true for unsigned values as well, hence the second condition.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return Ok();
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    // From 2^63 on, the cast would turn the value negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(jsonTypeError(j, "int64"));
    out = static_cast<int64_t>(u);
    return Ok();
  }
  return Fail(jsonTypeError(j, "int64"));
}

// Narrows the int64 result with a range check; errors are made anew so that they name int, not
// int64.
Status DecodeValue(const Json& j, int& out) {
  if (j.is_null()) return Ok();
  int64_t v = 0;
  auto st = DecodeValue(j, v);
  if (!st) return Fail(jsonTypeError(j, "int"));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Fail(jsonTypeError(j, "int"));
  }
  out = static_cast<int>(v);
  return Ok();
}

// Integers are accepted too; beyond 2^53 they may be rounded.
Status DecodeValue(const Json& j, double& out) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return Fail(jsonTypeError(j, "float64"));
  out = j.get<double>();
  return Ok();
}

// Unlike the other overloads, this one stores null.
Status DecodeValue(const Json& j, Json& out) {
  out = j;
  return Ok();
}

// Walks the members of j, not the fields: a field without a member keeps its value, and a member
// without a field is ignored. The first error ends the walk, with earlier fields already written.
Status DecodeObject(const Json& j, std::initializer_list<JsonField> fields) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(jsonTypeError(j, "object"));
  for (const auto& [key, value] : j.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // Runs only after no field matched exactly, so two fields that differ just in case each get
    // their own member, while NAME can still reach a field called name.
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFoldASCII(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    auto st = match->decode(value);
    if (!st) return st;
  }
  return Ok();
}

}  // namespace varnok::base
