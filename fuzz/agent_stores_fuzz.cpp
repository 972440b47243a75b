// The SQLite stores of Cursor, Devin and OpenCode hold JSON that the agent, a
// crash or another program wrote: one stored value made of the input (a
// Cursor message blob, a Devin chat message, an OpenCode part) never makes
// the session's telemetry or facts throw, and one pass over a Cursor store
// fails only as an unreadable store.
#include <iomanip>
#include <sstream>

#include "fuzz_support.hpp"
#include "support/cursor_store.hpp"
#include "support/devin_store.hpp"
#include "support/opencode_store.hpp"
#include "vorbix/agents/cursor.hpp"
#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/opencode.hpp"
#include "vorbix/platform/errors.hpp"

namespace {

namespace stdfs = std::filesystem;
using vorbix::Json;

const std::string kId = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

std::string sql_text(std::string_view bytes) {
  std::ostringstream hex;
  for (const unsigned char c : bytes) hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
  return "CAST(X'" + hex.str() + "' AS TEXT)";
}

void cursor(const stdfs::path& home, const stdfs::path& repo, std::string_view input) {
  namespace store = vorbix::testing::cursor_store;
  stdfs::path db;
  {
    store::Session session(home, repo.string(), kId, {repo.string()});
    session.add_binary(std::string(input));
    db = session.db_path();
  }
  try {
    (void)vorbix::agents::cursor::CursorAdapter::_walk_session(db);
  } catch (const vorbix::OSError&) {
  }
  const vorbix::agents::cursor::CursorAdapter adapter;
  (void)adapter.get_telemetry_for_session(repo, kId);
  (void)adapter.get_session_facts(repo, kId);
}

void devin(const stdfs::path& home, const stdfs::path& repo, std::string_view input) {
  {
    stdfs::create_directories(home / ".local/share/devin/cli");
    vorbix::testing::devin_store::Store store(home / ".local/share/devin/cli/sessions.db");
    store.add_session(kId, repo.string());
    store.add_raw_row(kId, sql_text(input), "1700000000");
  }
  const vorbix::agents::devin::DevinAdapter adapter;
  (void)adapter.get_telemetry_for_session(repo, kId);
  (void)adapter.get_session_facts(repo, kId);
}

void opencode(const stdfs::path& home, const stdfs::path& repo, std::string_view input) {
  {
    vorbix::testing::opencode_store::CurrentStore store(home);
    store.add({kId, repo.string()});
    store.add_part(kId, std::string(input));
  }
  const vorbix::agents::opencode::OpenCodeAdapter adapter;
  (void)adapter.get_telemetry_for_session(repo, kId);
  (void)adapter.get_session_facts(repo, kId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = vorbix::fuzz::use_scratch_home();
  (void)home;
  const auto root = vorbix::fuzz::scratch_dir();
  const auto repo = root / "repo";
  std::error_code ec;
  for (const char* dir : {".cursor", ".local"}) stdfs::remove_all(root / dir, ec);
  stdfs::create_directories(repo);
  const auto input = vorbix::fuzz::as_text(data, size);
  for (const auto step : {cursor, devin, opencode}) {
    try {
      step(root, repo, input);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      vorbix::fuzz::require(false, "the session's telemetry and facts never throw");
    }
  }
  return 0;
}
