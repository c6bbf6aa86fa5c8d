/*
 * Turns reply bodies into backend records and builds request bodies as JSON text. Each reader
 * hands the body and a wire shape to json::read or json::read_list and passes on its optional
 * result; the writers use json::write, or build short bodies by hand with json::quote escaping
 * every string.
 */
#include "core/records/backend_records.hpp"

#include <charconv>

#include "records/wire.hpp"

namespace core::backend {

std::optional<WorkItem> read_work_item(std::string_view body) {
  return json::read(body, wire::work_item);
}

std::optional<RejectBody> read_reject_body(std::string_view body) {
  return json::read(body, wire::reject_body);
}

std::optional<MeView> read_me_view(std::string_view body) {
  return json::read(body, wire::me_view);
}

std::optional<LeaderRow> read_leader_row(std::string_view body) {
  return json::read(body, wire::leader_row);
}

// The body's outermost value is an array, each element read with the leader row shape.
std::optional<std::vector<LeaderRow>> read_leader_rows(std::string_view body) {
  return json::read_list(body, wire::leader_row);
}

std::optional<AuthResp> read_auth_resp(std::string_view body) {
  return json::read(body, wire::auth_resp);
}

std::string write_result_body(const ResultBody& body) {
  return json::write(body, wire::result_body);
}

// The largest uint64 has 20 digits, so 24 bytes always hold it; tier "gpu" and 24 give
// {"tier":"gpu","vramGb":24}.
std::string write_capability_body(std::string_view tier, std::uint64_t vram_gb) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, vram_gb).ptr;
  std::string out = "{\"tier\":";
  out += json::quote(tier);
  out += ",\"vramGb\":";
  out.append(digits, end);
  out += '}';
  return out;
}

std::string write_auth_body(std::string_view id_token) {
  return "{\"idToken\":" + json::quote(id_token) + "}";
}

std::string json_quote(std::string_view text) {
  return json::quote(text);
}

}  // namespace core::backend
