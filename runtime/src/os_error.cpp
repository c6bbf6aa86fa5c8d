#include "runtime/os_error.hpp"

#include <cstring>

namespace runtime {

std::string os_error(int e) {
  char buf[256];
  const char* text = ::strerror_r(e, buf, sizeof buf);  // GNU variant: may return a static text
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

}  // namespace runtime
