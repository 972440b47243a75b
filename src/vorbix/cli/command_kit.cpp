/*
 * Builds a CLI11 command tree and runs it, turning the outcome into output and an exit status.
 * make_root creates the root, the add_ helpers hang groups, commands and options on it, and run
 * parses the words, during which CLI11 calls the callbacks of the commands it reached. Parser and
 * callbacks report by throwing, and run maps what they throw to a status. Help and usage errors
 * share usage_line, so both show the same text. Commands belong on the root after make_root has
 * set it up, because CLI11 copies the formatter and help flag into a subcommand when it is
 * created.
 */
#include "vorbix/cli/command_kit.hpp"

#include <algorithm>
#include <sstream>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/version.hpp"

namespace vorbix::cli {

namespace terminal = vorbix::platform::terminal;

namespace {
constexpr const char* kCommandsHeading = "Commands";
}  // namespace

CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* group = parent.add_subcommand(name, help);
  group->group(kCommandsHeading);
  // The minimum is 0 so that a bare group reaches the callback below and prints help with status
  // 0, instead of failing as a usage error.
  group->require_subcommand(0, 1);
  group->callback([group] {
    if (group->get_subcommands().empty()) throw CLI::CallForHelp();
  });
  return group;
}

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help,
                      std::function<void()> run) {
  CLI::App* command = parent.add_subcommand(name, help);
  command->group(kCommandsHeading);
  command->callback(std::move(run));
  return command;
}

// CLI11 leaves an empty group out of help but still parses the command, and tree_of reads the
// empty group back as hidden.
CLI::App* hide(CLI::App* command) {
  command->group("");
  return command;
}

CLI::Option* hide(CLI::Option* option) {
  option->group("");
  return option;
}

// Turns the pair into CLI11's flag syntax, where ! marks a name that sets false:
// "--json/--no-json" becomes "--json,!--no-json". Without a slash the text is passed on as an
// ordinary flag.
CLI::Option* add_flag_pair(CLI::App& app, const std::string& pair, bool& value, const std::string& help) {
  auto slash = pair.find('/');
  if (slash == std::string::npos) return app.add_flag(pair, value, help);
  std::string names = pair.substr(0, slash);
  std::stringstream off(pair.substr(slash + 1));
  for (std::string name; std::getline(off, name, ',');)
    if (!name.empty()) names += ",!" + name;
  return app.add_flag(names, value, help);
}

CLI::Option* add_choice(CLI::App& app, const std::string& name, std::string& value,
                        const std::vector<std::string>& choices, const std::string& help) {
  std::string listing, quoted;
  for (const auto& c : choices) {
    listing += (listing.empty() ? "" : ",") + c;
    quoted += (quoted.empty() ? "'" : ", '") + c + "'";
  }
  // The lambda copies the choices because it runs at parse time, after this call has returned. An
  // empty string accepts the value; other text is the failure message. With choices a and b, the
  // value c gives "'c' is not one of 'a', 'b'".
  CLI::Validator only(
      [choices, quoted](std::string& v) -> std::string {
        if (std::find(choices.begin(), choices.end(), v) != choices.end()) return {};
        return "'" + v + "' is not one of " + quoted;
      },
      "");
  return app.add_option(name, value, help)->check(only)->type_name("{" + listing + "}");
}

namespace {
std::string usage_line(const CLI::App& app);
std::shared_ptr<CLI::FormatterBase> help_formatter();
}  // namespace

std::unique_ptr<CLI::App> make_root() {
  auto root = std::make_unique<CLI::App>("vorbix: attested commits for AI coding agents", "vorbix");
  root->formatter(help_formatter());
  root->set_help_flag("--help", "Show this message and exit.");
  root->set_version_flag("--version", std::string("vorbix ") + __version__, "Show the version and exit.");
  root->require_subcommand(0, 1);
  CLI::App* self = root.get();
  root->callback([self] {
    if (self->get_subcommands().empty()) throw CLI::CallForHelp();
  });
  return root;
}

namespace {

// The command that the arguments reached: the deepest parsed subcommand.
const CLI::App* reached(const CLI::App& root) {
  const CLI::App* app = &root;
  for (;;) {
    auto subs = const_cast<CLI::App*>(app)->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Only nameless subcommands, which CLI11 uses for option groups, are left out; a hidden command
// counts too.
bool has_visible_subcommands(const CLI::App& app) {
  auto subs = const_cast<CLI::App&>(app).get_subcommands([](CLI::App* s) { return !s->get_name().empty(); });
  return !subs.empty();
}

std::string usage_line(const CLI::App& app) {
  std::string path;
  for (const CLI::App* a = &app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " ") + path;
  std::string line = "Usage: " + path + " [OPTIONS]";
  if (has_visible_subcommands(app)) return line + " COMMAND [ARGS]...";
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    std::string name = opt->get_name(true, false);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    // A required positional "path" that takes many values ends up as " PATH...", an optional one
    // as " [PATH...]".
    if (opt->get_expected_max() > 1) name += "...";
    line += opt->get_required() ? " " + name : " [" + name + "]";
  }
  return line;
}

// Help in the host's terms: the usage line of usage errors, option names
// without CLI11's default markers ("--json, --no-json").
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string) const override { return usage_line(*app) + "\n"; }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_name(true, false);
    std::string out;
    bool in_default = false;
    // CLI11 hands over "--json,--no-json{false}". The state is set before the output test and
    // cleared after it, so both braces go with the text between them.
    for (char c : opt->get_name(false, true)) {
      if (c == '{') in_default = true;
      if (!in_default) out += c == ',' ? std::string(", ") : std::string(1, c);
      if (c == '}') in_default = false;
    }
    return out;
  }
};

std::shared_ptr<CLI::FormatterBase> help_formatter() { return std::make_shared<HelpFormatter>(); }

// The unexpected words of an ExtrasError, as the user typed them.
std::string first_extra(const CLI::App& root, const CLI::Error& e) {
  // remaining() without recursion lists the root's own leftovers; words left over in a subcommand
  // are taken from the end of the exception's text.
  auto left = const_cast<CLI::App&>(root).remaining();
  if (!left.empty()) return left.front();
  std::string what = e.what();
  auto colon = what.rfind(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

std::string usage_message(const CLI::App& root, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return e.what();
  std::string word = first_extra(root, e);
  if (!word.empty() && word.front() == '-') {
    auto eq = word.find('=');
    return "no such option: " + word.substr(0, eq);
  }
  if (has_visible_subcommands(*reached(root))) return "no such command: " + word;
  return "unexpected extra argument: " + word;
}

void put(std::FILE* stream, const std::string& text) {
  // Output already buffered for stdout goes out first, so it does not appear after this text.
  if (stream != stdout) std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One line, whatever the message holds: line breaks become spaces.
void print_error(std::FILE* err, std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  for (auto& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  std::fflush(stdout);
  // escape keeps brackets in the message from being read as style markup.
  terminal::Console(err).print("[red]Error:[/red] " + terminal::escape(message));
}

}  // namespace

CommandNode tree_of(CLI::App& app) {
  // The parent test keeps a root with an empty group from counting as hidden.
  CommandNode node{app.get_name(), app.get_group().empty() && app.get_parent() != nullptr, {}};
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
    node.children.push_back(tree_of(*sub));
  return node;
}

int run(CLI::App& root, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // This parse overload expects the words in reverse order, last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    try {
      root.parse(reversed);
      return 0;
    } catch (const CLI::CallForHelp&) {
      // The help, all-help and version exceptions derive from ParseError, so their handlers must
      // stay ahead of the general one.
      put(out, root.help());
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      put(out, root.help("", CLI::AppFormatMode::All));
      return 0;
    } catch (const CLI::CallForVersion& e) {
      put(out, std::string(e.what()) + "\n");
      return 0;
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return 0;
      put(err, usage_line(*reached(root)) + "\n");
      print_error(err, usage_message(root, e));
      return 2;
    }
  } catch (const CommandExit& exit) {
    return exit.code;
  } catch (const Interrupted&) {
    put(err, "\nAborted.\n");
    return 130;
  } catch (const std::exception& e) {
    print_error(err, e.what());
    return 1;
  } catch (...) {
    print_error(err, "unexpected failure");
    return 1;
  }
}

}  // namespace vorbix::cli
