// The attestation log as an agent or a hand edit may leave it: reading it
// never throws, and every line counts once.
#include "fuzz_support.hpp"
#include "vorbix/services/sync_service.hpp"

namespace sync_service = vorbix::services::sync_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = vorbix::fuzz::scratch_dir() / "attestations.jsonl";
  vorbix::fuzz::write_file(file, vorbix::fuzz::as_text(data, size));
  const sync_service::AttestationLog log = sync_service::read_attestation_log(file);
  const auto delivery = log.pending.size() + static_cast<std::size_t>(log.uploaded + log.unaddressable);
  const auto events = static_cast<std::size_t>(log.attested + log.skipped + log.unattested);
  vorbix::fuzz::require(delivery == events, "every object line counts once by delivery and once by event");
  return 0;
}
