#pragma once
// A repository set up as a user sets it up (signed in, linked to project 42,
// hooks installed) whose commits go through real git, with a `vorbix` shim
// first on PATH that can kill the post-commit run's process group at a
// chosen moment; the fake service counts what each commit delivered.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {

struct DurableRoad {
  static constexpr long long kProject = 42;

  TempHome home;
  TempDir work{"vorbix-durable"};
  FakeService fake;
  std::filesystem::path clone = work.path() / "repo";
  std::filesystem::path flags = work.path() / "flags";
  std::string path;
  std::string last_attestation;

  DurableRoad() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Durable");
    std::filesystem::create_directories(clone);
    std::filesystem::create_directories(flags);
    write_shim();
    ok("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf '# Durable\\n' > README.md && git add -A && git commit -q -m init && "
       "printf '%s' vbx_durable_key | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks && "
       "git add .gitignore && git commit -q --no-verify -m ignore");
  }

  // The post-commit runs `vorbix` by name: the shim stands in for it and
  // runs the built binary, unless a flag file asks it to be killed. The
  // hook line's tool records the commit itself; the script's own calls are
  // the road where the tool cannot.
  void write_shim() {
    const std::filesystem::path bin = work.path() / "shim";
    std::filesystem::create_directories(bin);
    const std::string real = vorbix_binary().string();
    const std::string f = flags.string();
    const std::string script =
        "#!/bin/sh\n"
        "case \"$1 $2 $3\" in\n"
        "  'sync --record-commit '*|'sync --hook '|'_hook-runtime run scripts/vorbix-post-commit-upload.sh')\n"
        "    if [ -f '" + f + "/kill-at-lock' ]; then\n"
        "      rm -f '" + f + "/kill-at-lock'\n"
        "      strace -f -qq -o /dev/null -e trace=flock -e inject=flock:signal=KILL:when=1 '" + real + "' \"$@\"\n"
        "      kill -KILL 0\n"
        "    fi\n"
        "    if [ -f '" + f + "/fail-after' ]; then\n"
        "      rm -f '" + f + "/fail-after'\n"
        "      '" + real + "' \"$@\"\n"
        "      exit 137\n"
        "    fi\n"
        "    if [ -f '" + f + "/kill-after' ]; then\n"
        "      delay=$(cat '" + f + "/kill-after'); rm -f '" + f + "/kill-after'\n"
        "      ( sleep \"$delay\"; kill -KILL 0 ) &\n"
        "    fi\n"
        "    ;;\n"
        "esac\n"
        "exec '" + real + "' \"$@\"\n";
    write_executable(bin / "vorbix", script);
    path = bin.string() + ":" + HookRepo::path_with_vorbix();
  }

  Outcome sh(const std::string& script, const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(clone, path, env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    options.timeout = 120;
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script) const {
    const Outcome o = sh(script);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }

  void stage(const std::string& name) const { ok("printf '%s\\n' " + name + " > " + name + " && git add " + name); }
  std::string staged_hash() const { return sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64); }
  // The example attestation as an agent fills it in for the staged change,
  // with `extra` members.
  void attest(const std::string& extra = "") {
    std::string text = filled_example_attestation(staged_hash(), extra);
    platform::fs::write_atomic(clone / kPending, text);
    last_attestation = text;
  }
  Json attested_summary() const {
    return platform::yaml::load(records::strip_yaml_delimiters(last_attestation)).value("summary", Json());
  }
  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD").out); }
  std::string setup_head() const {
    return shared_services::shared::recorded_setup_head(clone).value_or("");
  }

  // Flags read by the shim's next post-commit run.
  void kill_next_post_commit_at_its_first_lock() const { std::ofstream(flags / "kill-at-lock") << "1"; }
  void fail_next_record_run_after_it_finishes() const { std::ofstream(flags / "fail-after") << "1"; }
  void kill_next_post_commit_after(double seconds) const { std::ofstream(flags / "kill-after") << seconds; }
  bool can_inject_kills() const {
    return sh("strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error=EINTR:when=1 true").status == 0;
  }

  std::filesystem::path log_path() const { return paths::log_jsonl(clone); }
  std::vector<Json> log_lines() const {
    std::vector<Json> lines;
    for (const std::string& raw : platform::text::splitlines(platform::fs::read_text_lossy(log_path()).value_or(""))) {
      if (auto value = platform::json::try_loads(raw); value && value->is_object()) lines.push_back(*value);
    }
    return lines;
  }
  int lines_of(const std::string& sha) const {
    int n = 0;
    for (const Json& line : log_lines()) n += line.value("commit", "") == sha ? 1 : 0;
    return n;
  }
  int unrecorded(const std::vector<std::string>& shas) const {
    int n = 0;
    for (const std::string& sha : shas) n += lines_of(sha) == 0 ? 1 : 0;
    return n;
  }
  // Cuts the log's last line short, as a power loss does, and notes its sha.
  void tear_last_line() {
    const std::string text = platform::fs::read_text_lossy(log_path()).value_or("");
    const auto lines = platform::text::splitlines(text);
    ASSERT_FALSE(lines.empty());
    torn_sha_ = platform::json::loads(lines.back()).value("commit", "");
    std::filesystem::resize_file(log_path(), text.size() - lines.back().size() / 2 - 1);
  }
  const std::string& last_torn_sha() const { return torn_sha_; }

  std::string record_text(const std::string& sha) const {
    return platform::fs::read_text_lossy(paths::attestations_dir(clone) / (sha + ".yaml")).value_or("");
  }
  Json record(const std::string& sha) const { return platform::yaml::load(record_text(sha)); }

  // Every item the service was sent for `sha`, over all uploads.
  std::vector<Json> delivered(const std::string& sha) const {
    std::vector<Json> items;
    for (const auto& request : fake.requests_to("POST", routes::agent_project(kProject) + "/attestations")) {
      auto body = platform::json::try_loads(request.body);
      if (!body || !body->is_object() || !body->contains("attestations")) continue;
      for (const Json& item : (*body)["attestations"]) {
        if (item.value("commit", "") == sha) items.push_back(item);
      }
    }
    return items;
  }
  int uploads_of(const std::string& sha) const { return static_cast<int>(delivered(sha).size()); }

 private:
  std::string torn_sha_;
};

}  // namespace vorbix::testing
