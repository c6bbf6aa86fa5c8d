#pragma once
// How the sign-in shows its page: in the user's browser, through the desktop's URL handler.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace core::auth {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shows a URL in the user's browser; fails only when the launch itself fails. It must not wait
// for the browser to close.
using BrowserOpener =
    std::function<asio::awaitable<std::expected<void, std::string>>(std::string url)>;

// Opens URLs with `program` (xdg-open, which honours $BROWSER). Its exit is waited for up to
// `launch_wait` so that a failed launch can be told; after that it is taken as launched and
// left running.
BrowserOpener xdg_open_browser(std::string program = "xdg-open",
                               std::chrono::milliseconds launch_wait = 2s);

}  // namespace core::auth
