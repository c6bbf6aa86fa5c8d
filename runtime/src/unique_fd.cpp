/*
 * Owns one file descriptor, with -1 meaning none, and closes it on reset, on destruction or when
 * another descriptor is moved in.
 */
#include "runtime/unique_fd.hpp"

#include <unistd.h>

namespace runtime {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace runtime
