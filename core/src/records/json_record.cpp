// The strict record reader: nlohmann's SAX events drive a small stack of the objects and
// arrays being filled, so no DOM is built and a body is refused at its first fault.
#include <charconv>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/json_record.hpp"

namespace core::json::detail {
namespace {

using nlohmann::json;

class Reader {
 public:
  // The body's outermost value: one record, or an array of them.
  static Reader object(void* record, Shape shape) { return Reader(record, shape, nullptr); }
  static Reader list(void* list, const ListOps& ops, Shape element) {
    return Reader(list, element, &ops);
  }

  // The string tokens (keys and values, counted in document order from 0) that held a lone
  // surrogate before the body was tamed; sorted.
  void set_lone_strings(std::vector<std::size_t> lone) { lone_ = std::move(lone); }
  // Whether the last run failed in nlohmann's lexer or grammar, not by a record's rule.
  bool syntax_error() const { return syntax_error_; }

  bool run(std::string_view body) {
    // nlohmann skips a leading byte order mark and stops at a NUL byte as if the input ended
    // there; a body is only the value and its whitespace. A raw NUL is never valid JSON text
    // (inside a string it is an unescaped control character), so it is refused wherever it is.
    if (body.starts_with("\xEF\xBB\xBF")) return false;
    if (body.find('\0') != std::string_view::npos) return false;
    const char* first = body.data();
    return json::sax_parse(first, first + body.size(), this, json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  }

  // --- nlohmann SAX interface ---

  bool null() {
    const Dest d = next();
    if (d.where == Dest::to_skip) return true;
    // null leaves an optional empty; required and defaulted fields do not take it.
    return d.where == Dest::to_field && d.field->presence == Presence::optional;
  }

  bool boolean(bool value) {
    return put(Kind::boolean, [&](void* slot) { *static_cast<bool*>(slot) = value; });
  }

  // nlohmann reports number_integer only for numbers written with a minus sign ("-0" too).
  bool number_integer(json::number_integer_t value) {
    return put(Kind::i64, [&](void* slot) { *static_cast<std::int64_t*>(slot) = value; });
  }

  bool number_unsigned(json::number_unsigned_t value) {
    const Dest d = next();
    if (d.where == Dest::to_skip) return true;
    if (d.where != Dest::to_field) return false;
    if (d.field->kind == Kind::u64) {
      *static_cast<std::uint64_t*>(d.field->place(d.record)) = value;
      return true;
    }
    if (d.field->kind == Kind::i64 &&
        value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *static_cast<std::int64_t*>(d.field->place(d.record)) = static_cast<std::int64_t>(value);
      return true;
    }
    return false;
  }

  // Fractions, exponents and integers beyond 64 bits all arrive here; no field takes them.
  bool number_float(json::number_float_t, const json::string_t&) {
    return next().where == Dest::to_skip;
  }

  bool string(json::string_t& value) {
    const bool lone = take_lone();
    const Dest d = next();
    if (d.where == Dest::to_skip) return true;
    if (lone || d.where != Dest::to_field || d.field->kind != Kind::text) return false;
    // A copy, not a move: the value is the lexer's token buffer, and taking it would have the
    // lexer grow a new one byte by byte for the next token.
    *static_cast<std::string*>(d.field->place(d.record)) = value;
    return true;
  }

  bool binary(json::binary_t&) { return false; }  // not part of JSON text

  bool start_object(std::size_t) {
    if (++depth_ > max_depth) return false;
    const Dest d = next();
    switch (d.where) {
      case Dest::to_skip:
        ++skip_depth_;
        return true;
      case Dest::to_top:
        if (top_list_ != nullptr) return false;
        stack_.push_back({top_target_, top_shape_, nullptr});
        return true;
      case Dest::to_element: {
        Frame& list = stack_.back();
        void* record = list.list->append(list.target);
        stack_.push_back({record, list.shape, nullptr});
        return true;
      }
      default:
        return false;
    }
  }

  bool key(json::string_t& name) {
    const bool lone = take_lone();
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    f.pending = nullptr;
    f.pending_unknown = true;
    if (lone) return true;  // names no field, whatever it was tamed into
    for (std::size_t i = 0; i < f.shape.count; ++i) {
      const FieldDesc& field = f.shape.fields[i];
      if (field.key != name) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((f.seen & bit) != 0) return false;  // a named key given twice
      f.seen |= bit;
      f.pending = &field;
      f.pending_unknown = false;
      break;
    }
    return true;
  }

  bool end_object() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& f = stack_.back();
    for (std::size_t i = 0; i < f.shape.count; ++i) {
      const bool seen = (f.seen >> i) & 1U;
      if (!seen && f.shape.fields[i].presence == Presence::required) return false;
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (++depth_ > max_depth) return false;
    const Dest d = next();
    switch (d.where) {
      case Dest::to_skip:
        ++skip_depth_;
        return true;
      case Dest::to_top:
        if (top_list_ == nullptr) return false;
        stack_.push_back({top_target_, top_shape_, top_list_});
        return true;
      case Dest::to_field:
        if (d.field->kind != Kind::records) return false;
        stack_.push_back({d.field->place(d.record), d.field->element, d.field->list});
        return true;
      default:
        return false;
    }
  }

  bool end_array() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    syntax_error_ = true;
    return false;
  }

 private:
  struct Frame {
    void* target;                        // the record being filled, or the std::vector of records
    Shape shape;                         // the record's fields, or the element's
    const ListOps* list;                 // set for an array
    std::uint64_t seen = 0;              // object: fields whose key has been read
    const FieldDesc* pending = nullptr;  // object: the field whose value comes next
    bool pending_unknown = false;        // object: the next value belongs to an unknown key
  };

  // Where the value that starts now belongs.
  struct Dest {
    enum Where { to_skip, to_top, to_field, to_element, nowhere } where;
    const FieldDesc* field = nullptr;
    void* record = nullptr;
  };

  Reader(void* target, Shape shape, const ListOps* list)
      : top_target_(target), top_shape_(shape), top_list_(list) {}

  Dest next() {
    if (skip_depth_ > 0) return {Dest::to_skip};
    if (stack_.empty()) return {Dest::to_top};
    Frame& f = stack_.back();
    if (f.list != nullptr) return {Dest::to_element};
    Dest d{Dest::nowhere};
    if (f.pending != nullptr) {
      d = {Dest::to_field, f.pending, f.target};
    } else if (f.pending_unknown) {
      d = {Dest::to_skip};
    }
    f.pending = nullptr;
    f.pending_unknown = false;
    return d;
  }

  // Counts one string token; true when it is one that held a lone surrogate.
  bool take_lone() {
    const bool lone = next_lone_ < lone_.size() && lone_[next_lone_] == strings_;
    if (lone) ++next_lone_;
    ++strings_;
    return lone;
  }

  // A scalar for a field of the given kind; anything else is unreadable.
  template <class Store>
  bool put(Kind kind, Store&& store) {
    const Dest d = next();
    if (d.where == Dest::to_skip) return true;
    if (d.where != Dest::to_field || d.field->kind != kind) return false;
    store(d.field->place(d.record));
    return true;
  }

  void* top_target_;
  Shape top_shape_;
  const ListOps* top_list_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  std::vector<std::size_t> lone_;
  std::size_t next_lone_ = 0;
  std::size_t strings_ = 0;
  bool syntax_error_ = false;
};

// nlohmann's lexer refuses two things that the JSON grammar allows: a number beyond a double
// (1e400, a 400-digit integer) and a \u escape of a lone surrogate. No field takes either, yet
// in a skipped value they must not make the body unreadable. A body that fails to parse is
// therefore tamed and read once more:
//  - every number written with a fraction or exponent, or as an integer of more than 20
//    digits, becomes 0.0. In a field that is refused all the same (no field takes a float,
//    and such an integer does not fit 64 bits); skipped, its value never mattered;
//  - every lone surrogate escape becomes \ufffd, and the string it stood in is remembered,
//    so that the reader still refuses it in a field and never matches it as a key.
// Only tokens that are numbers by the grammar and stand alone are changed, so taming never
// makes a malformed body well-formed.
struct Tamed {
  std::string body;
  std::vector<std::size_t> lone;  // string tokens, counted from 0, that held a lone surrogate
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Length of the JSON number at `at`, or 0 when the grammar does not start one there. Sets
// `plain` for an integer of at most 20 digits, which nlohmann reads without help.
std::size_t number_length(std::string_view s, std::size_t at, bool& plain) {
  std::size_t i = at;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return 0;
  }
  plain = i - int_start <= 20;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    plain = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    plain = false;
  }
  return i - at;
}

// The code unit of the \uXXXX escape at `at` (pointing at the backslash), or -1.
long escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = s[k];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + v;
  }
  return unit;
}

bool is_high(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The tamed body, or none when there is nothing to tame.
std::optional<Tamed> tame(std::string_view s) {
  Tamed out;
  out.body.reserve(s.size());
  bool changed = false;
  std::size_t strings = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      bool lone = false;
      out.body += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\' || i + 1 >= s.size()) {
          out.body += s[i++];
          continue;
        }
        const long unit = escape_unit(s, i);
        if (is_high(unit) && is_low(escape_unit(s, i + 6))) {
          out.body.append(s.substr(i, 12));
          i += 12;
        } else if (is_high(unit) || is_low(unit)) {
          out.body += "\\ufffd";
          i += 6;
          lone = true;
        } else {
          out.body.append(s.substr(i, 2));  // any other escape: its rest is copied as it is
          i += 2;
        }
      }
      if (i < s.size()) out.body += s[i++];
      if (lone) out.lone.push_back(strings);
      changed = changed || lone;
      ++strings;
      continue;
    }
    bool plain = true;
    const std::size_t n = (c == '-' || is_digit(c)) ? number_length(s, i, plain) : 0;
    const bool alone = n > 0 && (i == 0 || !is_number_char(s[i - 1])) &&
                       (i + n == s.size() || !is_number_char(s[i + n]));
    if (alone && !plain) {
      out.body += "0.0";
      changed = true;
    } else if (n > 0) {
      out.body.append(s.substr(i, n));
    } else {
      out.body += c;
      i += 1;
      continue;
    }
    i += n;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Reads the body, and the tamed body when nlohmann refused the first and taming changes it.
// `reset` empties the target in between, so nothing of the first reading is kept.
template <class Make, class Reset>
bool read_tamed(std::string_view body, Make make, Reset reset) {
  Reader first = make();
  if (first.run(body)) return true;
  if (!first.syntax_error()) return false;
  std::optional<Tamed> tamed = tame(body);
  if (!tamed) return false;
  reset();
  Reader second = make();
  second.set_lone_strings(std::move(tamed->lone));
  return second.run(tamed->body);
}

void put_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void put_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

bool read_object(std::string_view body, void* record, Shape shape,
                 void (*reset)(void* record)) noexcept {
  try {
    return read_tamed(
        body, [&] { return Reader::object(record, shape); }, [&] { reset(record); });
  } catch (...) {  // out of memory, mostly: the body is simply not read
    return false;
  }
}

bool read_list(std::string_view body, void* list, const ListOps& ops, Shape element) noexcept {
  try {
    return read_tamed(
        body, [&] { return Reader::list(list, ops, element); }, [&] { ops.clear(list); });
  } catch (...) {
    return false;
  }
}

void write_object(std::string& out, const void* record, Shape shape) {
  out += '{';
  for (std::size_t i = 0; i < shape.count; ++i) {
    const FieldDesc& f = shape.fields[i];
    if (i > 0) out += ',';
    out += quote(f.key);
    out += ':';
    const void* v = f.get(record);
    if (v == nullptr) {
      out += "null";
      continue;
    }
    switch (f.kind) {
      case Kind::text:
        out += quote(*static_cast<const std::string*>(v));
        break;
      case Kind::u64:
        put_u64(out, *static_cast<const std::uint64_t*>(v));
        break;
      case Kind::i64:
        put_i64(out, *static_cast<const std::int64_t*>(v));
        break;
      case Kind::boolean:
        out += *static_cast<const bool*>(v) ? "true" : "false";
        break;
      case Kind::records:
        write_list(out, v, *f.list, f.element);
        break;
    }
  }
  out += '}';
}

void write_list(std::string& out, const void* list, const ListOps& ops, Shape element) {
  out += '[';
  const std::size_t n = ops.size(list);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    write_object(out, ops.at(list, i), element);
  }
  out += ']';
}

}  // namespace core::json::detail

namespace core::json {

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace core::json
