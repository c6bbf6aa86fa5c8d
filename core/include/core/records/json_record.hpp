#pragma once
// Strict JSON records: a record is declared once as a table of its fields, and that table both
// reads it (all or nothing, never a partial record) and writes it (compact, keys in table order).
//
//   struct PullLine {
//     std::string status;                     // absent -> stays "" (its member default)
//     std::optional<std::uint64_t> completed; // absent or null -> none
//     std::optional<std::uint64_t> total;
//   };
//   inline constexpr core::json::Record pull_line{
//       core::json::defaulted<&PullLine::status>("status"),
//       core::json::optional<&PullLine::completed>("completed"),
//       core::json::optional<&PullLine::total>("total"),
//   };
//   std::optional<PullLine> line = core::json::read(body, pull_line);
//
// A field that is an array of records names the element's table:
//   core::json::defaulted<&TagsResponse::models>("models", tag_model)  // std::vector<TagModel>
// (the element table must be declared first, at namespace scope: its address is kept), and a
// body that is itself an array of records is read with core::json::read_list. core::json::write
// and write_list turn a record back into compact JSON with the same table.
//
// Member types: std::string, std::uint64_t, std::int64_t, bool, std::vector<Record>; an
// `optional` field wraps one of them in std::optional. `required` and `defaulted` fields use
// the plain type; a `defaulted` field keeps its member initializer when the key is absent.
//
// What a body must look like to be read:
//  - one JSON value in UTF-8 (an object, or an array for read_list); only space, tab, CR and LF
//    may stand around it;
//  - keys are compared byte for byte after unescaping; unknown keys are skipped with their
//    value, whatever it is (numbers beyond a double and lone surrogate escapes included, which
//    no field takes); a known key given twice makes the record unreadable;
//  - a missing required field, or null in a required or defaulted field, is unreadable;
//  - integers only as JSON integers within the member's range (no minus sign for unsigned,
//    not even "-0"; no fraction, no exponent); text only from JSON strings; bool only from
//    true/false;
//  - at most 127 levels of arrays and objects, counting the outermost, skipped values included.
// Readers never throw: anything else (including running out of memory) reads as none.
//
// This header deliberately avoids <expected>: it is also built by the clang fuzz build, whose
// standard library does not offer it there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core::json {

enum class Presence : std::uint8_t { required, optional, defaulted };

// Nesting limit of a readable body, counting the outermost array or object.
inline constexpr std::size_t max_depth = 127;

template <class R, std::size_t N>
struct Record;

namespace detail {

enum class Kind : std::uint8_t { text, u64, i64, boolean, records };

struct FieldDesc;

// The erased form of a record's field table.
struct Shape {
  const FieldDesc* fields = nullptr;
  std::size_t count = 0;
};

// How the reader and writer reach a std::vector of records without knowing its type.
struct ListOps {
  void* (*append)(void* list);  // a new default element at the end
  void (*clear)(void* list);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
};

struct FieldDesc {
  std::string_view key;
  Kind kind = Kind::text;
  Presence presence = Presence::required;
  // Where an arriving value is stored (engaging an optional first).
  void* (*place)(void* record) = nullptr;
  // The current value, or nullptr for an empty optional.
  const void* (*get)(const void* record) = nullptr;
  // Arrays of records only.
  const ListOps* list = nullptr;
  Shape element{};
};

template <class>
inline constexpr bool is_std_optional = false;
template <class T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

template <class>
inline constexpr bool is_std_vector = false;
template <class T>
inline constexpr bool is_std_vector<std::vector<T>> = true;

template <class M>
struct member;
template <class R, class T>
struct member<T R::*> {
  using record = R;
  using type = T;
};

template <auto M>
using record_of = typename member<decltype(M)>::record;
template <auto M>
using stored_of = typename member<decltype(M)>::type;
// The value type behind an optional member.
template <class T>
struct unwrap {
  using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
};
template <auto M>
using value_of = typename unwrap<stored_of<M>>::type;

template <class>
inline constexpr bool unsupported = false;

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::text;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Kind::u64;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Kind::i64;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::boolean;
  } else if constexpr (is_std_vector<T>) {
    return Kind::records;
  } else {
    static_assert(unsupported<T>,
                  "a record field is a string, u64, i64, bool or vector of records");
  }
}

template <auto M>
void* place(void* record) {
  auto& m = static_cast<record_of<M>*>(record)->*M;
  if constexpr (is_std_optional<stored_of<M>>) {
    return &m.emplace();
  } else {
    return &m;
  }
}

template <auto M>
const void* get(const void* record) {
  const auto& m = static_cast<const record_of<M>*>(record)->*M;
  if constexpr (is_std_optional<stored_of<M>>) {
    return m ? &*m : nullptr;
  } else {
    return &m;
  }
}

template <class E>
void* list_append(void* list) {
  return &static_cast<std::vector<E>*>(list)->emplace_back();
}
template <class E>
void list_clear(void* list) {
  static_cast<std::vector<E>*>(list)->clear();
}
template <class E>
std::size_t list_size(const void* list) {
  return static_cast<const std::vector<E>*>(list)->size();
}
template <class E>
const void* list_at(const void* list, std::size_t i) {
  return &(*static_cast<const std::vector<E>*>(list))[i];
}
template <class E>
inline constexpr ListOps list_ops{&list_append<E>, &list_clear<E>, &list_size<E>, &list_at<E>};

// Back to a freshly made record, for a body that is read a second time.
template <class R>
void reset(void* record) {
  *static_cast<R*>(record) = R{};
}

// The non-template work, in the records library.
bool read_object(std::string_view body, void* record, Shape shape,
                 void (*reset)(void* record)) noexcept;
bool read_list(std::string_view body, void* list, const ListOps& ops, Shape element) noexcept;
void write_object(std::string& out, const void* record, Shape shape);
void write_list(std::string& out, const void* list, const ListOps& ops, Shape element);

}  // namespace detail

// One entry of a record's field table; R is the record it belongs to.
template <class R>
struct Field {
  detail::FieldDesc desc;
};

template <class R, std::size_t N>
struct Record {
  static_assert(N >= 1 && N <= 64, "a record has 1 to 64 fields");
  std::array<detail::FieldDesc, N> fields;

  template <class... More>
  constexpr explicit Record(Field<R> first, More... more) : fields{first.desc, more.desc...} {
    static_assert((std::is_same_v<More, Field<R>> && ...), "all fields belong to one record");
  }
  constexpr detail::Shape shape() const { return {fields.data(), N}; }
};
template <class R, class... More>
Record(Field<R>, More...) -> Record<R, 1 + sizeof...(More)>;

namespace detail {

template <auto M, Presence P>
constexpr Field<record_of<M>> scalar_field(std::string_view key) {
  static_assert(is_std_optional<stored_of<M>> == (P == Presence::optional),
                "optional fields are std::optional members; the others are plain members");
  constexpr Kind kind = kind_of<value_of<M>>();
  static_assert(kind != Kind::records, "an array of records names its element's table");
  return {{key, kind, P, &place<M>, &get<M>, nullptr, {}}};
}

template <auto M, Presence P, class E, std::size_t N>
constexpr Field<record_of<M>> records_field(std::string_view key, const Record<E, N>& element) {
  static_assert(is_std_optional<stored_of<M>> == (P == Presence::optional),
                "optional fields are std::optional members; the others are plain members");
  static_assert(std::is_same_v<value_of<M>, std::vector<E>>,
                "the member is a std::vector of the element table's record");
  return {{key, Kind::records, P, &place<M>, &get<M>, &list_ops<E>, element.shape()}};
}

}  // namespace detail

// Absent -> unreadable; null -> unreadable.
template <auto M>
constexpr Field<detail::record_of<M>> required(std::string_view key) {
  return detail::scalar_field<M, Presence::required>(key);
}
// Absent or null -> std::nullopt.
template <auto M>
constexpr Field<detail::record_of<M>> optional(std::string_view key) {
  return detail::scalar_field<M, Presence::optional>(key);
}
// Absent -> the member's default; null -> unreadable.
template <auto M>
constexpr Field<detail::record_of<M>> defaulted(std::string_view key) {
  return detail::scalar_field<M, Presence::defaulted>(key);
}

template <auto M, class E, std::size_t N>
constexpr Field<detail::record_of<M>> required(std::string_view key, const Record<E, N>& element) {
  return detail::records_field<M, Presence::required>(key, element);
}
template <auto M, class E, std::size_t N>
constexpr Field<detail::record_of<M>> optional(std::string_view key, const Record<E, N>& element) {
  return detail::records_field<M, Presence::optional>(key, element);
}
template <auto M, class E, std::size_t N>
constexpr Field<detail::record_of<M>> defaulted(std::string_view key, const Record<E, N>& element) {
  return detail::records_field<M, Presence::defaulted>(key, element);
}

// A body that is one object of the record.
template <class R, std::size_t N>
std::optional<R> read(std::string_view body, const Record<R, N>& record) noexcept {
  try {
    R out{};
    if (!detail::read_object(body, &out, record.shape(), &detail::reset<R>)) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// A body that is an array of objects of the record, in array order.
template <class R, std::size_t N>
std::optional<std::vector<R>> read_list(std::string_view body,
                                        const Record<R, N>& record) noexcept {
  try {
    std::vector<R> out;
    if (!detail::read_list(body, &out, detail::list_ops<R>, record.shape())) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Compact JSON, keys in table order; an empty optional is written as null.
template <class R, std::size_t N>
std::string write(const R& value, const Record<R, N>& record) {
  std::string out;
  detail::write_object(out, &value, record.shape());
  return out;
}

template <class R, std::size_t N>
std::string write_list(const std::vector<R>& values, const Record<R, N>& record) {
  std::string out;
  detail::write_list(out, &values, detail::list_ops<R>, record.shape());
  return out;
}

// A JSON string literal (quotes included): \" \\ \b \f \n \r \t, other controls below U+0020
// as \u00xx in lower case, every other byte (DEL and non-ASCII included) unchanged.
std::string quote(std::string_view text);

}  // namespace core::json
