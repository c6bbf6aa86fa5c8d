#include "http/transfer.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/base/text.hpp"

namespace core::http::detail {

namespace {

// Body bytes held for a reader that has not caught up; past this curl is paused.
constexpr std::size_t kHighWater = std::size_t{1} << 20;

// Loopback peers are reached directly whatever the proxy settings say: a proxy can neither
// reach them (it has its own loopback) nor has any business seeing what goes to them.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The hosts that go without a proxy: the environment's list, as curl would read it, and the
// loopback peers. Setting the option replaces curl's own reading of the environment.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env) env = std::getenv("NO_PROXY");
  const std::string_view listed = env ? env : "";
  if (listed == "*") return "*";  // already every host; curl knows "*" only on its own
  return listed.empty() ? std::string(kLoopback)
                        : std::string(listed) + "," + std::string(kLoopback);
}

// With t.mutex held: the header block just read is the reply.
void publish(Transfer& t, int status) {
  auto& s = t.shared;
  s.status = status;
  s.reason = std::move(t.loop.block_reason);
  s.headers = std::move(t.loop.block_headers);
  s.headers_done = true;
  t.loop.changed = true;
}

// Whether the URL being fetched, or the place that a redirect from it names, is on the origin
// the transfer is confined to.
bool stays(const Transfer& t, const std::string* location = nullptr) {
  char* current = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) {
    return false;
  }
  return (location ? origin_of(*location, current) : origin_of(current)) == t.confined_to;
}

// The Location of a header block as curl takes it, the first that is not empty; empty when
// there is none.
std::string location_of(const Fields& headers) {
  auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return core::text::iequals(h.first, "location") && !h.second.empty();
  });
  return it == headers.end() ? std::string() : it->second;
}

bool is_followed(const Transfer& t, int code) {
  return t.follow_redirects && code >= 300 && code <= 399 &&
         !location_of(t.loop.block_headers).empty();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& b = t.loop;
  const size_t len = size * count;
  b.last_activity = Clock::now();
  const std::string_view line(data, len);
  std::lock_guard lock(t.mutex);
  if (t.shared.headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found" or curl's "HTTP/2 404 "
    b.block_headers.clear();
    b.block_reason.clear();
    b.block_status = 0;
    std::string_view rest = trim(line);
    auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    for (char c : rest.substr(0, sp)) {
      if (c < '0' || c > '9') break;
      b.block_status = b.block_status * 10 + (c - '0');
    }
    if (sp != std::string_view::npos) b.block_reason = std::string(trim(rest.substr(sp + 1)));
  } else if (trim(line).empty()) {
    const int code = b.block_status;
    if (code >= 100 && code < 200) {
      // interim reply; the real one follows
    } else if (is_followed(t, code)) {
      b.saw_redirect = true;
      // Refused here already, so curl does not even connect there; on_request is the gate
      // that holds whatever curl does.
      if (const auto to = location_of(b.block_headers); t.confined_to && !stays(t, &to)) {
        b.redirect_refused = true;
        return 0;
      }
    } else {
      publish(t, code);
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!b.block_headers.empty()) {
      b.block_headers.back().second += ' ';
      b.block_headers.back().second += trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    b.block_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.loop.last_activity = Clock::now();
  std::lock_guard lock(t.mutex);
  auto& s = t.shared;
  if (!s.buffer.empty() && s.buffer.size() + len > kHighWater) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!s.headers_done) {
    // A body without a header block we recognised: the status curl saw is final.
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    publish(t, static_cast<int>(code));
  }
  s.buffer.append(data, len);
  t.loop.changed = true;
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (ulnow != t.loop.uploaded) {
    t.loop.uploaded = ulnow;
    t.loop.last_activity = Clock::now();
  }
  return 0;
}

// Curl calls this before each request it sends on a connection, the ones it follows a
// redirect with included: the one place where a request to another origin can be stopped
// for certain before it goes out.
int on_request(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.loop.connected = true;
  t.loop.last_activity = Clock::now();
  if (t.confined_to && !stays(t)) {
    t.loop.redirect_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool add_header(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (!next) return false;
  t.header_list = next;
  return true;
}

bool has_header(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const Header& h) { return core::text::iequals(h.name, name); });
}

// Each option checked: one that curl refuses leaves a request we cannot vouch for.
template <class V>
bool set(CURL* e, CURLoption option, V value) {
  return curl_easy_setopt(e, option, value) == CURLE_OK;
}

bool set_up(Transfer& t, Request& r, const ClientOptions& o) {
  CURL* e = t.easy;
  Transfer* self = &t;
  bool ok = set(e, CURLOPT_PRIVATE, self) && set(e, CURLOPT_HEADERFUNCTION, &on_header) &&
            set(e, CURLOPT_HEADERDATA, self) && set(e, CURLOPT_WRITEFUNCTION, &on_write) &&
            set(e, CURLOPT_WRITEDATA, self) && set(e, CURLOPT_XFERINFOFUNCTION, &on_progress) &&
            set(e, CURLOPT_XFERINFODATA, self) && set(e, CURLOPT_NOPROGRESS, 0L) &&
            set(e, CURLOPT_PREREQFUNCTION, &on_request) && set(e, CURLOPT_PREREQDATA, self);
  ok = ok && set(e, CURLOPT_URL, t.url.c_str()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
       // Ending a transfer whose name lookup still runs must not wait for the lookup.
       set(e, CURLOPT_QUICK_EXIT, 1L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
       set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
       set(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L) &&
       set(e, CURLOPT_MAXREDIRS, 10L) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
       set(e, CURLOPT_NOPROXY, no_proxy_list().c_str()) &&
       set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (!ok) return false;
  if (o.request_timeout &&
      !set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout->count()))) {
    return false;
  }
  // HTTP/2 where the server offers it. nghttp2 never indexes Authorization in its header
  // compression table, but curl cannot mark any other header so; a request with another
  // sensitive header stays on HTTP/1.1, where there is no such table. A curl without HTTP/2
  // refuses the setting and stays on HTTP/1.1 too, which is no fault of the request.
  const bool other_secret = std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
    return h.sensitive && !core::text::iequals(h.name, "Authorization") &&
           !core::text::iequals(h.name, "Proxy-Authorization");
  });
  [[maybe_unused]] bool http2 =
      set(e, CURLOPT_HTTP_VERSION,
          static_cast<long>(other_secret ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  if (o.trusted_roots_pem) {
    curl_blob blob{const_cast<char*>(o.trusted_roots_pem->data()), o.trusted_roots_pem->size(),
                   CURL_BLOB_COPY};
    // The blob is the whole trust store.
    if (!set(e, CURLOPT_CAINFO_BLOB, &blob) || !set(e, CURLOPT_CAPATH, nullptr)) return false;
  }

  const bool has_body = r.body.has_value();
  if (has_body) t.body = std::move(*r.body);
  if (r.method == "GET" && !has_body) {
    if (!set(e, CURLOPT_HTTPGET, 1L)) return false;
  } else if (r.method == "HEAD" && !has_body) {
    if (!set(e, CURLOPT_NOBODY, 1L)) return false;
  } else {
    // A POST without a body still says Content-Length: 0.
    if (!set(e, CURLOPT_POST, 1L) || !set(e, CURLOPT_POSTFIELDS, t.body.data()) ||
        !set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()))) {
      return false;
    }
    if (r.method != "POST" && !set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str())) return false;
    // curl would add a form Content-Type of its own; only what the caller set goes out.
    if (!has_header(r, "Content-Type") && !add_header(t, "Content-Type:")) return false;
  }
  if (!add_header(t, "Expect:")) return false;  // no 100-continue round trip
  for (const Header& h : r.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!add_header(t, line)) return false;
  }
  return set(e, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace

std::optional<std::string> origin_of(const std::string& url, const char* base) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if ((!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), base ? CURLU_URLENCODE : 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") && *host) {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    out = std::string(scheme) + "://" + h + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);  // one that never got to the loop
  curl_slist_free_all(header_list);
}

std::shared_ptr<Transfer> make_transfer(Request& request, const ClientOptions& options,
                                        std::shared_ptr<Pool> pool) {
  auto t = std::make_shared<Transfer>();
  t->pool = std::move(pool);
  t->easy = curl_easy_init();
  t->url = request.url;
  t->follow_redirects = options.follow_redirects;
  t->silence_bound = options.idle_timeout;
  if (options.same_origin_redirects) {
    t->confined_to = origin_of(t->url);
    if (!t->confined_to) return nullptr;
  }
  if (!t->easy || !set_up(*t, request, options)) return nullptr;
  return t;
}

std::optional<runtime::Waiter> finish(Transfer& t, CURLcode code) {
  std::lock_guard lock(t.mutex);
  auto& s = t.shared;
  s.finished = true;
  if (code == CURLE_OK && !s.headers_done) {
    // A reply without a header block we recognised.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
      publish(t, static_cast<int>(status));
    } else {
      code = CURLE_RECV_ERROR;
    }
  }
  const bool redirect =
      t.loop.redirect_refused || code == CURLE_TOO_MANY_REDIRECTS ||
      (t.loop.saw_redirect && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL));
  if (code == CURLE_OK) {
    s.failure.reset();
  } else if (redirect && !s.headers_done) {
    s.failure = Error::Kind::Redirect;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // A bound of ours ran out (connect or the whole exchange): wherever it struck, the
    // request counts as not sent.
    s.failure = Error::Kind::Request;
  } else {
    s.failure = s.headers_done ? Error::Kind::Body : Error::Kind::Request;
  }
  auto w = std::move(s.waiter);
  s.waiter.reset();
  return w;
}

std::optional<runtime::Waiter> take_changed(Transfer& t) {
  if (!std::exchange(t.loop.changed, false)) return std::nullopt;
  std::lock_guard lock(t.mutex);
  auto w = std::move(t.shared.waiter);
  t.shared.waiter.reset();
  return w;
}

}  // namespace core::http::detail
