// The backend's records as the service sends them, and the bodies the program writes.
#include "core/records/backend_records.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "records/wire.hpp"

namespace core::backend {
// Failure messages show records as JSON.
void PrintTo(const WorkItem& v, std::ostream* os) {
  *os << json::write(v, wire::work_item);
}
// gtest finds these PrintTo overloads by argument-dependent lookup because they sit in the
// records' own namespace. Each writes the value through the same wire table the reader uses, so a
// failed EXPECT_EQ shows the record as JSON rather than as raw bytes.
void PrintTo(const MeView& v, std::ostream* os) {
  *os << json::write(v, wire::me_view);
}
void PrintTo(const LeaderRow& v, std::ostream* os) {
  *os << json::write(v, wire::leader_row);
}
void PrintTo(const RejectBody& v, std::ostream* os) {
  *os << json::write(v, wire::reject_body);
}
void PrintTo(const AuthResp& v, std::ostream* os) {
  *os << json::write(v, wire::auth_resp);
}
}  // namespace core::backend

namespace {

using namespace core::backend;

// A fixed 64-character hex digest. It is the inputHash of every well-formed work body here and an
// outputHash in ResultBody, so expected records and written bodies stay in step.
constexpr const char* kHash = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

// The record that work_body(id) should read into. The aggregate's order (id, model, input, hash)
// follows the body's keys after taskId.
WorkItem job(std::uint64_t id) {
  return {id, "llama3.2:1b", "foo", kHash};
}

// task_id is pasted in unquoted, so a case can put any JSON token where the id goes. Examples are
// a number past 64 bits, a negative, a fraction or a quoted string. Each case then tests only how
// the id is read, with every other key well formed.
std::string work_body(const std::string& task_id) {
  return R"({"taskId":)" + task_id + R"(,"model":"llama3.2:1b","input":"foo","inputHash":")" +
         kHash + R"("})";
}

TEST(ReadWorkItem, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<WorkItem> want;
  };
  // The id must be a whole number from 0 to 2^64-1: 18446744073709551615 reads as UINT64_MAX and
  // one more is refused, as are a negative, a fraction and 1e400. Unknown keys are skipped even
  // when they hold a nested "taskId", a lone surrogate or a number beyond a double. A trailing
  // line feed is allowed, but a second value is not.
  const Case cases[] = {
      {"plain", work_body("42"), job(42)},
      {"largest id", work_body("18446744073709551615"), job(UINT64_MAX)},
      {"extra key holding an object",
       R"({"taskId":1,"meta":{"a":{"b":[1,2]},"taskId":"x"},"model":"llama3.2:1b","input":"foo","inputHash":")" +
           std::string(kHash) + R"("})",
       job(1)},
      {"followed by a line feed", work_body("3") + "\n", job(3)},
      {"extra keys holding a number beyond a double and a lone surrogate",
       R"({"taskId":1,"x":1e400,"y":-1e400,"z":"\ud800","model":"llama3.2:1b","input":"foo","inputHash":")" +
           std::string(kHash) + R"("})",
       job(1)},
      {"id beyond a double", work_body("1e400"), std::nullopt},
      {"negative id", work_body("-1"), std::nullopt},
      {"fractional id", work_body("2.5"), std::nullopt},
      {"id as a string", work_body("\"7\""), std::nullopt},
      {"id above 64 bits", work_body("18446744073709551616"), std::nullopt},
      {"id given twice", R"({"taskId":1,"taskId":1,"model":"m","input":"i","inputHash":"h"})",
       std::nullopt},
      {"input hash missing", R"({"taskId":1,"model":"m","input":"i"})", std::nullopt},
      {"id only in other letter case", R"({"TaskId":1,"model":"m","input":"i","inputHash":"h"})",
       std::nullopt},
      {"null model", R"({"taskId":1,"model":null,"input":"i","inputHash":"h"})", std::nullopt},
      {"followed by a second value", work_body("3") + "{}", std::nullopt},
      {"an array of the fields", R"([1,"m","i","h"])", std::nullopt},
  };
  // SCOPED_TRACE names the failing case, and streaming c.body adds the raw text, since the printed
  // optional alone would not show what was read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_work_item(c.body), c.want) << c.body;
  }
}

TEST(ReadMeView, Cases) {
  // bare sets only the three required fields (wallet, points, jobsDone) and leaves all four
  // optional ones empty. full sets every field, with a negative lastHeartbeat to show that field
  // is signed.
  MeView bare{"0xabc", std::nullopt, std::nullopt, 10, 2, std::nullopt, std::nullopt};
  MeView full{"0xabc", "gpu", 8, 10, 2, 5, -5};
  MeView heartbeat_max = bare;
  // 9223372036854775807 is INT64_MAX. The case one above it is refused, so lastHeartbeat is read
  // as a signed 64-bit integer and never wraps.
  heartbeat_max.lastHeartbeat = INT64_MAX;
  struct Case {
    const char* name;
    std::string body;
    std::optional<MeView> want;
  };
  // Absent and null optional fields both read as empty, so the "absent" and "null" cases expect
  // the same record. A negative rank is refused while a negative heartbeat is not. A wrong type or
  // a null required field refuses the whole body.
  const Case cases[] = {
      {"all fields",
       R"({"walletAddress":"0xabc","tier":"gpu","vramGb":8,"points":10,"jobsDone":2,"rank":5,"lastHeartbeat":-5})",
       full},
      {"optional fields absent", R"({"walletAddress":"0xabc","points":10,"jobsDone":2})", bare},
      {"optional fields null",
       R"({"walletAddress":"0xabc","tier":null,"vramGb":null,"points":10,"jobsDone":2,"rank":null,"lastHeartbeat":null})",
       bare},
      {"largest heartbeat",
       R"({"walletAddress":"0xabc","points":10,"jobsDone":2,"lastHeartbeat":9223372036854775807})",
       heartbeat_max},
      {"heartbeat above signed range",
       R"({"walletAddress":"0xabc","points":10,"jobsDone":2,"lastHeartbeat":9223372036854775808})",
       std::nullopt},
      {"points missing", R"({"walletAddress":"0xabc","jobsDone":2})", std::nullopt},
      {"negative rank", R"({"walletAddress":"0xabc","points":10,"jobsDone":2,"rank":-1})",
       std::nullopt},
      {"tier as a number", R"({"walletAddress":"0xabc","points":10,"jobsDone":2,"tier":1})",
       std::nullopt},
      {"null wallet", R"({"walletAddress":null,"points":10,"jobsDone":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_me_view(c.body), c.want) << c.body;
  }
}

TEST(ReadRejectBody, Cases) {
  struct Case {
    std::string body;
    std::optional<RejectBody> want;
  };
  // reason is optional: {}, a null reason and an unrelated "error" key all give an empty
  // RejectBody. A non-text reason or a body that is not JSON at all, including an empty one, gives
  // nullopt, so a caller can tell "no reason given" from "unreadable".
  const Case cases[] = {
      {"{}", RejectBody{}},
      {R"({"reason":null})", RejectBody{}},
      {R"({"reason":"output hash mismatch"})", RejectBody{"output hash mismatch"}},
      {R"({"error":"x"})", RejectBody{}},
      {R"({"reason":5})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_reject_body(c.body), c.want) << c.body;
  }
}

TEST(ReadAuthResp, Cases) {
  struct Case {
    std::string body;
    std::optional<AuthResp> want;
  };
  // session is a required text: missing, null or numeric refuses the body. Extra keys such as
  // "expires" are skipped, and AuthResp keeps only the session.
  const Case cases[] = {
      {R"({"session":"s3cr3t","expires":3600})", AuthResp{"s3cr3t"}},
      {R"({})", std::nullopt},
      {R"({"session":null})", std::nullopt},
      {R"({"session":12})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_auth_resp(c.body), c.want) << c.body;
  }
}

TEST(ReadLeaderRows, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<LeaderRow>> want;
  };
  // The top level must be an array, so a single object is refused. One bad row (negative points, a
  // missing field, a non-object) refuses the whole list rather than being dropped. Rows keep the
  // body's order, so rank 2 stays before rank 1. A trailing line feed reads, but a second array
  // does not.
  const Case cases[] = {
      {"empty array", "[]", std::vector<LeaderRow>{}},
      {"rows keep the backend's order",
       R"([{"rank":2,"walletAddress":"0xb","points":5,"jobsDone":1},)"
       R"({"rank":1,"walletAddress":"0xa","points":9,"jobsDone":3,"extra":[null]}])"
       "\n",
       std::vector<LeaderRow>{{2, "0xb", 5, 1}, {1, "0xa", 9, 3}}},
      {"an object", R"({"rank":1,"walletAddress":"0xa","points":9,"jobsDone":3})", std::nullopt},
      {"one bad row",
       R"([{"rank":1,"walletAddress":"0xa","points":9,"jobsDone":3},{"rank":2,"walletAddress":"0xb","points":-5,"jobsDone":1}])",
       std::nullopt},
      {"one row missing a field", R"([{"rank":1,"walletAddress":"0xa","points":9}])", std::nullopt},
      {"a row that is not an object", R"([1])", std::nullopt},
      {"a second array after", "[] []", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_leader_rows(c.body), c.want) << c.body;
  }
  // read_leader_row reads one bare object with the same row rules.
  EXPECT_EQ(read_leader_row(R"({"rank":1,"walletAddress":"0xa","points":9,"jobsDone":3})"),
            (LeaderRow{1, "0xa", 9, 3}));
}

TEST(WriteBodies, ResultBody) {
  struct Case {
    ResultBody body;
    std::string text;
  };
  const Case cases[] = {
      {{"bar", kHash, 250},
       std::string(R"({"output":"bar","outputHash":")") + kHash + R"(","execMs":250})"},
      {{"say \"hi\"\n\xC3\xA9", "h", 0},
       "{\"output\":\"say \\\"hi\\\"\\n\xC3\xA9\","
       "\"outputHash\":\"h\",\"execMs\":0}"},
      {{"", "", UINT64_MAX}, R"({"output":"","outputHash":"","execMs":18446744073709551615})"},
      {{"\x01\t\x7F", "", 1}, "{\"output\":\"\\u0001\\t\x7F\",\"outputHash\":\"\",\"execMs\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_result_body(c.body), c.text);
  }
}

TEST(WriteBodies, RequestBodies) {
  // The tier is written before vramGb whatever the values. vramGb is an unsigned 64-bit count
  // written in full from 0 to UINT64_MAX.
  EXPECT_EQ(write_capability_body("gpu", 8), R"({"tier":"gpu","vramGb":8})");
  EXPECT_EQ(write_capability_body("cpu", 0), R"({"tier":"cpu","vramGb":0})");
  EXPECT_EQ(write_capability_body("cpu", UINT64_MAX),
            R"({"tier":"cpu","vramGb":18446744073709551615})");
  EXPECT_EQ(write_auth_body("eyJ.a-b_c.d"), R"({"idToken":"eyJ.a-b_c.d"})");
  // In the auth body the token's quote and backslash are escaped; its dots, dashes and underscores
  // pass through unchanged.
  EXPECT_EQ(write_auth_body("a\"b\\"), R"({"idToken":"a\"b\\"})");
  EXPECT_EQ(json_quote("\x1f\x7F"), "\"\\u001f\x7F\"");
}

}  // namespace
