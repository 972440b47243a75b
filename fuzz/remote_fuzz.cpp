// Remote URLs from a repository's configuration: parsing never throws, a
// parsed remote has its three parts, and removing credentials is idempotent.
#include "fuzz_support.hpp"
#include "vorbix/shared_services/repo_identity.hpp"

namespace identity = vorbix::shared_services::repo_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(vorbix::fuzz::as_text(data, size));
  const auto ref = identity::parse_remote(url);
  if (ref) vorbix::fuzz::require(!ref->host.empty() && !ref->name.empty(), "a remote has a host and a name");
  vorbix::fuzz::require(identity::repo_key_from_remote(url) == (ref ? std::optional(ref->key()) : std::nullopt),
                        "the key is the parsed remote's");
  const auto stripped = identity::strip_credentials(url);
  if (stripped) vorbix::fuzz::require(identity::strip_credentials(*stripped) == stripped, "stripping twice changes nothing");
  return 0;
}
