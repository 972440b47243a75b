// A change's ledger file as it may be found in a repository: reading it,
// verifying its chain and deriving the process section never throw but for
// a file that is not UTF-8.
#include "fuzz_support.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace ledger = vorbix::services::ledger_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = vorbix::fuzz::scratch_dir();
  vorbix::fuzz::write_file(vorbix::paths::ledger_jsonl(root, "feat"), vorbix::fuzz::as_text(data, size));
  std::vector<vorbix::Json> records;
  try {
    records = ledger::read(root, "feat");
  } catch (const vorbix::UnicodeDecodeError&) {
    return 0;
  }
  const auto verdict = ledger::verify_chain(records);
  vorbix::fuzz::require(verdict.ok != verdict.first_bad_seq.has_value(), "a broken chain names its record");
  (void)ledger::milestones(records);
  const auto section = ledger::derive_process_section(root, "feat");
  vorbix::fuzz::require(section.has_value() == !records.empty(), "records give a process section");
  return 0;
}
