#pragma once
// A fake `npx` first on PATH for the platform-skills install: it records its
// argv, cwd and stdin, then, by FAKE_NPX_MODE, installs one platform skill
// ("review") as the skills tool does, exits 1 ("fail"), or sleeps with a
// child holding its output pipes open ("sleep").
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"

namespace vorbix::testing {

class FakeNpx {
 public:
  explicit FakeNpx(TempHome& home, const std::string& mode = "install") {
    const std::filesystem::path script = bin_.path() / "npx";
    write_file(script,
               "#!/bin/sh\n"
               "log=\"$FAKE_NPX_LOG\"\n"
               "printf '%s\\n' \"$*\" >> \"$log/argv\"\n"
               "pwd >> \"$log/cwd\"\n"
               "readlink /proc/self/fd/0 >> \"$log/stdin\"\n"
               "case \"$FAKE_NPX_MODE\" in\n"
               "  fail) echo 'npm ERR! 404' >&2; exit 1;;\n"
               "  sleep) sleep 300 & echo $! > \"$log/child\"; sleep 300; exit 0;;\n"
               "esac\n"
               "mkdir -p .agents/skills/vorbix-review .claude/skills\n"
               "printf -- '---\\nname: Review\\ndescription: Platform review\\n---\\nReview body\\n' "
               "> .agents/skills/vorbix-review/SKILL.md\n"
               "printf '{\"version\":1,\"skills\":{\"vorbix-review\":{\"source\":\"vorbix/engineering\"}}}' "
               "> skills-lock.json\n"
               "ln -sfn ../../.agents/skills/vorbix-review .claude/skills/vorbix-review\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    home.setenv("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    home.setenv("FAKE_NPX_LOG", log_.path().string());
    home.setenv("FAKE_NPX_MODE", mode);
    home.unsetenv("VORBIX_SKIP_PLATFORM_SKILLS");
  }

  // One entry per run, in order.
  std::vector<std::string> lines(const std::string& what) const {
    std::vector<std::string> out;
    std::ifstream in(log_.path() / what);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> argv() const { return lines("argv"); }
  std::filesystem::path log_dir() const { return log_.path(); }

 private:
  TempDir bin_{"vorbix-fake-npx"};
  TempDir log_{"vorbix-fake-npx-log"};
};

}  // namespace vorbix::testing
