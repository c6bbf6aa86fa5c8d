#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "testing/stack.hpp"

namespace testing_stack {

namespace {

// The issuer's server binds with SO_REUSEPORT, so a second issuer on a busy port would start
// and share the port with the first (each with its own key). A plain bind finds the port taken.
std::expected<void, std::string> port_free(int port) {
  // cpp-httplib listens with SO_REUSEPORT, so a second server would silently share a busy
  // port. A test bind would also trip over the TIME_WAIT connections a previous run leaves
  // behind, so ask the port itself: if anything accepts a connection, it is taken.
  if (port == 0) return {};
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return std::unexpected("socket: " + std::generic_category().message(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(sock);
  if (answered) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           std::generic_category().message(EADDRINUSE));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Stack>, std::string> Stack::start(const Options& options) {
  std::unique_ptr<Stack> stack(new Stack());
  testing_issuer::Options issuer_options;
  issuer_options.client_id = options.client_id;
  issuer_options.client_secret = options.client_secret;
  issuer_options.port = options.issuer_port;
  issuer_options.sign_in_page = options.sign_in_page;
  if (auto free = port_free(options.issuer_port); !free)
    return std::unexpected("issuer: " + free.error());
  try {
    stack->issuer_ = std::make_unique<testing_issuer::Issuer>(std::move(issuer_options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()) + " (port " + std::to_string(options.issuer_port) +
                           ")");
  }
  BackendOptions backend_options;
  backend_options.port = options.backend_port;
  backend_options.issuer_url = stack->issuer_->url();
  backend_options.client_id = options.client_id;
  backend_options.jobs = options.jobs;
  auto backend = Backend::start(std::move(backend_options));
  if (!backend) return std::unexpected(backend.error());
  stack->backend_ = std::move(*backend);
  return stack;
}

Stack::~Stack() {
  stop();
}

Backend& Stack::backend() {
  return *backend_;
}

testing_issuer::Issuer& Stack::issuer() {
  return *issuer_;
}

void Stack::stop() {
  if (backend_) backend_->stop();
  if (issuer_) issuer_->stop();
}

std::expected<void, std::string> write_ready_file(const std::string& path, int backend_port,
                                                  int issuer_port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "backend_port=" << backend_port << "\nissuer_port=" << issuer_port << "\n";
    out.flush();
    if (!out) return std::unexpected("cannot write " + temporary);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected("cannot rename to " + path);
  }
  return {};
}

}  // namespace testing_stack
