// Our strict record decoding against nlohmann's own SAX parse of the same bytes with a handler
// that does nothing: the reader sits on that parser, so the floor is the parse alone and the
// ratio is what the record rules cost on top of it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "core/engine/ollama_records.hpp"
#include "core/records/backend_records.hpp"

namespace {

using nlohmann::json;

// Accepts every event and keeps nothing.
struct NoOp {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

bool sax_floor(std::string_view body) {
  NoOp handler;
  return json::sax_parse(body.data(), body.data() + body.size(), &handler,
                         json::input_format_t::json, /*strict=*/true);
}

// A job as the backend offers it: a prompt of a few hundred bytes and its digest.
std::string work_item_body() {
  return R"({"taskId":48213,"model":"llama3.2:1b","input":"Summarise the following paragraph in )"
         R"(two sentences. The committee met on Tuesday to review the budget for the coming )"
         R"(year; after a long discussion about maintenance costs, staffing and the new library )"
         R"(wing, it approved a reduced plan and asked for a revised estimate by next month.",)"
         R"("inputHash":"9f2c1e5b7a3d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f"})";
}

std::string me_view_body() {
  return R"({"walletAddress":"0x1c80904704daf23b4f286a0b9110b55bb6a416f7","tier":"gpu",)"
         R"("vramGb":8,"points":1520,"jobsDone":152,"rank":4,"lastHeartbeat":1765900000123})";
}

// The leaderboard as the page shows it: twenty rows.
std::string leader_rows_body() {
  std::string out = "[";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) out += ',';
    char row[160];
    std::snprintf(row, sizeof row,
                  R"({"rank":%d,"walletAddress":"0x%040x","points":%d,"jobsDone":%d})", i,
                  0x4be9b889 + i * 7919, 20000 / i, 2000 / i);
    out += row;
  }
  return out + "]";
}

std::string pull_line_body() {
  return R"({"status":"pulling 74701a8c35f6","digest":"sha256:74701a8c35f6c8d9a4b91f3c0b7e",)"
         R"("total":1321082688,"completed":330270672})";
}

template <class Read>
void run(const char* name, const bench::Options& options, const std::string& body, Read read) {
  if (!read(body) || !sax_floor(body)) {
    std::fprintf(stderr, "records: %s does not read\n", name);
    std::exit(1);
  }
  constexpr int kCalls = 1000;  // per timed call, so a call is not lost in the clock's grain
  bench::compare(
      name, options,
      [&] {
        for (int i = 0; i < kCalls; ++i) bench::keep(read(body));
      },
      [&] {
        for (int i = 0; i < kCalls; ++i) bench::keep(sax_floor(body));
      },
      body.size() * kCalls, ">= 0.90x");
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_options(argc, argv, {.rounds = 21, .iterations = 20});
  run("records/WorkItem", options, work_item_body(), core::backend::read_work_item);
  run("records/MeView", options, me_view_body(), core::backend::read_me_view);
  run("records/20 leaderboard rows", options, leader_rows_body(), core::backend::read_leader_rows);
  run("records/pull line", options, pull_line_body(), core::engine::read_pull_line);
}
