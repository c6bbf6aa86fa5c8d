#pragma once
// This machine's own name when it stands for a loopback address (as /etc/hosts has it here):
// a host that curl must look up with its resolver, unlike an address or "localhost", and that
// proxy settings take for any other host.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace http_test {

inline std::optional<std::string> loopback_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name).empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = found != nullptr;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  ::freeaddrinfo(found);
  if (!loopback) return {};
  return std::string(name);
}

}  // namespace http_test
