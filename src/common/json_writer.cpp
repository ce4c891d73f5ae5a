/*
 * Walks a JSON value recursively and appends its text to a single string. The layout choices come
 * from a JsonStyle, the escaping of strings and keys from write_string(), and the float text from
 * write_float(), so containers only place brackets, separators and line breaks.
 */
#include "common/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "common/py_format.h"
#include "common/text.h"

namespace delvanook {

namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (c < 0x80 || !ensure_ascii) {
      // With ensure_ascii off, the bytes of a multi-byte UTF-8 character pass through here one at
      // a time, unchanged.
      out += static_cast<char>(c);
      ++i;
    } else {
      const text::Codepoint decoded = text::decode_at(s, i);
      i = decoded.next;
      char32_t cp = decoded.value;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      }
    }
  }
  out += '"';
}

void write_float(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
  else out += py_float(v);
}

struct Writer {
  const JsonStyle& style;
  std::string item_sep;
  std::string out;

  void newline(int depth) {
    if (!style.indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(*style.indent * depth), ' ');
  }

  void write(const nlohmann::ordered_json& v, int depth) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::null: out += "null"; break;
      case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case T::number_float: write_float(out, v.get<double>()); break;
      case T::string: write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii); break;
      case T::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        // The closing bracket goes back to the depth of its opening one: with indent 2, [1]
        // becomes "[", a line with two spaces and 1, then "]" on a line of its own.
        newline(depth);
        out += ']';
        break;
      }
      case T::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out += item_sep;
          first = false;
          newline(depth + 1);
          write_string(out, key, style.ensure_ascii);
          out += style.key_separator;
          write(item, depth + 1);
        }
        newline(depth);
        out += '}';
        break;
      }
      // Raw bytes have no JSON form, so null stands in for them and the text stays parseable.
      case T::binary: out += "null"; break;
      case T::discarded: break;
    }
  }
};

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style) {
  // The Writer keeps a reference to `style`, which is enough because it does not outlive this
  // call.
  Writer w{style, style.item_separator.value_or(style.indent ? "," : ", "), {}};
  w.write(value, 0);
  return std::move(w.out);
}

}  // namespace delvanook
