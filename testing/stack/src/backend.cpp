#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "id_token.hpp"
#include "test_support/listen.hpp"
#include "test_support/text.hpp"
#include "testing/stack.hpp"

namespace testing_stack {

namespace {

using nlohmann::json;

// Results and capability reports are small; anything this large is a broken client.
constexpr std::size_t kMaxBody = std::size_t{4} * 1024 * 1024;

// A seeded board entry; its points are derived as jobs_done * kPointsPerJob, so 152 jobs give 1520
// points.
struct Rival {
  const char* email;
  std::uint64_t jobs_done;
};

// Other providers on the board, so a fresh account has someone to climb past.
constexpr Rival kRivals[] = {
    {"rival-north@stand-in.invalid", 152},
    {"rival-east@stand-in.invalid", 73},
    {"rival-south@stand-in.invalid", 12},
    {"rival-west@stand-in.invalid", 3},
};

// 32 random bytes become 64 hex digits, each byte split into its high and low nibble (0xA7 gives
// "a7"). On RAND_bytes failure it returns an empty string, which post_auth answers with 500.
std::string random_token() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An engaged optional becomes its value, an empty one JSON null, so absent tier, VRAM or heartbeat
// show as null rather than missing keys.
json nullable(const auto& optional) {
  return optional ? json(*optional) : json(nullptr);
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Errors here take the shape {"error": text}; post_result answers its refusals with {"reason":
// ...} instead.
void reply_error(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, json{{"error", text}});
}

// An account's index in Impl::accounts is its identity for account_by_email and sessions. Accounts
// are only ever appended, so those indices stay valid.
struct Account {
  std::string email;
  std::string wallet;
  bool signed_in = false;  // false for the seeded rivals
  std::optional<std::string> tier;
  std::optional<std::uint64_t> vram_gb;
  std::uint64_t points = 0;
  std::uint64_t jobs_done = 0;
  std::optional<std::int64_t> last_heartbeat;
  std::uint64_t heartbeats = 0;
};

// Keyed by task id in handed_out. session is the token that fetched the job, and only it may
// submit. done turns true on an accepted result, and the entry is kept so a repeat gets 409.
struct HandedOut {
  Job job;
  std::string session;
  bool done = false;
};

}  // namespace

// Everything from mu down is guarded by mu. options, check, server and port are set before the
// listening thread starts and are not changed afterwards.
struct Backend::Impl {
  BackendOptions options;
  IdTokenCheck check;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::uint64_t next_job = 1;
  std::deque<Job> queue;
  std::chrono::steady_clock::time_point last_refill;
  std::map<std::uint64_t, HandedOut> handed_out;
  std::vector<Account> accounts;
  std::map<std::string, std::size_t> account_by_email;
  std::map<std::string, std::size_t> sessions;  // session token -> account

  // Route label (e.g. "GET /work", not the concrete path) to request count.
  std::map<std::string, std::uint64_t> requests;
  std::uint64_t auth_accepted = 0, auth_refused = 0, unauthorized = 0;
  std::uint64_t heartbeats = 0, capability_reports = 0;
  std::optional<std::pair<std::string, std::uint64_t>> last_capability;
  std::uint64_t jobs_served = 0, empty_fetches = 0;
  std::uint64_t results_accepted = 0, results_conflict = 0, results_bad_hash = 0,
                results_malformed = 0, results_wrong_input = 0;

  // Clocks default to the real ones when not injected. The rivals are appended here first, so they
  // hold indices 0 to 3 and signed-in accounts start at 4.
  explicit Impl(BackendOptions opts)
      : options(std::move(opts)), check(options.issuer_url, options.client_id) {
    if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
    if (!options.unix_seconds) {
      options.unix_seconds = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      };
    }
    last_refill = options.now();
    // The initial jobs do not count against max_queued, so initial may exceed it.
    push_jobs(options.jobs.initial);
    for (const auto& rival : kRivals) {
      Account account;
      account.email = rival.email;
      account.wallet = wallet_for(rival.email);
      account.jobs_done = rival.jobs_done;
      account.points = rival.jobs_done * kPointsPerJob;
      accounts.push_back(std::move(account));
    }
  }

  // Callers hold mu.
  void push_jobs(std::uint64_t count) {
    // next_job starts at 1, so the first job queued is make_job(1), with task id 1.
    for (std::uint64_t i = 0; i < count; ++i) queue.push_back(make_job(next_job++));
  }

  // Callers hold mu. Jobs due since the last refill join the queue up to max_queued; time spent
  // with a full queue earns nothing, so a long idle spell does not flood the queue later.
  void refill() {
    const auto interval = options.jobs.interval;
    // A zero or negative interval turns refill off; add_jobs is then the only source of new jobs.
    if (interval.count() <= 0) return;
    const auto now = options.now();
    // Example: interval 2000 ms, 4500 ms since last_refill gives due 2. last_refill advances 4000
    // ms and keeps the 500 ms remainder. If 19 of max 20 wait, room is 1, so one job is pushed and
    // the other due job is dropped.
    const auto due = static_cast<std::uint64_t>((now - last_refill) / interval);
    if (due == 0) return;
    last_refill += interval * static_cast<std::int64_t>(due);
    const std::uint64_t room =
        queue.size() < options.jobs.max_queued ? options.jobs.max_queued - queue.size() : 0;
    push_jobs(std::min(due, room));
  }

  // Callers hold mu. Accounts in board order: points, then jobs done, then wallet.
  std::vector<std::size_t> board() const {
    // The wallet tie-break makes the order total, so equal points and jobs still give a fixed
    // rank.
    std::vector<std::size_t> order(accounts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto& x = accounts[a];
      const auto& y = accounts[b];
      if (x.points != y.points) return x.points > y.points;
      if (x.jobs_done != y.jobs_done) return x.jobs_done > y.jobs_done;
      return x.wallet < y.wallet;
    });
    return order;
  }

  // Callers hold mu (it reads accounts through board()). The rank is 1-based: the account's
  // position in the full board, rivals included.
  std::uint64_t rank_of(std::size_t account) const {
    const auto order = board();
    const auto it = std::find(order.begin(), order.end(), account);
    return static_cast<std::uint64_t>(it - order.begin()) + 1;
  }

  // Callers hold mu. The account and the session behind a bearer token, or none.
  std::optional<std::pair<std::size_t, std::string>> session_of(const httplib::Request& req) {
    // The scheme is matched case-insensitively, and the header must be longer than "bearer ", so
    // an empty token is refused. "Bearer abc" yields token "abc" and its account index.
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "bearer ";
    if (header.size() <= kScheme.size() ||
        !test_support::iequals(std::string_view(header).substr(0, kScheme.size()), kScheme))
      return std::nullopt;
    const std::string token = header.substr(kScheme.size());
    const auto it = sessions.find(token);
    if (it == sessions.end()) return std::nullopt;
    return std::make_pair(it->second, token);
  }

  // Takes mu itself, so it must be called without mu held; std::mutex is not recursive.
  void count(const std::string& route) {
    std::lock_guard lock(mu);
    ++requests[route];
  }

  // Wraps a bearer route: counts it, refuses a missing or unknown session with 401.
  template <typename F>
  httplib::Server::Handler bearer(std::string route, F body) {
    // The whole body runs with mu held, so a body must neither lock mu nor call count(). Unknown
    // sessions are counted both as a request and as unauthorized.
    return [this, route = std::move(route), body](const httplib::Request& req,
                                                  httplib::Response& res) {
      std::lock_guard lock(mu);
      ++requests[route];
      const auto session = session_of(req);
      if (!session) {
        ++unauthorized;
        return reply_error(res, 401, "missing or unknown session");
      }
      body(req, res, session->first, session->second);
    };
  }

  void post_auth(const httplib::Request& req, httplib::Response& res) {
    count("POST /auth");
    // With exceptions off, invalid JSON parses to a discarded value, which is_object() rejects, so
    // it lands in the 400 branch.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("idToken") || !body["idToken"].is_string()) {
      std::lock_guard lock(mu);
      ++auth_refused;
      return reply_error(res, 400, "body must be {\"idToken\": \"...\"}");
    }
    // Verified outside the lock: the key set may have to be fetched from the issuer.
    auto claims = check.verify(body["idToken"].get<std::string>(), options.unix_seconds());
    std::lock_guard lock(mu);
    if (!claims) {
      ++auth_refused;
      return reply_error(res, 401, "invalid id token: " + claims.error());
    }
    // Accounts are keyed by lower-cased e-mail, so "A@x" and "a@x" share one. A token without an
    // e-mail falls back to "sub:" plus its subject.
    std::string key = claims->email;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key.empty()) key = "sub:" + claims->subject;
    // The proposed index accounts.size() matches the push_back below for a new key; an existing
    // key keeps its own index.
    auto [it, fresh] = account_by_email.try_emplace(key, accounts.size());
    if (fresh) {
      Account account;
      account.email = key;
      account.wallet = wallet_for(key);
      account.signed_in = true;
      accounts.push_back(std::move(account));
    }
    // If this fails after a fresh account was added, the account stays without a session.
    const std::string token = random_token();
    if (token.empty()) return reply_error(res, 500, "no random bytes");
    // Each sign-in adds a session; earlier tokens for the same account stay valid, which state()
    // shows as a per-account session count.
    sessions[token] = it->second;
    ++auth_accepted;
    reply_json(res, 200, json{{"session", token}});
  }

  void get_work(httplib::Response& res, const std::string& session) {
    // Due jobs are added before the emptiness check. An empty queue answers 204 with no body and
    // hands nothing out.
    refill();
    if (queue.empty()) {
      ++empty_fetches;
      res.status = 204;
      return;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    ++jobs_served;
    const json item = {{"taskId", job.task_id},
                       {"model", job.model},
                       {"input", job.input},
                       {"inputHash", job.input_hash}};
    const auto task_id = job.task_id;
    // Task ids come from the ever-increasing next_job, so one job never overwrites another's entry
    // here.
    handed_out[task_id] = HandedOut{std::move(job), session, false};
    reply_json(res, 200, item);
  }

  void post_result(const httplib::Request& req, httplib::Response& res, std::size_t account,
                   const std::string& session) {
    // matches[1] is the path segment captured by the route's regex. It must parse whole as an
    // unsigned number: "12x" or "-1" finds no job and gets 409.
    const std::string id_text = req.matches[1];
    std::uint64_t task_id = 0;
    const auto [end, ec] =
        std::from_chars(id_text.data(), id_text.data() + id_text.size(), task_id);
    const auto job = ec == std::errc{} && end == id_text.data() + id_text.size()
                         ? handed_out.find(task_id)
                         : handed_out.end();
    // Checks run in this order: ownership, already done, body shape, input-hash flag, output hash.
    // A job held by another session gets the same 409 as an unknown id.
    if (job == handed_out.end() || job->second.session != session) {
      ++results_conflict;
      return reply_json(res, 409, json{{"reason", "job not assigned to this session"}});
    }
    if (job->second.done) {
      ++results_conflict;
      return reply_json(res, 409, json{{"reason", "result already submitted"}});
    }
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("output") || !body["output"].is_string() ||
        !body.contains("outputHash") || !body["outputHash"].is_string() ||
        !body.contains("execMs") || !body["execMs"].is_number_unsigned()) {
      ++results_malformed;
      return reply_json(res, 400,
                        json{{"reason", "body must be {\"output\", \"outputHash\", \"execMs\"}"}});
    }
    if (!job->second.job.hash_correct) {
      // A client must drop a job whose input does not match its hash, never run it.
      ++results_wrong_input;
      return reply_json(
          res, 422, json{{"reason", "job input did not match its hash; it should not have run"}});
    }
    if (body["outputHash"].get<std::string>() != sha256_hex(body["output"].get<std::string>())) {
      // The job stays open: a corrected submission is still taken.
      ++results_bad_hash;
      return reply_json(res, 422, json{{"reason", "output hash mismatch"}});
    }
    // Only here does a job close. Each accepted result adds kPointsPerJob (10) points and one job
    // done.
    job->second.done = true;
    ++results_accepted;
    accounts[account].points += kPointsPerJob;
    accounts[account].jobs_done += 1;
    reply_json(res, 200, json{{"accepted", true}, {"points", accounts[account].points}});
  }

  // A malformed or unknown-tier report is refused without counting it or touching the account.
  // last_capability records the latest report from any account.
  void post_capability(const httplib::Request& req, httplib::Response& res, std::size_t account) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("tier") || !body["tier"].is_string() ||
        !body.contains("vramGb") || !body["vramGb"].is_number_unsigned()) {
      return reply_error(res, 400, "body must be {\"tier\", \"vramGb\"}");
    }
    const std::string tier = body["tier"].get<std::string>();
    if (tier != "cpu" && tier != "gpu") return reply_error(res, 400, "tier must be cpu or gpu");
    const auto vram = body["vramGb"].get<std::uint64_t>();
    ++capability_reports;
    last_capability = std::make_pair(tier, vram);
    accounts[account].tier = tier;
    accounts[account].vram_gb = vram;
    res.status = 204;
  }

  // The rank is computed per request from the current board, so it moves as other accounts earn
  // points.
  void get_me(httplib::Response& res, std::size_t account) {
    const Account& a = accounts[account];
    reply_json(res, 200,
               json{{"walletAddress", a.wallet},
                    {"tier", nullable(a.tier)},
                    {"vramGb", nullable(a.vram_gb)},
                    {"points", a.points},
                    {"jobsDone", a.jobs_done},
                    {"rank", rank_of(account)},
                    {"lastHeartbeat", nullable(a.last_heartbeat)}});
  }

  // Rivals and signed-in accounts alike, in board order, with ranks counted from 1.
  json leaderboard() const {
    json rows = json::array();
    std::uint64_t rank = 0;
    for (std::size_t i : board()) {
      const Account& a = accounts[i];
      rows.push_back(json{{"rank", ++rank},
                          {"walletAddress", a.wallet},
                          {"points", a.points},
                          {"jobsDone", a.jobs_done}});
    }
    return rows;
  }

  // Only signed-in accounts are listed, rivals left out. session_count[i] reads 0 for an account
  // whose tokens are all gone or never issued.
  json state() const {
    json signed_in = json::array();
    std::map<std::size_t, std::uint64_t> session_count;
    for (const auto& [token, account] : sessions) ++session_count[account];
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const Account& a = accounts[i];
      if (!a.signed_in) continue;
      signed_in.push_back(json{{"email", a.email},
                               {"walletAddress", a.wallet},
                               {"tier", nullable(a.tier)},
                               {"vramGb", nullable(a.vram_gb)},
                               {"points", a.points},
                               {"jobsDone", a.jobs_done},
                               {"lastHeartbeat", nullable(a.last_heartbeat)},
                               {"heartbeats", a.heartbeats},
                               {"sessions", session_count[i]}});
    }
    json capability_last = nullptr;
    if (last_capability) {
      capability_last = json{{"tier", last_capability->first}, {"vramGb", last_capability->second}};
    }
    // The requests map serializes as a JSON object from route label to count.
    return json{
        {"requests", requests},
        {"sessions", sessions.size()},
        {"auth", {{"accepted", auth_accepted}, {"refused", auth_refused}}},
        {"unauthorized", unauthorized},
        {"heartbeats", heartbeats},
        {"capability", {{"reports", capability_reports}, {"last", capability_last}}},
        {"jobs",
         {{"served", jobs_served},
          {"emptyFetches", empty_fetches},
          {"queued", queue.size()},
          {"nextTaskId", next_job}}},
        {"results",
         {{"accepted", results_accepted},
          {"conflict", results_conflict},
          {"badHash", results_bad_hash},
          {"malformed", results_malformed},
          {"wrongInput", results_wrong_input}}},
        {"accounts", signed_in},
    };
  }

  void routes() {
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBody);
    // cpp-httplib's default adds SO_REUSEPORT, which lets a second stack bind the same port and
    // silently take half the requests; a port in use must fail instead.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Not wrapped in bearer: it needs no session and takes mu itself around, not across, token
    // verification.
    server.Post("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      post_auth(req, res);
    });
    server.Get("/work", bearer("GET /work",
                               [this](const httplib::Request&, httplib::Response& res, std::size_t,
                                      const std::string& session) { get_work(res, session); }));
    server.Post(
        R"(/work/([^/]+)/result)",
        bearer("POST /work/{taskId}/result",
               [this](const httplib::Request& req, httplib::Response& res, std::size_t account,
                      const std::string& session) { post_result(req, res, account, session); }));
    // Stamps the account with the injected Unix-seconds clock, so tests can fix the value.
    server.Post("/heartbeat",
                bearer("POST /heartbeat", [this](const httplib::Request&, httplib::Response& res,
                                                 std::size_t account, const std::string&) {
                  ++heartbeats;
                  ++accounts[account].heartbeats;
                  accounts[account].last_heartbeat = options.unix_seconds();
                  res.status = 204;
                }));
    server.Post(
        "/providers/capability",
        bearer("POST /providers/capability",
               [this](const httplib::Request& req, httplib::Response& res, std::size_t account,
                      const std::string&) { post_capability(req, res, account); }));
    server.Get("/me", bearer("GET /me", [this](const httplib::Request&, httplib::Response& res,
                                               std::size_t account,
                                               const std::string&) { get_me(res, account); }));
    // Open without a session, but still counted like the bearer routes.
    server.Get("/leaderboard", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++requests["GET /leaderboard"];
      reply_json(res, 200, leaderboard());
    });
    // The stand-in's own window for tests; not counted, so looking does not change the counts.
    server.Get("/_stack/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Due jobs are queued first so "queued" matches what the next GET /work would see.
      refill();
      reply_json(res, 200, state());
    });
  }
};

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An empty issuer URL is refused before anything binds. Routes are registered before binding and
// listening.
std::expected<std::unique_ptr<Backend>, std::string> Backend::start(BackendOptions options) {
  if (options.issuer_url.empty()) return std::unexpected("backend: no issuer URL");
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->routes();
  const int wanted = impl->options.port;
  // Port 0 lets bind_to_any_port pick and return the port; a failed explicit bind maps to -1, and
  // both failures are caught by the check below.
  impl->port = wanted == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                           : (impl->server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (impl->port <= 0) {
    return std::unexpected("backend: cannot listen on 127.0.0.1:" + std::to_string(wanted));
  }
  impl->thread = test_support::listen_in_background(impl->server);
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

// Stop before joining: the listening thread only returns once the server stops, so joining first
// would block.
Backend::~Backend() {
  stop();
  wait();
}

int Backend::port() const {
  return impl_->port;
}

std::string Backend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Bypasses max_queued and the refill clock: exactly count jobs are queued, continuing the
// generator's numbering.
void Backend::add_jobs(std::uint64_t count) {
  std::lock_guard lock(impl_->mu);
  impl_->push_jobs(count);
}

// Refills first, as GET /_stack/state does, so both report the same queue.
std::string Backend::state_json() const {
  std::lock_guard lock(impl_->mu);
  impl_->refill();
  return impl_->state().dump();
}

void Backend::stop() {
  impl_->server.stop();
}

// The joinable check makes a repeated wait(), such as the destructor's after an explicit one,
// return at once.
void Backend::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace testing_stack
