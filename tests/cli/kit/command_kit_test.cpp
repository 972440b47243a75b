/*
 * Builds a small command tree with the kit and runs argument lists through cli::run, checking exit
 * status, both output streams and which commands ran. Options write straight into the fields of a
 * Sample, and each command's callback adds an entry to its ran list or throws. Since those values
 * outlive a run, tests use a new Sample wherever an earlier parse could disturb the result. The
 * cases cover error reporting, help, hidden entries, the tree view and options whose value may be
 * left out.
 */
#include "vorbix/cli/kit/command_kit.hpp"

#include <gtest/gtest.h>

#include "vorbix/cli/root/cli.hpp"
#include "vorbix/platform/errors.hpp"

namespace cli = vorbix::cli;

namespace {

// Rewinds first because the position is at the end after writing. It also closes the file, so a
// stream can be read this way once; a file from tmpfile disappears on closing.
std::string slurp(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
};

// A small command tree built with the kit, the way command modules build theirs.
struct Sample {
  // The callbacks below capture this and the options are bound to the fields, so a Sample must
  // stay where it was built while its commands are in use.
  std::unique_ptr<CLI::App> root = cli::make_root();
  bool json = false;
  std::string format = "text";
  std::string name;
  bool secret = false;
  std::vector<std::string> ran;
  std::string system, element;
  std::vector<std::string> categories;
  bool quiet = false;
  // Kept because the option's count tells "not given" apart from "given with an empty value",
  // which leave the same text in system.
  CLI::Option* system_option = nullptr;

  Sample() {
    CLI::App* state = cli::add_group(*root, "state", "Declarative state.");
    CLI::App* show = cli::add_command(*state, "show", "Show it.", [this] { ran.push_back("state show"); });
    cli::add_flag_pair(*show, "--json/--no-json", json, "JSON output.");
    cli::add_choice(*show, "--format", format, {"text", "yaml"}, "Output format.");
    CLI::App* impact = cli::add_group(*state, "impact", "Impact views.");
    cli::add_command(*impact, "live", "Live view.", [this] { ran.push_back("state impact live"); });
    cli::hide(cli::add_command(*root, "internal", "Hidden helper.", [this] { ran.push_back("internal"); }));
    CLI::App* greet = cli::add_command(*root, "greet", "Greets.", [this] { ran.push_back("greet " + name); });
    greet->add_option("name", name, "Who")->required();
    cli::hide(greet->add_flag("--secret", secret, "Hidden flag."));
    // The message holds brackets and an escape character. The expected line keeps the brackets and
    // drops the escape character, so a message cannot recolour the terminal.
    cli::add_command(*root, "fail", "Fails.", [] { throw std::runtime_error("disk [full] \x1b[31m"); });
    cli::add_command(*root, "exit3", "Exits 3.", [] { throw vorbix::CommandExit{3}; });
    cli::add_command(*root, "stop", "Interrupted.", [] { throw vorbix::Interrupted{}; });
    // Line breaks inside a message are joined with a space and the last one is dropped, giving
    // "first second".
    cli::add_command(*root, "multiline", "Fails on two lines.", [] { throw std::runtime_error("first\nsecond\n"); });
    cli::add_command(*root, "misuse", "Usage error.", [] { throw vorbix::UsageError("pick one of --a or --b"); });
    // A ValueError with the "BadParameter" tag is reported as a usage error with status 2, unlike
    // the plain exceptions above, which give 1.
    cli::add_command(*root, "window", "Bad value.", [] { throw vorbix::ValueError("Invalid duration 'x'.", "BadParameter"); });
    // The blank line splits the text: the first part serves as the summary in the parent's help,
    // and the rest appears in the command's own help.
    CLI::App* pick = cli::add_command(*root, "pick", "Optional values.\n\nThe long story.", [this] { ran.push_back("pick"); });
    // "auto" is what system receives when --system stands without a value; it is not the default
    // when the option is absent.
    system_option = cli::add_optional_value(*pick, "--system", system, "auto", "System id, or none to resolve.");
    pick->add_option("--element", element, "A value.");
    cli::add_choice(*pick, "--category", categories, {"rules", "security"}, "Repeatable.");
    pick->add_flag("-q,--quiet", quiet, "A flag.");
  }

  Outcome run(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = cli::run(*root, args, out, err);
    return {status, slurp(out), slurp(err)};
  }
};

}  // namespace

TEST(CommandKit, StatusAndStreamsPerOutcome) {
  // An empty out_has or err_has checks nothing, because finding an empty string succeeds in any
  // text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  };
  // Status 0 covers help and version, 1 a failed command, 2 wrong usage, 3 the code carried by
  // CommandExit, and 130 an interruption.
  const Case cases[] = {
      {{"--version"}, 0, "vorbix ", ""},
      {{"--help"}, 0, "state", ""},
      {{}, 0, "Usage: vorbix", ""},
      {{"state"}, 0, "show", ""},  // a group without subcommand shows its help
      {{"--bogus"}, 2, "", "Error: no such option: --bogus"},
      {{"nosuch"}, 2, "", "Error: no such command: nosuch"},
      {{"state", "show", "--format", "xml"}, 2, "", "'xml' is not one of 'text', 'yaml'"},
      {{"state", "show", "--what=1"}, 2, "", "no such option: --what"},
      {{"greet"}, 2, "", "Usage: vorbix greet [OPTIONS] NAME"},
      {{"greet", "a", "b"}, 2, "", "unexpected extra argument: b"},
      {{"misuse"}, 2, "", "Error: pick one of --a or --b"},
      {{"fail"}, 1, "", "Error: disk [full] [31m\n"},
      {{"multiline"}, 1, "", "Error: first second\n"},
      {{"exit3"}, 3, "", ""},
      {{"stop"}, 130, "", ""},
      {{"window"}, 2, "", "Usage: vorbix window [OPTIONS]\nError: Invalid duration 'x'.\n"},
      {{"pick", "--category", "bogus"}, 2, "", "'bogus' is not one of 'rules', 'security'"},
  };
  for (const auto& c : cases) {
    // A new Sample per row keeps values parsed in one row out of the next.
    Sample s;
    Outcome o = s.run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(o.status, c.status) << label << "\n" << o.err;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << label << ": " << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << label << ": " << o.err;
  }
}

TEST(CommandKit, UsageErrorIsAtMostTwoLines) {
  Sample s;
  Outcome o = s.run({"state", "show", "--bogus"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Usage: vorbix state show [OPTIONS]\nError: no such option: --bogus\n");
  EXPECT_TRUE(o.out.empty());
  // The callback must not have run, so parsing has to finish before a command starts.
  EXPECT_TRUE(s.ran.empty());
}

TEST(CommandKit, AnOptionGivenToAGroupNamesTheCommandThatTakesIt) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two options belong to the show subcommand, so the usage line points there; a choice
  // also lists its values, and the "=yaml" part is cut from the reported name. An option that no
  // subcommand knows falls back to the group's own usage.
  const Case cases[] = {
      {{"state", "--json"}, "Usage: vorbix state show --json\nError: No such option: --json\n"},
      {{"state", "--format=yaml"}, "Usage: vorbix state show --format {text,yaml}\nError: No such option: --format\n"},
      {{"state", "--bogus"}, "Usage: vorbix state [OPTIONS] COMMAND [ARGS]...\nError: no such option: --bogus\n"},
  };
  for (const auto& c : cases) {
    Sample s;
    Outcome o = s.run(c.args);
    EXPECT_EQ(o.status, 2) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_TRUE(s.ran.empty());
  }
}

TEST(CommandKit, RunsTheChosenCommandWithItsValues) {
  Sample s;
  EXPECT_EQ(s.run({"state", "show", "--json", "--format", "yaml"}).status, 0);
  EXPECT_TRUE(s.json);
  EXPECT_EQ(s.format, "yaml");
  EXPECT_EQ(s.ran, std::vector<std::string>{"state show"});

  Sample off;
  // Starting from true proves that --no-json stores false and does not merely leave the default.
  off.json = true;
  off.run({"state", "show", "--no-json"});
  EXPECT_FALSE(off.json);

  Sample untouched;
  untouched.json = true;
  // Without either flag of the pair the field keeps the value it had before the parse.
  untouched.run({"state", "show"});
  EXPECT_TRUE(untouched.json);

  Sample nested;
  EXPECT_EQ(nested.run({"state", "impact", "live"}).status, 0);
  EXPECT_EQ(nested.ran, std::vector<std::string>{"state impact live"});

  // Hidden entries still work when named. Both runs share one Sample, so ran holds the two
  // commands in order.
  Sample hidden;
  EXPECT_EQ(hidden.run({"internal"}).status, 0);
  EXPECT_EQ(hidden.run({"greet", "--secret", "ann"}).status, 0);
  EXPECT_EQ(hidden.ran, (std::vector<std::string>{"internal", "greet ann"}));
}

TEST(CommandKit, HiddenCommandsAndOptionsStayOutOfHelp) {
  Sample s;
  std::string help = s.run({"--help"}).out;
  EXPECT_EQ(help.find("internal"), std::string::npos) << help;
  EXPECT_NE(help.find("greet"), std::string::npos);
  EXPECT_NE(help.find("Optional values."), std::string::npos) << help;
  EXPECT_EQ(help.find("The long story."), std::string::npos) << help;
  // The full text belongs to the command's own help, whereas the root's list above shows just its
  // first paragraph.
  EXPECT_NE(Sample().run({"pick", "--help"}).out.find("The long story."), std::string::npos);
  std::string greet_help = Sample().run({"greet", "--help"}).out;
  EXPECT_EQ(greet_help.find("--secret"), std::string::npos) << greet_help;
}

TEST(CommandKit, OnlyOneCommandPerLevel) {
  Sample s;
  // The word internal names a real command, but after greet ann it is a surplus argument. Neither
  // command runs, so the error stops the whole line.
  Outcome o = s.run({"greet", "ann", "internal"});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(s.ran.empty());
}

TEST(CommandKit, TreeHoldsNestedAndHiddenCommands) {
  Sample s;
  cli::CommandNode tree = cli::tree_of(*s.root);
  ASSERT_NE(tree.find("state"), nullptr);
  // The pointer leads into tree, which has to stay alive while it is used.
  const cli::CommandNode* impact = tree.find("state")->find("impact");
  ASSERT_NE(impact, nullptr);
  ASSERT_EQ(impact->children.size(), 1u);
  EXPECT_EQ(impact->children[0].name, "live");
  ASSERT_NE(tree.find("internal"), nullptr);
  EXPECT_TRUE(tree.find("internal")->hidden);
  EXPECT_FALSE(tree.find("greet")->hidden);
  EXPECT_TRUE(tree.find("greet")->children.empty());
}

TEST(CommandKit, OptionalValueTakesAValueOnlyWhenOneFollows) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool given;
    std::string system;
    bool quiet = false;
  };
  // After a space, a word that starts with a dash is left to be parsed as an option, except for a
  // lone dash. An empty word is a value. After an equals sign everything belongs to the value, so
  // --system=-1 gives "-1" while --system -1 fails.
  const Case cases[] = {
      {{"pick"}, 0, false, ""},
      {{"pick", "--system"}, 0, true, "auto"},
      {{"pick", "--system", "12"}, 0, true, "12"},
      {{"pick", "--system=12"}, 0, true, "12"},
      {{"pick", "--system", "-q"}, 0, true, "auto", true},
      {{"pick", "--system", "--quiet"}, 0, true, "auto", true},
      {{"pick", "--system", "-"}, 0, true, "-"},
      {{"pick", "--system", ""}, 0, true, ""},
      {{"pick", "--system="}, 0, true, ""},
      {{"pick", "--system=", "-q"}, 0, true, "", true},
      {{"pick", "--system=-1"}, 0, true, "-1"},
      {{"pick", "--system", "-1"}, 2, true, "auto"},  // "-1" is an option, and there is none
  };
  for (const auto& c : cases) {
    Sample s;
    Outcome o = s.run(c.args);
    const std::string label = c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") : "(none)";
    EXPECT_EQ(o.status, c.status) << label << "\n" << o.err;
    // A failed parse is judged by its message alone; the other expected values of that row are not
    // compared.
    if (c.status != 0) {
      EXPECT_NE(o.err.find("no such option: -1"), std::string::npos) << o.err;
      continue;
    }
    EXPECT_EQ(s.system_option->count() > 0, c.given) << label;
    EXPECT_EQ(s.system, c.system) << label;
    EXPECT_EQ(s.quiet, c.quiet) << label;
  }
}

TEST(CommandKit, OptionValuesAreNotReadAsOptionalValueOptions) {
  Sample s;
  // The word after --element is its value even though it looks like an option. Handling of
  // --system must therefore know which options take a value, or it would wrongly see --system as
  // given here.
  EXPECT_EQ(s.run({"pick", "--element", "--system", "--category", "rules", "--category", "security"}).status, 0);
  EXPECT_EQ(s.element, "--system");
  EXPECT_EQ(s.system_option->count(), 0u);
  EXPECT_EQ(s.categories, (std::vector<std::string>{"rules", "security"}));
}
