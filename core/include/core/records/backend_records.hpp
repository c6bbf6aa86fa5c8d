#pragma once
// The backend's JSON records. Readers return none for an unreadable body (never a partial
// record); writers produce compact JSON with the keys in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::backend {

struct WorkItem {
  std::uint64_t taskId = 0;
  std::string model;
  std::string input;
  std::string inputHash;
  bool operator==(const WorkItem&) const = default;
};

struct ResultBody {
  std::string output;
  std::string outputHash;
  std::uint64_t execMs = 0;
  bool operator==(const ResultBody&) const = default;
};

struct RejectBody {
  std::optional<std::string> reason;
  bool operator==(const RejectBody&) const = default;
};

struct MeView {
  std::string walletAddress;
  std::optional<std::string> tier;
  std::optional<std::uint64_t> vramGb;
  std::uint64_t points = 0;
  std::uint64_t jobsDone = 0;
  std::optional<std::uint64_t> rank;
  std::optional<std::int64_t> lastHeartbeat;
  bool operator==(const MeView&) const = default;
};

struct LeaderRow {
  std::uint64_t rank = 0;
  std::string walletAddress;
  std::uint64_t points = 0;
  std::uint64_t jobsDone = 0;
  bool operator==(const LeaderRow&) const = default;
};

struct AuthResp {
  std::string session;
  bool operator==(const AuthResp&) const = default;
};

std::optional<WorkItem> read_work_item(std::string_view body);
std::optional<RejectBody> read_reject_body(std::string_view body);
std::optional<MeView> read_me_view(std::string_view body);
std::optional<LeaderRow> read_leader_row(std::string_view body);
std::optional<std::vector<LeaderRow>> read_leader_rows(std::string_view body);
std::optional<AuthResp> read_auth_resp(std::string_view body);

std::string write_result_body(const ResultBody& body);
// {"tier":...,"vramGb":...}
std::string write_capability_body(std::string_view tier, std::uint64_t vram_gb);
// {"idToken":...}
std::string write_auth_body(std::string_view id_token);

// A JSON string literal (quotes included) with the escapes of the wire format:
// \" \\ \b \f \n \r \t, other controls as \u00xx in lower case, everything else as UTF-8.
std::string json_quote(std::string_view text);

}  // namespace core::backend
