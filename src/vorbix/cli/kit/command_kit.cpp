/*
 * Builds the vorbix command tree and runs it on a list of words. Helpers attach groups, commands
 * and options to the root from make_root; run then rewrites options whose value may be left out
 * and lets CLI11 parse the words and call the callbacks of the commands it reached. Those
 * callbacks return nothing: an outcome other than plain success travels as an exception, which run
 * and run_guarded turn into a message and an exit status. For unexpected words, the error path
 * finds the command that was reached and checks whether one of its subcommands takes the option.
 */
#include "vorbix/cli/kit/command_kit.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/utils/context_vocabulary.hpp"
#include "vorbix/version.hpp"

namespace vorbix::cli {

namespace terminal = vorbix::platform::terminal;

namespace {
constexpr const char* kCommandsHeading = "Commands";
}  // namespace

CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* group = parent.add_subcommand(name, help);
  group->group(kCommandsHeading);
  group->require_subcommand(0, 1);
  group->callback([group] {
    if (group->get_subcommands().empty()) throw CLI::CallForHelp();
  });
  return group;
}

// Reuses the plain group and then replaces its help callback. CLI11 calls a group's callback after
// a subcommand was parsed as well, so the test for an empty list keeps default_run to the bare
// group.
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help,
                    std::function<void()> default_run) {
  CLI::App* group = add_group(parent, name, help);
  group->callback([group, run = std::move(default_run)] {
    if (group->get_subcommands().empty()) run();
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

CLI::App* hide(CLI::App* command) {
  command->group("");
  return command;
}

CLI::Option* hide(CLI::Option* option) {
  option->group("");
  return option;
}

// An off name gets CLI11's ! mark, which makes it set false. Several may follow the slash,
// separated by commas: "--a/--b,--c" becomes "--a,!--b,!--c".
CLI::Option* add_flag_pair(CLI::App& app, const std::string& pair, bool& value, const std::string& help) {
  auto slash = pair.find('/');
  if (slash == std::string::npos) return app.add_flag(pair, value, help);
  std::string names = pair.substr(0, slash);
  std::stringstream off(pair.substr(slash + 1));
  for (std::string name; std::getline(off, name, ',');)
    if (!name.empty()) names += ",!" + name;
  return app.add_flag(names, value, help);
}

namespace {

// Accepts exact, case-sensitive matches. The lambda owns its copies, as it runs at parse time.
// Returning empty text accepts the value; other text is the message of the failure that CLI11
// raises.
CLI::Validator only_choices(const std::vector<std::string>& choices) {
  std::string quoted;
  for (const auto& c : choices) quoted += (quoted.empty() ? "'" : ", '") + c + "'";
  return CLI::Validator(
      [choices, quoted](std::string& v) -> std::string {
        if (std::find(choices.begin(), choices.end(), v) != choices.end()) return {};
        return "'" + v + "' is not one of " + quoted;
      },
      "");
}

std::string choice_listing(const std::vector<std::string>& choices) {
  std::string listing;
  for (const auto& c : choices) listing += (listing.empty() ? "" : ",") + c;
  return "{" + listing + "}";
}

}  // namespace

CLI::Option* add_choice(CLI::App& app, const std::string& name, std::string& value,
                        const std::vector<std::string>& choices, const std::string& help) {
  return app.add_option(name, value, help)->check(only_choices(choices))->type_name(choice_listing(choices));
}

// Collects repeated uses: "--name a --name b" gives both values. expected(1) limits one use to one
// value, so in "--name a b" the b is left to be parsed as the next word.
CLI::Option* add_choice(CLI::App& app, const std::string& name, std::vector<std::string>& values,
                        const std::vector<std::string>& choices, const std::string& help) {
  return app.add_option(name, values, help)
      ->check(only_choices(choices))
      ->type_name(choice_listing(choices))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The range of 0 to 1 values is how takes_optional_value recognises such an option, and
// bind_optional_values reads the bare value back through get_default_str, so both settings must
// stay.
CLI::Option* add_optional_value(CLI::App& app, const std::string& name, std::string& value, const std::string& bare,
                                const std::string& help) {
  // The bare value rides in the default text, which CLI11 gives an option
  // that receives no value; it is never applied when the option is absent.
  return app.add_option(name, value, help)->expected(0, 1)->default_str(bare)->option_text("[TEXT]");
}

std::vector<std::string> scope_choices() {
  const auto& scopes = utils::context_vocabulary::CONTEXT_SCOPES;
  return {scopes.begin(), scopes.end()};
}

// The value is set only when the option is given, so an absent option can be told from an empty
// text. The callback keeps a reference, so value must outlive the parse.
CLI::Option* optional_text(CLI::App& app, const std::string& names, std::optional<std::string>& value,
                           const std::string& help) {
  return app.add_option_function<std::string>(names, [&value](const std::string& v) { value = v; }, help);
}

// Works as optional_text does, but text that is no integer makes CLI11 raise a parse error, which
// run reports with status 2.
CLI::Option* optional_id(CLI::App& app, const std::string& names, std::optional<long long>& value,
                         const std::string& help) {
  return app.add_option_function<long long>(names, [&value](long long v) { value = v; }, help);
}

namespace {
std::string usage_line(const CLI::App& app);
std::shared_ptr<CLI::FormatterBase> help_formatter();
}  // namespace

std::unique_ptr<CLI::App> make_root() {
  auto root = std::make_unique<CLI::App>("vorbix: attested commits for AI coding agents", "vorbix");
  // Set before any command is attached, because add_subcommand copies the parent's formatter and
  // help flag into the new command.
  root->formatter(help_formatter());
  root->set_help_flag("-h,--help", "Show this message and exit.");
  root->set_version_flag("--version", "vorbix " + build_id(), "Show the version and exit.");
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

// Tests for a name only, so hidden commands count as well; what it leaves out is CLI11's nameless
// option groups.
bool has_visible_subcommands(const CLI::App& app) {
  auto subs = const_cast<CLI::App&>(app).get_subcommands([](CLI::App* s) { return !s->get_name().empty(); });
  return !subs.empty();
}

std::string command_path(const CLI::App& app) {
  std::string path;
  for (const CLI::App* a = &app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " ") + path;
  return path;
}

std::string usage_line(const CLI::App& app) {
  std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
  if (has_visible_subcommands(app)) return line + " COMMAND [ARGS]...";
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    std::string name = opt->get_name(true, false);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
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
  // A command's listing shows the first paragraph of its help.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string summary = sub->get_description();
    const auto paragraph_end = summary.find("\n\n");
    if (paragraph_end != std::string::npos) summary.resize(paragraph_end);
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), summary, column_width_);
    return out.str();
  }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_name(true, false);
    std::string out;
    bool in_default = false;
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
  // In a group a stray word is taken for a mistyped command; where no commands lie below, it is
  // one argument too many.
  if (has_visible_subcommands(*reached(root))) return "no such command: " + word;
  return "unexpected extra argument: " + word;
}

// Where an option given to a group belongs: the group's first command that
// takes it, shown as "<command path> --name N" so the user sees where to
// move it; nullopt when the words hold no such option.
struct MisplacedOption {
  std::string name;
  std::string usage;
};

// An option that the group or one of its ancestors takes is not misplaced, so misplaced_option
// goes on to the next word.
bool known_on_path(const CLI::App& app, const std::string& name) {
  for (const CLI::App* a = &app; a; a = a->get_parent())
    if (a->get_option_no_throw(name) != nullptr) return true;
  return false;
}

std::string value_placeholder(const CLI::Option& option) {
  // Flags take no value and carry no type name.
  const std::string type = option.get_type_name();
  if (option.get_type_size() == 0 || type.empty()) return "";
  // Number types match by their beginning, so "INT:POSITIVE" gives " N" too. Other types are cut
  // at the first colon or space: "TEXT:FILE" gives " TEXT".
  for (const char* number : {"INT", "UINT", "FLOAT", "NUMBER"})
    if (type.rfind(number, 0) == 0) return " N";
  return " " + type.substr(0, type.find_first_of(": "));
}

// Looks for the first option-like word that nothing on the path knows, then for the first direct
// subcommand that takes it. For a group g whose command list takes an integer --limit, "vorbix g
// --limit=5" gives the usage "vorbix g list --limit N".
std::optional<MisplacedOption> misplaced_option(const CLI::App& group, const std::vector<std::string>& args) {
  if (!has_visible_subcommands(group)) return std::nullopt;
  for (const std::string& word : args) {
    if (word == "--") break;
    if (word.size() < 2 || word.front() != '-') continue;
    const std::string name = word.substr(0, word.find('='));
    if (known_on_path(group, name)) continue;
    for (const CLI::App* sub :
         const_cast<CLI::App&>(group).get_subcommands([](CLI::App* s) { return !s->get_name().empty(); })) {
      if (const CLI::Option* option = sub->get_option_no_throw(name))
        return MisplacedOption{name, command_path(*sub) + " " + name + value_placeholder(*option)};
    }
    // Only the first unknown option is judged; when no subcommand takes it, run falls back to the
    // ordinary message.
    return std::nullopt;
  }
  return std::nullopt;
}

void put(std::FILE* stream, const std::string& text) {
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
  terminal::Console(err).print("[red]Error:[/red] " + terminal::escape(message));
}

const CLI::App* subcommand_named(const CLI::App& app, const std::string& word) {
  auto subs = const_cast<CLI::App&>(app).get_subcommands([&](CLI::App* s) { return s->check_name(word); });
  return subs.empty() ? nullptr : subs.front();
}

bool takes_optional_value(const CLI::Option& option) {
  return option.get_type_size() != 0 && option.get_expected_min() == 0 && option.get_expected_max() == 1;
}

// The host's rule for an option whose value may be left out, which CLI11
// does not keep on its own: a following word of "-" and more is the next
// option (CLI11 takes "-1" as the value), and "--name=" gives the empty
// value (CLI11 reads it as a bare "--name"). So "--system -1" becomes
// "--system=auto -1" and "--system=" becomes "--system ''".
std::vector<std::string> bind_optional_values(const CLI::App& root, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // Tracks the command whose options apply at the current word; names are looked up there only,
  // not in its parents.
  const CLI::App* app = &root;
  std::size_t values_to_skip = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    out.push_back(word);
    // These words are values of the option before them, copied unread so that a value spelled like
    // a command or an option is not mistaken for one.
    if (values_to_skip > 0) {
      --values_to_skip;
      continue;
    }
    if (word == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (const CLI::App* sub = subcommand_named(*app, word)) {
      app = sub;
      continue;
    }
    // A short name is exactly two characters; joined forms such as "-n5" are left as typed for
    // CLI11.
    const bool long_name = word.rfind("--", 0) == 0 && word.size() > 2;
    const bool short_name = word.size() == 2 && word[0] == '-' && word[1] != '-';
    if (!long_name && !short_name) continue;
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const CLI::Option* option = app->get_option_no_throw(name);
    if (option == nullptr || option->get_type_size() == 0) continue;
    if (!takes_optional_value(*option)) {
      // With = the value is inside the word, so nothing is skipped. max keeps a negative count
      // from turning into a huge unsigned one.
      if (eq == std::string::npos) values_to_skip = static_cast<std::size_t>(std::max(option->get_expected_min(), 0));
      continue;
    }
    if (eq != std::string::npos) {
      if (eq + 1 == word.size()) {
        out.back() = name;
        out.emplace_back();
      }
      continue;
    }
    // The end of the arguments counts as a missing value too. A lone "-" has one character and
    // stays a value, while "--" counts as the next option.
    const bool option_follows = i + 1 == args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-');
    if (option_follows) out.back() = word + "=" + option->get_default_str();
  }
  return out;
}

}  // namespace

// Compares exact names among the direct children only. The pointer refers into children, so it
// holds only until that vector changes or goes away.
const CommandNode* CommandNode::find(std::string_view child_name) const {
  for (const auto& child : children)
    if (child.name == child_name) return &child;
  return nullptr;
}

CommandNode tree_of(CLI::App& app) {
  CommandNode node{app.get_name(), app.get_group().empty() && app.get_parent() != nullptr, {}};
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
    node.children.push_back(tree_of(*sub));
  return node;
}

// Turns what body throws into a status: CommandExit gives its own code without a message,
// Interrupted gives 130, and other exceptions print one error line and give 1.
int run_guarded(std::FILE* err, const std::function<int()>& body) {
  try {
    return body();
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

int run(CLI::App& root, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Commands and their options are looked up in the finished tree, so attach them before calling
  // run. misplaced_option below still gets the words as typed.
  const std::vector<std::string> bound = bind_optional_values(root, args);
  // CLI11's vector overload of parse takes the last word first.
  std::vector<std::string> reversed(bound.rbegin(), bound.rend());
  const auto usage_failure = [&](const std::string& message) {
    put(err, usage_line(*reached(root)) + "\n");
    print_error(err, message);
    return 2;
  };
  return run_guarded(err, [&] {
    try {
      root.parse(reversed);
      return 0;
    } catch (const CLI::CallForHelp&) {
      // The help and version exceptions derive from ParseError, so these handlers must come before
      // the general one to print to out.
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
      if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // A misplaced option gets the usage line of the subcommand that takes it, in place of the
        // reached group's own.
        if (const auto misplaced = misplaced_option(*reached(root), args)) {
          put(err, "Usage: " + misplaced->usage + "\n");
          print_error(err, "No such option: " + misplaced->name);
          return 2;
        }
      }
      return usage_failure(usage_message(root, e));
    } catch (const UsageError& e) {
      return usage_failure(e.what());
    } catch (const vorbix::Error& e) {
      // A BadParameter error counts as a usage error with status 2. The bare throw passes any
      // other on as the same object, so run_guarded still matches it by its real type.
      if (e.kind() != "BadParameter") throw;
      return usage_failure(e.what());
    }
  });
}

}  // namespace vorbix::cli
