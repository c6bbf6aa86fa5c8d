// The strict record reader: nlohmann's SAX events drive a small stack of the objects and
// arrays being filled, so no DOM is built and a body is refused at its first fault.
#include <charconv>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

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
    return put(Kind::text,
               [&](void* slot) { *static_cast<std::string*>(slot) = std::move(value); });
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
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    f.pending = nullptr;
    f.pending_unknown = true;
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

  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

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
};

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

bool read_object(std::string_view body, void* record, Shape shape) noexcept {
  try {
    return Reader::object(record, shape).run(body);
  } catch (...) {  // out of memory, mostly: the body is simply not read
    return false;
  }
}

bool read_list(std::string_view body, void* list, const ListOps& ops, Shape element) noexcept {
  try {
    return Reader::list(list, ops, element).run(body);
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
