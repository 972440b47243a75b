#pragma once
// `vorbix attention`: append a human-needed signal to the attention log (by
// hand, or from an agent's notification hook, where it never fails the
// agent) and list the log.
#include <optional>
#include <string>

namespace vorbix::commands::attention_cmd {

struct RecordOptions {
  bool from_hook = false;
  std::optional<std::string> agent{};
  std::optional<std::string> kind{};
  std::optional<std::string> text{};
  bool as_json = false;
};

// Appends one record. In hook mode the payload on stdin is mapped by the
// agent's adapter and every failure ends silently with status 0; by hand a
// missing --text is a command error and any other failure prints
// "attention record failed: ..." and exits 1.
void record(const RecordOptions& options);

// Lists every record, oldest first: markup lines, or one JSON line each.
void show(bool as_json);

}  // namespace vorbix::commands::attention_cmd
