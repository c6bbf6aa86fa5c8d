// Feeds arbitrary bytes to every record reader. Whatever a reader accepts must
//  - be JSON that nlohmann's own parser accepts, holding the same values (a second opinion on
//    every field), and
//  - read back as the same record once written out again.
// Anything else aborts.
//
// Two things the JSON grammar allows are refused by nlohmann's parser but may stand in a
// skipped value: numbers beyond a double and lone surrogate escapes. For nlohmann's opinion the
// body is neutralised twice, each time on its own terms (the number as strtod sees it), with a
// different stand-in for a lone surrogate; the record must agree with both readings, so a
// field that took such a value shows up as a difference.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/backend_records.hpp"
#include "core/records/json_record.hpp"
#include "records/wire.hpp"

namespace {

namespace json = core::json;
namespace backend = core::backend;
namespace wire = core::backend::wire;
using nlohmann::ordered_json;

// A record with every kind of field and presence, so the reader's paths all get exercised.
struct Leaf {
  std::string name;
  std::optional<std::int64_t> value;
  bool operator==(const Leaf&) const = default;
};
struct Probe {
  std::string text;
  std::optional<std::uint64_t> u;
  std::int64_t i = 0;
  std::optional<bool> flag;
  bool on = false;
  std::vector<Leaf> leaves;
  std::optional<std::vector<Leaf>> more;
  bool operator==(const Probe&) const = default;
};
constexpr json::Record leaf{
    json::required<&Leaf::name>("name"),
    json::optional<&Leaf::value>("value"),
};
constexpr json::Record probe{
    json::defaulted<&Probe::text>("text"),
    json::optional<&Probe::u>("u"),
    json::defaulted<&Probe::i>("i"),
    json::optional<&Probe::flag>("flag"),
    json::defaulted<&Probe::on>("on"),
    json::defaulted<&Probe::leaves>("leaves", leaf),
    json::optional<&Probe::more>("more", leaf),
};

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "records_fuzz: %s\nbody (%zu bytes): %.*s\n", what, body.size(),
               static_cast<int>(body.size()), body.data());
  std::abort();
}

bool same_list(const ordered_json& j, const void* list, const json::detail::ListOps& ops,
               json::detail::Shape element);

// Does the parsed value hold what the reader put into the record?
bool same_object(const ordered_json& j, const void* record, json::detail::Shape shape) {
  if (!j.is_object()) return false;
  for (std::size_t n = 0; n < shape.count; ++n) {
    const json::detail::FieldDesc& f = shape.fields[n];
    const auto it = j.find(std::string(f.key));
    const void* v = f.get(record);
    if (it == j.end()) {
      if (f.presence == json::Presence::required) return false;
      if (f.presence == json::Presence::optional && v != nullptr) return false;
      continue;
    }
    if (it->is_null()) {
      if (f.presence != json::Presence::optional || v != nullptr) return false;
      continue;
    }
    if (v == nullptr) return false;
    switch (f.kind) {
      case json::detail::Kind::text:
        if (!it->is_string() ||
            it->get_ref<const std::string&>() != *static_cast<const std::string*>(v))
          return false;
        break;
      case json::detail::Kind::u64:
        if (!it->is_number_unsigned() ||
            it->get<std::uint64_t>() != *static_cast<const std::uint64_t*>(v))
          return false;
        break;
      case json::detail::Kind::i64:
        if (!it->is_number_integer() || it->is_number_float() ||
            (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) ||
            it->get<std::int64_t>() != *static_cast<const std::int64_t*>(v))
          return false;
        break;
      case json::detail::Kind::boolean:
        if (!it->is_boolean() || it->get<bool>() != *static_cast<const bool*>(v)) return false;
        break;
      case json::detail::Kind::records:
        if (!same_list(*it, v, *f.list, f.element)) return false;
        break;
    }
  }
  return true;
}

bool same_list(const ordered_json& j, const void* list, const json::detail::ListOps& ops,
               json::detail::Shape element) {
  if (!j.is_array() || j.size() != ops.size(list)) return false;
  for (std::size_t n = 0; n < j.size(); ++n) {
    if (!same_object(j[n], ops.at(list, n), element)) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at`, or -1.
long unit_at(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int v = hex_value(s[k]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// The body with every lone surrogate escape replaced by `stand_in` and every number that
// strtod takes to infinity by 0.5. Only used on bodies a reader accepted.
std::string neutralised(std::string_view s, const char* stand_in) {
  const auto high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    if (in_string) {
      if (s[i] == '"') in_string = false;
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out += s[i++];
        continue;
      }
      const long u = unit_at(s, i);
      const std::size_t n = (high(u) && low(unit_at(s, i + 6))) ? 12 : (high(u) || low(u)) ? 0 : 2;
      if (n == 0) {
        out += stand_in;
        i += 6;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (s[i] == '"') {
      in_string = true;
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && std::strchr("0123456789+-.eE", s[end]) != nullptr && s[end] != 0)
      ++end;
    if (end == i) {
      out += s[i++];
      continue;
    }
    const std::string token(s.substr(i, end - i));
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    out += (stop == token.c_str() + token.size() && std::isinf(v)) ? std::string("0.5") : token;
    i = end;
  }
  return out;
}

// nlohmann's readings of the body, the same one twice when there is nothing to neutralise.
std::vector<ordered_json> parse_or_fail(std::string_view body) {
  std::vector<ordered_json> out;
  for (const char* stand_in : {"\\ufffd", "\\u0001"}) {
    ordered_json j = ordered_json::parse(neutralised(body, stand_in), nullptr,
                                         /*allow_exceptions=*/false);
    if (j.is_discarded()) fail("accepted a body that is not JSON", body);
    out.push_back(std::move(j));
  }
  return out;
}

template <class R, std::size_t N>
void check_record(std::string_view body, const json::Record<R, N>& record,
                  std::optional<R> (*reader)(std::string_view)) {
  const std::optional<R> got = reader(body);
  if (!got) return;
  for (const ordered_json& j : parse_or_fail(body)) {
    if (!same_object(j, &*got, record.shape())) fail("record differs from the parsed JSON", body);
  }
  const std::string again = json::write(*got, record);
  const std::optional<R> back = reader(again);
  if (!back || !(*back == *got)) fail("written record does not read back", body);
}

template <class R, std::size_t N>
void check_list(std::string_view body, const json::Record<R, N>& record,
                std::optional<std::vector<R>> (*reader)(std::string_view)) {
  const std::optional<std::vector<R>> got = reader(body);
  if (!got) return;
  for (const ordered_json& j : parse_or_fail(body)) {
    if (!same_list(j, &*got, json::detail::list_ops<R>, record.shape()))
      fail("list differs from the parsed JSON", body);
  }
  const std::optional<std::vector<R>> back = reader(json::write_list(*got, record));
  if (!back || !(*back == *got)) fail("written list does not read back", body);
}

std::optional<Probe> read_probe(std::string_view body) {
  return json::read(body, probe);
}
std::optional<backend::ResultBody> read_result_body(std::string_view body) {
  return json::read(body, wire::result_body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_record(body, wire::work_item, &backend::read_work_item);
  check_record(body, wire::reject_body, &backend::read_reject_body);
  check_record(body, wire::me_view, &backend::read_me_view);
  check_record(body, wire::leader_row, &backend::read_leader_row);
  check_record(body, wire::auth_resp, &backend::read_auth_resp);
  check_list(body, wire::leader_row, &backend::read_leader_rows);
  check_record(body, probe, &read_probe);

  // The result body's own writer must agree with its table.
  if (const auto result = read_result_body(body)) {
    const std::string written = backend::write_result_body(*result);
    if (written != json::write(*result, wire::result_body)) fail("write_result_body differs", body);
    const auto back = read_result_body(written);
    if (!back || !(*back == *result)) fail("result body does not read back", body);
  }
  return 0;
}
