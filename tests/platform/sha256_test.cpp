/*
 * Checks SHA-256 against known digests, in one call and in chunks, and the form of random UUIDs
 * and hex strings.
 */
#include "vorbix/platform/sha256.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crypto = vorbix::platform::crypto;

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the NUL and the b; built from the bare literal, the string would end
  // after the a.
  EXPECT_NE(crypto::sha256_hex(std::string("a\0b", 3)), crypto::sha256_hex("ab"));  // NUL bytes count
}

TEST(Sha256, StreamedChunksGiveTheWholeDigest) {
  crypto::Sha256 h;
  // 1000 is not a multiple of the 64-byte SHA-256 block, so each update leaves a remainder that
  // must carry over to the next.
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  const std::string digest = h.hex_digest();
  EXPECT_EQ(digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Asking for the digest closes the hash: it can be read again, but adding data throws.
  EXPECT_EQ(h.hex_digest(), digest);
  EXPECT_ANY_THROW(h.update("more"));
}

TEST(Uuid4, HasTheVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = crypto::uuid4();
    ASSERT_EQ(u.size(), 36u);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(u[dash], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomHex, GivesTwoDigitsPerByte) {
  EXPECT_EQ(crypto::random_hex(0), "");
  const std::string a = crypto::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, crypto::random_hex(16));
}
