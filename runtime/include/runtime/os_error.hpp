#pragma once
// The one shape in which a system error is told: "No such file or directory (os error 2)".
#include <string>

namespace runtime {

std::string os_error(int error_number);

}  // namespace runtime
