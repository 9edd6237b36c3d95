// The error value of a failed system call, as it appears as the innermost cause of a chain.
#pragma once

#include <string>
#include <system_error>

#include "core/error.hpp"

namespace teskel::platform {

/// The system's description of `errnum` followed by " (os error N)".
inline core::Error os_error(int errnum) {
  return core::Error(std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")");
}

/// The system's description of `errnum` alone, without the number. The registry cache's messages
/// have always been worded so, and extensions match on their text.
inline core::Error plain_os_error(int errnum) { return core::Error(std::generic_category().message(errnum)); }

/// The same for a std::error_code from the standard library.
inline core::Error plain_os_error(const std::error_code& code) { return core::Error(code.message()); }

/// The same for a std::error_code from the standard library.
inline core::Error os_error(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error(code.value());
  }
  return core::Error(code.message());
}

}  // namespace teskel::platform
