// Behaviour sheet of the repository identity: the key table shared with the
// hosted service, userinfo redaction, then the cases that need a real repository.
#include "vorbix/shared_services/repo_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/temp_dirs.hpp"

namespace ri = vorbix::shared_services::repo_identity;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;

namespace {

struct KeyCase {
  std::string remote;
  std::optional<std::string> key;
};

const std::vector<KeyCase> KEY_CASES = {
    {"git@codehost:team/widget.git", "codehost/team/widget"},
    {"codehost:team/widget", "codehost/team/widget"},
    {"git@codehost:/team/widget.git", "codehost/team/widget"},
    {"ssh://git@codehost:2222/team/widget.git", "codehost/team/widget"},
    {"git://codehost/team/widget.git", "codehost/team/widget"},
    {"https://codehost/Team/Widget.git/", "codehost/team/widget"},
    {"HTTPS://CodeHost/Team/Widget", "codehost/team/widget"},
    {"https://codehost/team/widget.git?x=1#top", "codehost/team/widget"},
    {"https://codehost//team//widget//", "codehost/team/widget"},
    {"https://codehost/team/tools/widget", "codehost/team/tools/widget"},
    {"git@codehost:team/tools/widget.git", "codehost/team/tools/widget"},
    {"git@codehost:team/widget.GIT", "codehost/team/widget.git"},
    {"git@codehost:team/widget.git.git", "codehost/team/widget.git"},
    {"https://codehost/team/.git", std::nullopt},
    {"git@codehost:2222/team/widget.git", "codehost/2222/team/widget"},
    {"https://codehost/team/widget@beta", "codehost/team/widget@beta"},
    {"git@codehost:team/widget@beta", std::nullopt},
    {"https://[::1]/team/widget", "::1/team/widget"},
    {"https://[::1/team/widget", std::nullopt},
    {"https://codehost/widget", std::nullopt},
    {"https://codehost", std::nullopt},
    {"file:///srv/git/widget.git", std::nullopt},
    {"/srv/git/widget.git", std::nullopt},
    {"../widget", std::nullopt},
    {"C:/repos/widget", std::nullopt},
    {"C:\\repos\\widget", std::nullopt},
    {"codehost:widget", std::nullopt},
    // Userinfo never reaches the key, also when it holds "user:token".
    {"https://ci-bot:s3cr3t@codehost/team/widget.git", "codehost/team/widget"},
    {"ci-bot:s3cr3t@codehost:team/widget.git", "codehost/team/widget"},
    {"https://u:p@x@codehost:443/team/widget", "codehost/team/widget"},
    // Brackets must hold a whole IPv6 or IPvFuture host.
    {"https://[v1.fe]/team/widget", "v1.fe/team/widget"},
    {"https://[1.2.3.4]/team/widget", std::nullopt},
    {"https://x[::1]/team/widget", std::nullopt},
    {"https://[::1]x/team/widget", std::nullopt},
    {"https://[nothost]/team/widget", std::nullopt},
    // A full-width "#" that NFKC turns into a delimiter.
    {"https://codehost\xef\xbc\x83x/team/widget", std::nullopt},
    {"", std::nullopt},
};

}  // namespace

TEST(RepoIdentity, KeyTableIncludingSurroundingWhiteSpace) {
  for (const KeyCase& c : KEY_CASES) {
    for (const std::string& form : {c.remote, "  " + c.remote + "\n", "\t" + c.remote + " "}) {
      EXPECT_EQ(ri::repo_key_from_remote(form), c.key) << "remote: [" << form << "]";
    }
  }
  EXPECT_EQ(ri::repo_key_from_remote(std::nullopt), std::nullopt);
  EXPECT_EQ(ri::repo_key_from_remote("   "), std::nullopt);
}

TEST(RepoIdentity, ParseRemoteSplitsOwnerAndName) {
  const auto ref = ri::parse_remote("https://CodeHost/Team/Tools/Widget.git");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->host, "codehost");
  EXPECT_EQ(ref->owner, "team/tools");
  EXPECT_EQ(ref->name, "widget");
}

TEST(RepoIdentity, RepoRefStoresWhatItIsGiven) {
  const ri::RepoRef mixed{"CodeHost", "Team", "Widget"};
  EXPECT_EQ(mixed.key(), "CodeHost/Team/Widget");
  EXPECT_NE(mixed, (ri::RepoRef{"codehost", "team", "widget"}));
  std::unordered_set<ri::RepoRef> set{mixed, ri::RepoRef{"CodeHost", "Team", "Widget"}};
  EXPECT_EQ(set.size(), 1u);
}

TEST(RepoIdentity, StripCredentialsRedactsOnlyTheUserinfo) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"https://ci-bot:s3cr3t@CodeHost:8443/Team/Widget.git?Ref=1#Top", "https://CodeHost:8443/Team/Widget.git?Ref=1#Top"},
      {"  ssh://git@codehost/team/widget.git ", "ssh://codehost/team/widget.git"},
      {"https://codehost/team/widget", "https://codehost/team/widget"},
      {"git@codehost:team/widget.git", "git@codehost:team/widget.git"},
      {"ci-bot:s3cr3t@codehost:team/widget.git", "ci-bot@codehost:team/widget.git"},
      {"/srv/git/widget.git", "/srv/git/widget.git"},
      {"C:/repos/widget", "C:/repos/widget"},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ri::strip_credentials(url), want) << url.value_or("<null>");
}

TEST(RepoIdentity, OriginRemoteAndKeyOfARepository) {
  TempRepo repo;
  EXPECT_EQ(ri::repo_key_for(repo.root()), std::nullopt);
  EXPECT_EQ(ri::origin_remote(repo.root()), std::nullopt);

  repo.git({"remote", "add", "upstream", "https://codehost/team/widget.git"});
  EXPECT_EQ(ri::repo_key_for(repo.root()), std::nullopt) << "only a remote named origin counts";
  EXPECT_EQ(ri::origin_remote(repo.root()), std::nullopt);

  repo.git({"remote", "add", "origin", "https://ci-bot:s3cr3t@CodeHost/Team/Widget.git"});
  repo.write("src/a.txt", "a\n");
  EXPECT_EQ(ri::repo_key_for(repo.root()), "codehost/team/widget");
  EXPECT_EQ(ri::repo_key_for(repo.root() / "src"), "codehost/team/widget");
  EXPECT_EQ(ri::origin_remote(repo.root()), "https://CodeHost/Team/Widget.git");
}

TEST(RepoIdentity, OutsideARepositoryEverythingIsNull) {
  TempDir dir;
  EXPECT_EQ(ri::repo_key_for(dir.path()), std::nullopt);
  EXPECT_EQ(ri::origin_remote(dir.path()), std::nullopt);
  EXPECT_EQ(ri::origin_remote(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(ri::origin_remote(std::nullopt), std::nullopt);
}
