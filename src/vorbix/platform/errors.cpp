#include "vorbix/platform/errors.hpp"

namespace vorbix {
Error::Error(const std::string& message, std::string kind) : std::runtime_error(message), kind_(std::move(kind)) {}
}  // namespace vorbix
