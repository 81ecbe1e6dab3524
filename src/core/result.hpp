// Failures as values: every fallible operation returns Result<T> with a plain error text.
#pragma once
#include <expected>
#include <string>

namespace morvet {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace morvet
