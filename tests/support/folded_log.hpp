#pragma once
// The attestation log as peers read it once its delivery marks are folded
// into its lines, which is what a test of the delivered state looks at.
#include <filesystem>

#include "vorbix/records/log_index.hpp"

namespace vorbix::testing {

inline void fold_delivery_marks(const std::filesystem::path& log) {
  if (!std::filesystem::exists(log)) return;
  records::log_index::fold_marks(log);
}

}  // namespace vorbix::testing
