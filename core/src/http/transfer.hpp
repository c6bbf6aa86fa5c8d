#pragma once
// One request's state and curl's callbacks for it. The sending coroutine makes a Transfer
// (make_transfer), the I/O loop drives it, and the coroutine reads the reply from its shared
// part. Three parts, by who touches them:
//   - set up by make_transfer and only read afterwards;
//   - `loop`: touched by the I/O loop's thread alone (the callbacks run there);
//   - `shared`: guarded by `mutex`, written by the loop, read and waited on by the coroutine.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "runtime/waiter.hpp"

namespace core::http::detail {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

class Pool;

struct Transfer {
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::shared_ptr<Pool> pool;  // the client's connections, kept while the transfer lives
  CURL* easy = nullptr;        // the loop cleans it up when the transfer ends there
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // kept alive for CURLOPT_POSTFIELDS
  bool follow_redirects = true;
  std::optional<std::string> confined_to;  // the origin every request must go to
  std::optional<std::chrono::milliseconds> silence_bound;

  struct LoopSide {
    Clock::time_point last_activity{};
    bool connected = false;  // the silence bound runs from here; before it the connect bound
    curl_off_t uploaded = 0;
    bool changed = false;  // the shared part changed in this round of curl calls
    bool saw_redirect = false;
    bool redirect_refused = false;
    // The header block being read, which may turn out to be a redirect's.
    int block_status = 0;
    std::string block_reason;
    Fields block_headers;
  } loop;

  std::mutex mutex;
  struct Shared {
    bool headers_done = false;
    int status = 0;
    std::string reason;
    Fields headers;
    std::string buffer;   // body bytes not yet taken by the reader
    bool paused = false;  // curl is held back until the reader catches up; the loop sets it
    bool finished = false;
    std::optional<Error::Kind> failure;  // once finished: why, or none when it all arrived
    std::optional<runtime::Waiter> waiter;
  } shared;
};

// "scheme://host:port" of an absolute http(s) URL with a host (taken against `base` when that
// is given), the port filled in when the URL leaves it out; none for anything else.
std::optional<std::string> origin_of(const std::string& url, const char* base = nullptr);

// The request as an easy handle with the client's settings and this file's callbacks; null
// when curl refuses any of it. The request's body moves into the transfer.
std::shared_ptr<Transfer> make_transfer(Request& request, const ClientOptions& options,
                                        std::shared_ptr<Pool> pool);

// Loop thread: the transfer has ended, with curl's code (CURLE_OK when the reply is whole).
// Records why and gives the waiter to resume, if one waits.
std::optional<runtime::Waiter> finish(Transfer& t, CURLcode code);

// Loop thread: the waiter to resume if the shared part changed since the last call.
std::optional<runtime::Waiter> take_changed(Transfer& t);

// What the loop ends a transfer with when its peer has been silent past the bound.
constexpr CURLcode kSilence = CURLE_RECV_ERROR;

}  // namespace core::http::detail
