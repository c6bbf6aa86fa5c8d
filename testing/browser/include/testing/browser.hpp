#pragma once
// A stand-in for the user's browser in sign-in tests: it loads the authorization URL and follows
// the issuer's redirect to the loopback listener, keeping what each hop answered.
#include <chrono>
#include <optional>
#include <string>

namespace testing_browser {

struct Reply {
  std::string raw;  // every byte the server sent before closing
  int status = 0;
  std::optional<std::string> location;
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection to a loopback http URL. Fails (none) when the URL
// is not http://host:port/..., the connection fails, or the server stays silent past `timeout`.
std::optional<Reply> get(const std::string& url,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends `bytes` to 127.0.0.1:port, closes the sending side and returns what came back.
std::optional<std::string> raw_exchange(
    int port, const std::string& bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects to 127.0.0.1:port and sends nothing; returns once the server closes the connection
// or `max` has passed.
void raw_exchange_held(int port, std::chrono::milliseconds max);

struct Visit {
  std::optional<Reply> authorization;  // the issuer's answer to the authorization URL
  std::optional<Reply> callback;       // the listener's answer to the redirect, if one came
};

// What a browser does with the sign-in page: load it and follow one redirect.
Visit visit(const std::string& authorization_url);

}  // namespace testing_browser
