/*
 * Reads a shell line without running it and works out which git commits it would make, in which
 * directory and from what index. The Lexer turns the text into words and separators. The Reader
 * gathers the words into simple commands and runs each against a State that holds the directory
 * and exported variables, so commands must be read in the order written. Every Command starts from
 * a copy of that state, which keeps its prefixes to itself, and eval and sh -c scripts go back
 * through the same Reader. What depends on running the line is marked dynamic, inexact or not
 * known.
 */
#include "vorbix/agents/commit_command.hpp"

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vorbix::agents::commit_command {

namespace stdfs = std::filesystem;

namespace {

// One word of the line after quote removal; `dynamic` when its value
// depends on something only running the line would tell ($VAR, $(…)).
struct Word {
  std::string text;
  bool dynamic = false;
};

// end stands for whatever parts two commands: a newline, a semicolon, an ampersand, a pipe, a
// backtick or a lone brace. open and close are the parentheses of a subshell, at which the Reader
// saves and restores its state.
enum class Kind { word, end, open, close };

struct Token {
  Kind kind = Kind::end;
  Word word;
};

bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>' || c == '`';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty when HOME is unset or empty. Callers take that as a value they do not know, not as a path.
std::string home() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// Serves for one pass: tokens() moves i_ to the end of the line, so a second call gives nothing.
// It views the caller's text, which must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view line) : s_(line) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    while (i_ < s_.size()) {
      // A # reaches this test at the start of a token alone. Inside a word, word() takes it as an
      // ordinary character, so a#b stays whole and hides nothing after it.
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        ++i_;
        // The command ends before the here-document bodies are skipped, as they start on the line
        // after the operator. In "cat <<EOF && git commit" the commit is therefore still read, and
        // the body below it is not taken for commands.
        out.push_back({Kind::end, {}});
        skip_heredocs();
      } else if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        // Tested ahead of the plain & below, which would end the command here: in "git commit
        // &>log -m x" the -m x would then be lost to the commit.
        redirection();
      } else if (c == ';' || c == '&' || c == '|' || c == '`') {
        ++i_;
        // && and || each give two of these. The empty command between them does no harm, since
        // over_prefix finds no program in it. A backtick outside quotes counts too, so the
        // commands inside such a substitution are read as commands.
        out.push_back({Kind::end, {}});
      } else if (c == '(') {
        ++i_;
        out.push_back({Kind::open, {}});
      } else if (c == ')') {
        ++i_;
        out.push_back({Kind::close, {}});
      } else if (c == '<' || c == '>') {
        redirection();
      } else {
        const std::size_t start = i_;
        Word w = word();
        // Judged on the raw text, not on w.text, so a quoted "2" before a redirection remains an
        // argument.
        const bool digits_only = i_ > start && s_.substr(start, i_ - start).find_first_not_of("0123456789") ==
                                                   std::string_view::npos;
        // "2>&1": the number names a descriptor, it is no argument.
        if (digits_only && i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>')) continue;
        // A lone brace groups commands, as a separator does here.
        if (!w.dynamic && (w.text == "{" || w.text == "}") && i_ - start == 1) {
          // The raw length of 1 tested above leaves a quoted brace as a word. Unlike parentheses,
          // braces give a plain end and save no state: a cd inside them still holds after them, as
          // in the shell.
          out.push_back({Kind::end, {}});
          continue;
        }
        out.push_back({Kind::word, std::move(w)});
      }
    }
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;
  };
  // Here-documents opened on the current line, in order. Their bodies follow one another in that
  // same order, so skip_heredocs can take them one by one.
  std::vector<Heredoc> pending_;

  // Reads one word from i_, quotes removed.
  Word word() {
    // Expects i_ on a character that is not meta. Quoted and bare pieces that touch are joined, so
    // --git-dir="/a b"/c comes out as the single word --git-dir=/a b/c.
    Word w;
    const std::size_t start = i_;
    while (i_ < s_.size() && !is_meta(s_[i_])) {
      const char c = s_[i_];
      if (c == '\'') {
        // Nothing is special between single quotes, so a $ there leaves the word static. A quote
        // that is not closed runs to the end of the text.
        const auto close = s_.find('\'', i_ + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        w.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end == s_.size() ? end : end + 1;
      } else if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
          // Between double quotes a backslash escapes just these five characters and is kept
          // before any other: "\$x" gives $x, while "\d" keeps both characters. An escaped newline
          // vanishes.
          if (s_[i_] == '\\' && i_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
            if (s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
            i_ += 2;
          } else if (s_[i_] == '$') {
            dollar(w);
          } else {
            // A substitution inside double quotes is kept as text, and its commands are not read.
            // Its output can't be known, which makes the word dynamic.
            if (s_[i_] == '`') w.dynamic = true;
            w.text += s_[i_++];
          }
        }
        if (i_ < s_.size()) ++i_;
      } else if (c == '\\') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
        // The bound covers a backslash that is the last character of the text, where a step of two
        // would pass the end.
        i_ = std::min(i_ + 2, s_.size());
      } else if (c == '$') {
        dollar(w);
      } else if (c == '~' && i_ == start && (i_ + 1 == s_.size() || s_[i_ + 1] == '/' || is_meta(s_[i_ + 1]))) {
        // Expanded at the very start of a word, alone or before a slash: with HOME=/home/u, ~/a
        // becomes /home/u/a. A quoted tilde does not come here and stays as it is. With no home
        // known, the tilde is kept and the word turns dynamic.
        const std::string h = home();
        if (h.empty()) w.dynamic = true;
        w.text += h.empty() ? "~" : h;
        ++i_;
      } else {
        w.text += c;
        ++i_;
      }
    }
    return w;
  }

  // A `$` expansion at i_: $HOME is known, anything else makes the word
  // dynamic and is kept as written.
  void dollar(Word& w) {
    const std::size_t start = i_;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '(' || s_[i_] == '{')) {
      const char open = s_[i_];
      const char close = open == '(' ? ')' : '}';
      // Counts nested pairs of the same bracket so that the whole expansion is taken as one piece:
      // in $(a $(b)) the depth goes 1, 2, 1, 0 and reading resumes after the last parenthesis.
      // Without this, the first closing one would end it.
      int depth = 0;
      for (; i_ < s_.size(); ++i_) {
        if (s_[i_] == open) ++depth;
        if (s_[i_] == close && --depth == 0) {
          ++i_;
          break;
        }
      }
    } else {
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
      // No name followed the dollar, so it is either a one-character parameter such as $? or a
      // plain dollar sign, which leaves the word static.
      if (i_ == start + 1) {
        if (i_ < s_.size() && std::string_view("?$!#*@-0123456789").find(s_[i_]) != std::string_view::npos) {
          ++i_;
        } else {
          w.text += '$';  // a lone dollar is itself
          return;
        }
      }
    }
    const std::string_view written = s_.substr(start, i_ - start);
    const std::string h = home();
    // The whole name is compared, so $HOME/x gives the home directory and then /x, while $HOMEX is
    // another variable and makes the word dynamic.
    if ((written == "$HOME" || written == "${HOME}") && !h.empty()) {
      w.text += h;
      return;
    }
    w.text.append(written);
    w.dynamic = true;
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // A redirection operator at i_ and its target, neither of which is an
  // argument; a here-document's body is skipped at the next newline.
  void redirection() {
    bool heredoc = false, strip_tabs = false;
    // Longer operators are tested before those they begin with. Were << tried first, a here-string
    // "<<< text" would be queued as a here-document, and the lines after it would be swallowed as
    // its body.
    if (s_.compare(i_, 3, "<<<") == 0) {
      i_ += 3;
    } else if (s_.compare(i_, 3, "<<-") == 0) {
      i_ += 3;
      heredoc = strip_tabs = true;
    } else if (s_.compare(i_, 2, "<<") == 0) {
      i_ += 2;
      heredoc = true;
    } else if (s_.compare(i_, 3, "&>>") == 0) {
      i_ += 3;
    } else if (s_.compare(i_, 2, ">>") == 0 || s_.compare(i_, 2, ">&") == 0 || s_.compare(i_, 2, "<&") == 0 ||
               s_.compare(i_, 2, ">|") == 0 || s_.compare(i_, 2, "<>") == 0 || s_.compare(i_, 2, "&>") == 0) {
      i_ += 2;
    } else {
      ++i_;
    }
    skip_blanks();
    // With <( or >( there is no target to take. The parenthesis is left for tokens(), which opens
    // a group, so the commands inside a process substitution are read as well.
    if (i_ < s_.size() && !is_meta(s_[i_])) {
      Word target = word();
      // The delimiter is stored after quote removal, so <<'EOF' is closed by a line that reads
      // EOF.
      if (heredoc) pending_.push_back({std::move(target.text), strip_tabs});
    }
  }

  // Called with i_ just past a newline. If a delimiter does not turn up, its body takes the rest
  // of the text, and nothing after it is read as a command.
  void skip_heredocs() {
    for (const Heredoc& h : pending_) {
      while (i_ < s_.size()) {
        const auto nl = s_.find('\n', i_);
        const std::size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view body_line = s_.substr(i_, end - i_);
        i_ = end == s_.size() ? end : end + 1;
        if (h.strip_tabs)
          while (!body_line.empty() && body_line.front() == '\t') body_line.remove_prefix(1);
        if (body_line == h.delimiter) break;
      }
    }
    pending_.clear();
  }
};

// Works on the text of the paths alone: symbolic links are not followed and the directory need not
// exist. Under /a/b, "../c/" gives /a/c. The trailing slash is removed so that one directory has
// one spelling, on which the comparison in Reader::name relies.
stdfs::path absolute_under(const stdfs::path& base, const std::string& p) {
  stdfs::path path = stdfs::path(p).is_absolute() ? stdfs::path(p) : base / p;
  path = path.lexically_normal();
  if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

using Vars = std::map<std::string, std::optional<std::string>>;

// What one command hands on to the next. It is copied whole at an opening parenthesis and for sh
// -c, so anything added here is scoped to subshells without more work.
struct State {
  stdfs::path cwd;
  std::optional<stdfs::path> oldpwd;
  std::vector<stdfs::path> dirs;  // pushd's stack
  // Turns false when a cd goes somewhere that can't be told; cwd is then the last directory known.
  // No later cd sets it back, but closing a subshell does, by restoring the saved copy.
  bool exact = true;
  Vars exported;  // GIT_DIR, GIT_WORK_TREE, SKIP_ATTESTATION as the line sets them
};

// The name must be non-empty, of name characters, and not begin with a digit. The first = splits
// it, so GIT_DIR=a=b assigns a=b, and an empty value is allowed.
bool is_assignment(const Word& w) {
  const auto eq = w.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  if (w.text[0] >= '0' && w.text[0] <= '9') return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!is_name_char(w.text[k])) return false;
  return true;
}

// Other variables are dropped by assign(), as nothing here looks them up. The list that over_env
// clears for -i must name the same ones.
bool tracked(const std::string& name) {
  return name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "SKIP_ATTESTATION";
}

std::string base_name(const std::string& program) {
  const auto slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

bool is_shell(const std::string& name) {
  return name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh";
}

// An entry that holds no value means the variable was unset and is not the same as a missing
// entry. In "env -u GIT_DIR git commit" the empty local entry hides an exported GIT_DIR, where a
// missing one would let it through.
std::optional<std::string> lookup(const Vars& local, const Vars& exported, const std::string& name) {
  if (auto it = local.find(name); it != local.end()) return it->second;
  if (auto it = exported.find(name); it != exported.end()) return it->second;
  return std::nullopt;
}

// git subcommands that write the index (the commit then holds what they staged).
bool writes_index(const std::string& sub, const std::vector<Word>& words, std::size_t from) {
  // A flag of more than two characters also matches with a value attached, as in --index=x. The
  // two-character ones, -- and -p, must be the whole word.
  auto has = [&](std::initializer_list<std::string_view> flags) {
    for (std::size_t k = from; k < words.size(); ++k)
      for (std::string_view f : flags)
        if (words[k].text == f || (f.size() > 2 && words[k].text.rfind(std::string(f) + "=", 0) == 0)) return true;
    return false;
  };
  // Counted whatever their options are. A yes here makes a later commit on the line Takes::other,
  // so its contents are not claimed to be known.
  if (sub == "add" || sub == "stage" || sub == "rm" || sub == "mv" || sub == "reset" || sub == "update-index" ||
      sub == "read-tree" || sub == "merge" || sub == "cherry-pick" || sub == "revert" || sub == "rebase" ||
      sub == "pull" || sub == "am" || sub == "checkout-index")
    return true;
  if (sub == "apply") return has({"--cached", "--index"});
  if (sub == "restore") {
    if (has({"--staged"})) return true;
    for (std::size_t k = from; k < words.size(); ++k) {
      const std::string& t = words[k].text;
      // Looks for S within bundled short options, so that "restore -SW" counts as --staged does.
      if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('S') != std::string::npos) return true;
    }
    return false;
  }
  if (sub == "checkout") return has({"--", "-p", "--patch"});
  if (sub == "stash") {
    // A bare "git stash" is a push, and so is one whose first word is an option, such as "git
    // stash -u"; list, show and drop give false.
    if (from >= words.size()) return true;
    const std::string& action = words[from].text;
    return action == "push" || action == "save" || action == "pop" || action == "apply" ||
           (!action.empty() && action[0] == '-');
  }
  return false;
}

// git commit's options as git's option parser reads them: a long one by its
// whole name or by a prefix that names it alone, negated with "no-" (one
// named "no-X" by "X"), its value after "=" or in the next word; short ones
// bundled in one word, a value the rest of that word or the next word. An
// `attached` value is optional and only ever in the same word.
enum class Value { none, required, attached };

struct CommitOption {
  // 0 for an option that has no short form.
  std::string_view name;
  char letter;
  Value value;
};

// The order does not matter, but completeness does: long_option counts how many entries a prefix
// fits, so a missing one could make an ambiguous prefix look unique. Negated forms are derived
// there and not listed.
constexpr CommitOption kCommitOptions[] = {
    {"quiet", 'q', Value::none},           {"verbose", 'v', Value::none},
    {"file", 'F', Value::required},        {"author", 0, Value::required},
    {"date", 0, Value::required},          {"message", 'm', Value::required},
    {"reedit-message", 'c', Value::required}, {"reuse-message", 'C', Value::required},
    {"fixup", 0, Value::required},         {"squash", 0, Value::required},
    {"reset-author", 0, Value::none},      {"trailer", 0, Value::required},
    {"signoff", 's', Value::none},         {"template", 't', Value::required},
    {"edit", 'e', Value::none},            {"cleanup", 0, Value::required},
    {"status", 0, Value::none},            {"gpg-sign", 'S', Value::attached},
    {"all", 'a', Value::none},             {"include", 'i', Value::none},
    {"interactive", 0, Value::none},       {"patch", 'p', Value::none},
    {"only", 'o', Value::none},            {"no-verify", 'n', Value::none},
    {"dry-run", 0, Value::none},           {"short", 0, Value::none},
    {"branch", 0, Value::none},            {"ahead-behind", 0, Value::none},
    {"porcelain", 0, Value::none},         {"long", 0, Value::none},
    {"null", 'z', Value::none},            {"amend", 0, Value::none},
    {"no-post-rewrite", 0, Value::none},   {"untracked-files", 'u', Value::attached},
    {"pathspec-from-file", 0, Value::required}, {"pathspec-file-nul", 0, Value::none},
    {"allow-empty", 0, Value::none},       {"allow-empty-message", 0, Value::none},
};

// What a `git commit`'s own words ask of it.
struct CommitArgs {
  // Once false, takes_of answers Takes::other and the amend answer is none, whatever the other
  // fields hold.
  bool known = true;  // every word read as git reads it
  bool all = false, include = false, only = false, interactive = false, from_file = false, amend = false;
  std::vector<Word> paths;
};

// The option a long word names and whether it is negated; none for a word
// git would refuse (unknown, or a prefix of more than one).
std::optional<std::pair<const CommitOption*, bool>> long_option(std::string_view name) {
  // An exact name wins at once, so "all" is itself although "allow-empty" begins with it.
  // Otherwise exactly one option must fit: "am" fits amend alone, while "no-v" fits both
  // no-verbose and no-verify and gives none. An option that fits by both of its forms is counted
  // once.
  std::optional<std::pair<const CommitOption*, bool>> found;
  int prefixes = 0;
  for (const CommitOption& o : kCommitOptions) {
    const std::string negated =
        o.name.rfind("no-", 0) == 0 ? std::string(o.name.substr(3)) : "no-" + std::string(o.name);
    for (const auto& [form, negative] : {std::pair<std::string, bool>{std::string(o.name), false}, {negated, true}}) {
      if (form == name) return std::pair{&o, negative};
      if (form.rfind(name, 0) == 0 && (!found || found->first != &o)) {
        found = std::pair{&o, negative};
        ++prefixes;
      }
    }
  }
  if (prefixes != 1) return std::nullopt;
  return found;
}

// The last word wins, so "--amend --no-amend" ends as false. Options with other names are valid
// but change neither what is committed nor whether it amends, and are passed over.
void set_flag(CommitArgs& args, std::string_view name, bool on) {
  if (name == "all") args.all = on;
  else if (name == "include") args.include = on;
  else if (name == "only") args.only = on;
  else if (name == "interactive" || name == "patch") args.interactive = on;
  else if (name == "amend") args.amend = on;
}

// Options and paths may be mixed up to a "--". The index k also moves over values that stand in a
// word of their own, so that a message is not taken for a path.
CommitArgs read_commit_args(const std::vector<Word>& words, std::size_t from) {
  CommitArgs args;
  bool options = true;
  for (std::size_t k = from; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::string& t = w.text;
    if (!options || t.size() < 2 || t[0] != '-') {
      // What the word expands to may be an option or several paths, so the arguments are no longer
      // fully known. The path is still kept as written.
      if (w.dynamic) args.known = false;
      args.paths.push_back(w);
      continue;
    }
    if (w.dynamic) {
      args.known = false;
      continue;
    }
    if (t == "--" || t == "--end-of-options") {
      options = false;
      continue;
    }
    if (t.rfind("--", 0) == 0) {
      const std::size_t eq = t.find('=');
      // The name lies between the two dashes and the =. For --author=x the = is at 8, which leaves
      // 6 characters: author.
      const auto option = long_option(std::string_view(t).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (!option) {
        args.known = false;
        continue;
      }
      const auto& [o, negative] = *option;
      if (o->name == "pathspec-from-file" && !negative) args.from_file = true;
      if (o->value == Value::none) set_flag(args, o->name, !negative);
      // The value's word is stepped over without a look at it, so -m "$MSG" leaves the arguments
      // known, while a dynamic word such as --message="$MSG" does not. A value missing at the end
      // of the line also makes them unknown.
      if (o->value == Value::required && !negative && eq == std::string::npos && ++k >= words.size())
        args.known = false;
      continue;
    }
    // In "-am msg" the a sets all, and m, being last, takes the next word. In -amfix the value is
    // "fix", and in -uno it is "no"; the loop stops there, so the letters of a value are not read
    // as options.
    for (std::size_t j = 1; j < t.size(); ++j) {
      const auto o = std::find_if(std::begin(kCommitOptions), std::end(kCommitOptions),
                                  [&](const CommitOption& c) { return c.letter == t[j]; });
      if (o == std::end(kCommitOptions)) {
        args.known = false;
        break;
      }
      if (o->value == Value::none) {
        set_flag(args, o->name, true);
        continue;
      }
      if (o->value == Value::required && j + 1 == t.size() && ++k >= words.size()) args.known = false;
      break;
    }
  }
  return args;
}

// What the index a commit with these words commits from is made of.
Takes takes_of(const CommitArgs& args) {
  // These come first because each makes the commit's content depend on more than the index, -a or
  // plain paths. After them, "commit -am x" gives all, "commit a.c" gives paths, "commit -m x"
  // gives staged, and -a with a path gives refused, as git rejects that pair.
  if (!args.known || args.include || args.interactive || args.from_file) return Takes::other;
  if (args.all) return args.only || !args.paths.empty() ? Takes::refused : Takes::all;
  if (args.only || !args.paths.empty()) return Takes::paths;
  return Takes::staged;
}

// One simple command as it is read: its words, the one being read, and
// what its prefix (assignments, `env`, `git -C`) sets for it alone.
struct Command {
  // Held by reference, so the vector must outlive the command. The directory starts as the shell's
  // own, and changes to it here do not reach the State.
  const std::vector<Word>& words;
  std::size_t i = 0;
  Vars local;
  stdfs::path directory;
  bool exact = true;

  // False past the end of the words, so the wrappers may step over a value that is missing without
  // checking first.
  bool at(std::string_view text) const { return i < words.size() && words[i].text == text; }
  bool at_option() const { return i < words.size() && words[i].text.size() > 1 && words[i].text[0] == '-'; }
};

// `$PWD` (or `${PWD}`) at the head of a word is `cwd`, the directory the
// line is in there; any other expansion leaves the word as it was.
Word resolved(const Word& w, const stdfs::path& cwd) {
  // With the line in /w, $PWD/sub becomes /w/sub and is static from then on. $PWDX is refused
  // because no slash follows the name, and $PWD/$X because a part of it is still unknown; both
  // stay dynamic.
  if (!w.dynamic) return w;
  for (const std::string_view head : {std::string_view("${PWD}"), std::string_view("$PWD")}) {
    if (w.text.rfind(head, 0) != 0) continue;
    const std::string rest = w.text.substr(head.size());
    if (!rest.empty() && rest.front() != '/') return w;
    if (rest.find_first_of("$`") != std::string::npos) return w;
    return Word{cwd.string() + rest, false};
  }
  return w;
}

// The caller has checked is_assignment, so an = is there. A value that can't be resolved is stored
// as written with its $ in it, which is why name_command looks for one before it names a
// directory.
void assign(Vars& into, const Word& w, const stdfs::path& cwd) {
  const auto eq = w.text.find('=');
  const std::string name = w.text.substr(0, eq);
  if (!tracked(name)) return;
  into[name] = resolved(Word{w.text.substr(eq + 1), w.dynamic}, cwd).text;
}

// The wrappers below step over their own options to the program they run;
// false when the line runs no program at all (`command -v`).
bool over_command(Command& c) {
  ++c.i;
  if (c.at("-v") || c.at("-V")) return false;
  if (c.at("-p")) ++c.i;
  return true;
}

bool over_exec(Command& c) {
  ++c.i;
  if (c.at("-a")) c.i += 2;
  while (c.at("-c") || c.at("-l")) ++c.i;
  return true;
}

bool over_nohup(Command& c) {
  ++c.i;
  return true;
}

bool over_time(Command& c) {
  ++c.i;
  if (c.at("-p")) ++c.i;
  return true;
}

bool over_nice(Command& c) {
  ++c.i;
  // The adjustment is a word of its own in "nice -n 10 git" and part of the option in "nice -10
  // git".
  if (c.at("-n")) c.i += 2;
  else if (c.at_option()) ++c.i;
  return true;
}

bool over_timeout(Command& c) {
  ++c.i;
  while (c.at_option()) {
    const std::string& o = c.words[c.i].text;
    // The signal and the grace period of -s and -k stand in the next word. The long forms with =
    // are one word, like the options without a value.
    c.i += (o == "-s" || o == "-k") ? 2 : 1;
  }
  ++c.i;  // the duration
  return true;
}

// `env` also clears, unsets and changes directory for the program it runs.
bool over_env(Command& c) {
  const std::vector<Word>& words = c.words;
  std::size_t& i = c.i;
  ++i;
  while (i < words.size()) {
    const std::string& o = words[i].text;
    if (o == "-i" || o == "--ignore-environment" || o == "-") {
      // Empty entries are stored instead of erasing the names, since lookup would otherwise go on
      // to the exported values that env -i withholds.
      for (const char* n : {"GIT_DIR", "GIT_WORK_TREE", "SKIP_ATTESTATION"}) c.local[n] = std::nullopt;
      ++i;
    } else if (o == "-u" || o == "--unset") {
      if (i + 1 < words.size() && tracked(words[i + 1].text)) c.local[words[i + 1].text] = std::nullopt;
      i += 2;
    } else if (o.rfind("--unset=", 0) == 0) {
      if (tracked(o.substr(8))) c.local[o.substr(8)] = std::nullopt;
      ++i;
    } else if (o == "-C" || o == "--chdir" || o.rfind("--chdir=", 0) == 0) {
      Word target = o == "-C" || o == "--chdir" ? (i + 1 < words.size() ? words[i + 1] : Word{})
                                                : Word{o.substr(8), words[i].dynamic};
      // Relative to the directory reached so far, and for this command alone: after "env -C sub
      // git commit" the line is still where it was. An unknown target leaves the directory and
      // clears exact.
      target = resolved(target, c.directory);
      if (target.dynamic) c.exact = false;
      else c.directory = absolute_under(c.directory, target.text);
      i += o.rfind("--chdir=", 0) == 0 ? 1 : 2;
    } else if (o == "--") {
      ++i;
      break;
    } else if (o.size() > 1 && o[0] == '-') {
      ++i;
    } else {
      // An assignment such as GIT_DIR=/r/.git stops the loop here as well. over_prefix reads it on
      // its next round, before the program.
      break;
    }
  }
  return true;
}

using Wrapper = bool (*)(Command&);

// Each function must step past at least the wrapper's own name, or over_prefix would find the same
// wrapper again and loop for ever.
constexpr std::array<std::pair<std::string_view, Wrapper>, 7> kWrappers = {{
    {"command", over_command},
    {"exec", over_exec},
    {"nohup", over_nohup},
    {"time", over_time},
    {"nice", over_nice},
    {"timeout", over_timeout},
    {"env", over_env},
}};

// Steps over what comes before the program: reserved words, assignments
// and wrappers. False when no program follows: plain shell variables are
// not handed to git unless exported.
bool over_prefix(Command& c) {
  static const std::vector<std::string> reserved = {"!", "if", "then", "else", "elif", "do", "while", "until"};
  // Goes round again after each wrapper, since prefixes can be stacked. In "if ! env
  // GIT_DIR=/r/.git nice git commit" the first round passes the reserved words and env, the second
  // the assignment and nice, and the third stops at git.
  for (;;) {
    while (c.i < c.words.size() && !c.words[c.i].dynamic &&
           std::find(reserved.begin(), reserved.end(), c.words[c.i].text) != reserved.end())
      ++c.i;
    while (c.i < c.words.size() && is_assignment(c.words[c.i])) assign(c.local, c.words[c.i++], c.directory);
    if (c.i >= c.words.size()) return false;
    const std::string program = base_name(c.words[c.i].text);
    const auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                      [&](const auto& w) { return w.first == program; });
    if (wrapper == kWrappers.end()) return true;
    if (!wrapper->second(c)) return false;
  }
}

// The script that `eval` or `sh -c` runs; none for a shell reading a file
// or its input.
std::optional<std::string> inner_script(const Command& c, const std::string& program) {
  const std::vector<Word>& words = c.words;
  if (program == "eval") {
    std::string inner;
    // Joined with single spaces, as eval does, and then read afresh, so quotes that survived the
    // first reading are removed in the second.
    for (std::size_t k = c.i + 1; k < words.size(); ++k) inner += (k > c.i + 1 ? " " : "") + words[k].text;
    return inner;
  }
  bool dash_c = false;
  std::size_t k = c.i + 1;
  for (; k < words.size(); ++k) {
    const std::string& o = words[k].text;
    if (o == "--" || o.empty() || (o[0] != '-' && o[0] != '+')) break;
    // These take their value from the next word, which must be stepped over or it would be taken
    // for the script.
    if (o == "-o" || o == "+o" || o == "-O" || o == "+O" || o == "--rcfile" || o == "--init-file") {
      ++k;
      continue;
    }
    // The c may sit in a bundle, as in "bash -lc". Long options are left out, because names such
    // as --norc contain a c as well.
    if (o.rfind("--", 0) != 0 && o.find('c') != std::string::npos) dash_c = true;
  }
  if (k < words.size() && words[k].text == "--") ++k;
  // The script is the first operand; the words after it are its positional parameters. Without -c
  // that operand is a file name, so "sh build.sh" gives none.
  if (dash_c && k < words.size()) return words[k].text;
  return std::nullopt;
}

bool has_word(const std::vector<Word>& words, std::size_t from, std::initializer_list<std::string_view> any) {
  for (std::size_t k = from; k < words.size(); ++k) {
    if (words[k].text == "--") break;
    for (const std::string_view w : any)
      if (words[k].text == w) return true;
  }
  return false;
}

// Whether the git subcommand `sub` with its words makes a commit, and by
// which road: `commit` (not its help or a dry run), a merge that may make
// one, `am` applying patches.
std::optional<Road> commit_road(const std::string& sub, const std::vector<Word>& words, std::size_t from) {
  // A --continue is on none of the lists below, so a merge or am that is being resumed counts as
  // one that may commit.
  if (has_word(words, from, {"-h", "--help"})) return std::nullopt;
  if (sub == "commit") {
    if (has_word(words, from, {"--dry-run"})) return std::nullopt;
    return Road::commit;
  }
  if (sub == "merge") {
    if (has_word(words, from, {"--ff-only", "--no-commit", "--squash", "--abort", "--quit"})) return std::nullopt;
    return Road::merge;
  }
  if (sub == "am") {
    if (has_word(words, from, {"--abort", "--quit", "--show-current-patch"})) return std::nullopt;
    return Road::am;
  }
  return std::nullopt;
}

struct GitOptions {
  // Kept as given until all options are read, because git applies a relative one after every -C:
  // "git --git-dir=.git -C /r commit" means /r/.git.
  std::optional<std::string> git_dir, work_tree;
  // `-c`, `--config-env` or a pathspec mode: what git stages then depends
  // on more than the work tree.
  bool reads_more = false;
};

// Steps over git's own options to its subcommand; false for a `-C` with no
// folder after it.
bool over_git_options(Command& c, GitOptions& options) {
  const std::vector<Word>& words = c.words;
  std::size_t& i = c.i;
  // Takes both "--name value" and "--name=value". It moves i only when the value is a separate
  // word, so a failed try leaves the option for the next test.
  auto value_of = [&](const std::string& name) -> std::optional<Word> {
    const std::string& o = words[i].text;
    if (o == name) {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i];
    }
    if (o.rfind(name + "=", 0) == 0) return Word{o.substr(name.size() + 1), words[i].dynamic};
    return std::nullopt;
  };
  // The first step passes git itself. The loop ends with i on the subcommand, or past the end when
  // there is none, which git() checks. An option not named here counts as one word.
  for (++i; c.at_option(); ++i) {
    const std::string& o = words[i].text;
    if (o == "-C") {
      if (i + 1 >= words.size()) return false;
      // Each -C starts from the one before it, so "-C a -C b" in /r gives /r/a/b, and an empty one
      // changes nothing.
      const Word target = resolved(words[++i], c.directory);
      if (target.dynamic) c.exact = false;
      else if (!target.text.empty()) c.directory = absolute_under(c.directory, target.text);
    } else if (o == "-c") {
      ++i;
      options.reads_more = true;
    } else if (o.rfind("--config-env", 0) == 0 || o == "--literal-pathspecs" || o == "--glob-pathspecs" ||
               o == "--noglob-pathspecs" || o == "--icase-pathspecs") {
      if (o == "--config-env") ++i;
      options.reads_more = true;
    } else if (auto v = value_of("--git-dir")) {
      options.git_dir = resolved(*v, c.directory).text;
    } else if (auto w = value_of("--work-tree")) {
      options.work_tree = resolved(*w, c.directory).text;
    } else if (o == "--namespace" || o == "--super-prefix" || o == "--attr-source") {
      ++i;
    }
  }
  return true;
}

// Where `make -C DIR` (`-CDIR`, `--directory=DIR`, `--directory DIR`)
// runs, each relative to the one before; none without one.
std::optional<stdfs::path> make_directory(const Command& c) {
  std::optional<stdfs::path> dir;
  const std::vector<Word>& words = c.words;
  for (std::size_t k = c.i + 1; k < words.size(); ++k) {
    const std::string& o = words[k].text;
    if (o == "--") break;
    std::optional<Word> target;
    if ((o == "-C" || o == "--directory") && k + 1 < words.size()) {
      target = words[++k];
    } else if (o.rfind("--directory=", 0) == 0) {
      target = Word{o.substr(12), words[k].dynamic};
    } else if (o.size() > 2 && o.rfind("-C", 0) == 0) {
      target = Word{o.substr(2), words[k].dynamic};
    }
    if (!target) continue;
    const Word w = resolved(*target, dir.value_or(c.directory));
    if (!w.dynamic) dir = absolute_under(dir.value_or(c.directory), w.text);
  }
  return dir;
}

// One instance reads the line and all scripts nested in it, so they share the list of runs and the
// note that the index was written. Both belong to the caller, who must keep them alive.
class Reader {
 public:
  Reader(std::vector<GitCommitRun>& runs, bool& index_written) : runs_(runs), index_written_(index_written) {}
  // Also collects each directory a command runs in (named_directories).
  void collect_directories(std::vector<stdfs::path>& into) { named_ = &into; }
  // A command runs when the token after it arrives, and the last one after the loop. From /r, "(cd
  // a && git commit) && git commit" gives a run in /r/a and one in /r, as the close restores the
  // saved state. A close without an open is ignored.
  void read(std::string_view line, State& state, bool outer_waived) {
    const std::vector<Token> tokens = Lexer(line).tokens();
    std::vector<State> saved;
    std::vector<Word> words;
    for (const Token& t : tokens) {
      if (t.kind == Kind::word) {
        words.push_back(t.word);
        continue;
      }
      run(words, state, outer_waived);
      words.clear();
      if (t.kind == Kind::open) saved.push_back(state);
      if (t.kind == Kind::close && !saved.empty()) {
        state = std::move(saved.back());
        saved.pop_back();
      }
    }
    run(words, state, outer_waived);
  }

 private:
  std::vector<GitCommitRun>& runs_;
  // Not saved or restored with the state, since a subshell writes the same index. It marks only
  // commits read after the write: in "git commit; git add x" the commit is unaffected.
  bool& index_written_;
  // Null unless collect_directories was called, in which case name() and name_command() fill the
  // list; otherwise they do nothing.
  std::vector<stdfs::path>* named_ = nullptr;
  int depth_ = 0;

  void name(const stdfs::path& dir) {
    if (named_ && !dir.empty() && std::find(named_->begin(), named_->end(), dir) == named_->end())
      named_->push_back(dir);
  }

  // The directory and the git variables a command runs with.
  void name_command(const Command& c, const State& state) {
    if (!named_) return;
    name(c.directory);
    for (const char* var : {"GIT_DIR", "GIT_WORK_TREE"}) {
      const auto value = lookup(c.local, state.exported, var);
      // A value with an expansion left in it is no path that could be named.
      if (value && !value->empty() && value->find_first_of("$`") == std::string::npos)
        name(absolute_under(c.directory, *value));
    }
  }

  void change_dir(State& state, const Word& written) {
    const Word target = resolved(written, state.cwd);
    if (target.dynamic) {
      state.exact = false;
      return;
    }
    state.oldpwd = state.cwd;
    state.cwd = absolute_under(state.cwd, target.text);
  }

  void cd(const std::vector<Word>& words, std::size_t i, State& state, const std::string& program) {
    std::size_t k = i + 1;
    if (program == "popd") {
      // With nothing on the stack the directory stays as it is.
      if (state.dirs.empty()) return;
      state.oldpwd = state.cwd;
      state.cwd = state.dirs.back();
      state.dirs.pop_back();
      return;
    }
    // Passes options such as -P. A lone dash is one character long and so is left for the test
    // below, where it means the previous directory.
    while (k < words.size() && words[k].text.size() > 1 && words[k].text[0] == '-' && words[k].text != "--" &&
           !words[k].dynamic)
      ++k;
    if (k < words.size() && words[k].text == "--") ++k;
    if (program == "pushd") state.dirs.push_back(state.cwd);
    if (k >= words.size()) {
      if (program == "pushd") return;
      const std::string h = home();
      if (h.empty()) {
        state.exact = false;
      } else {
        change_dir(state, Word{h, false});
      }
      return;
    }
    if (words[k].text == "-" && !words[k].dynamic) {
      // Without an earlier cd on the line, the previous directory belongs to the shell and can't
      // be told. Otherwise the two are swapped, so a second "cd -" leads back again.
      if (!state.oldpwd) {
        state.exact = false;
        return;
      }
      std::swap(*state.oldpwd, state.cwd);
      return;
    }
    change_dir(state, words[k]);
  }

  // One simple command.
  void run(const std::vector<Word>& words, State& state, bool outer_waived) {
    Command c{words, 0, {}, state.cwd, state.exact};
    if (!over_prefix(c)) return;
    const std::string program = base_name(words[c.i].text);
    // Builtins come before the naming, so "cd x" by itself does not name x; a later command that
    // runs there does.
    if (builtin(c, program, state)) return;
    name_command(c, state);
    if (named_ && (program == "make" || program == "gmake"))
      if (const std::optional<stdfs::path> dir = make_directory(c)) name(*dir);
    // Only the exact value 1 counts. A waiver on an outer command is passed down, so it also
    // covers commits inside its sh -c script.
    const bool waived =
        outer_waived || lookup(c.local, state.exported, "SKIP_ATTESTATION") == std::optional<std::string>("1");
    // The depth limit bounds the recursion for scripts nested in one another. A script below it is
    // not read, and its commits are not reported.
    if (depth_ < 8 && (program == "eval" || is_shell(program))) {
      nested(c, program, state, waived);
    } else if (program == "git") {
      git(c, state, waived);
    }
  }

  // The builtins that change what the rest of the line runs with; false for
  // any other program.
  bool builtin(const Command& c, const std::string& program, State& state) {
    const std::vector<Word>& words = c.words;
    if (program == "cd" || program == "pushd" || program == "popd") {
      cd(words, c.i, state, program);
      return true;
    }
    if (program == "export") {
      for (std::size_t k = c.i + 1; k < words.size(); ++k)
        if (is_assignment(words[k])) assign(state.exported, words[k], state.cwd);
      return true;
    }
    if (program == "unset") {
      for (std::size_t k = c.i + 1; k < words.size(); ++k)
        if (tracked(words[k].text)) state.exported[words[k].text] = std::nullopt;
      return true;
    }
    return false;
  }

  // `eval` reads its words in this shell; `sh -c` in a child that inherits
  // what the command's prefix set.
  void nested(const Command& c, const std::string& program, State& state, bool waived) {
    const std::optional<std::string> inner = inner_script(c, program);
    if (!inner) return;
    ++depth_;
    if (program == "eval") {
      // Reads with the line's own state, so a cd or export inside eval holds for the commands
      // after it. After sh -c 'cd a' the line is still where it was, because that script changes
      // the child copy.
      read(*inner, state, waived);
    } else {
      State child = state;
      child.cwd = c.directory;
      child.exact = c.exact;
      // Entries without a value are copied too, so what env -u removed is also gone for the
      // script.
      for (const auto& [name, value] : c.local) child.exported[name] = value;
      read(*inner, child, waived);
    }
    --depth_;
  }

  void git(Command& c, const State& state, bool waived) {
    GitOptions options;
    if (!over_git_options(c, options) || c.i >= c.words.size()) return;
    if (named_) {
      name(c.directory);
      for (const auto& given : {options.git_dir, options.work_tree})
        if (given && !given->empty() && given->find_first_of("$`") == std::string::npos)
          name(absolute_under(c.directory, *given));
    }
    const std::string& sub = c.words[c.i].text;
    const std::optional<Road> road = commit_road(sub, c.words, c.i + 1);
    if (!road) {
      // merge and am get this far only when commit_road gave none for them, as for "merge
      // --no-commit", which stages without committing. The write counts for every later commit on
      // the line, whichever repository it was in.
      if (writes_index(sub, c.words, c.i + 1)) index_written_ = true;
      return;
    }
    GitCommitRun r;
    r.road = *road;
    r.directory = c.directory;
    r.exact = c.exact;
    // An option on the git command beats the variable, as it does in git. Relative values are then
    // placed under the directory left after all -C options.
    const auto git_dir = options.git_dir ? options.git_dir : lookup(c.local, state.exported, "GIT_DIR");
    const auto work_tree = options.work_tree ? options.work_tree : lookup(c.local, state.exported, "GIT_WORK_TREE");
    if (git_dir && !git_dir->empty()) r.git_dir = absolute_under(c.directory, *git_dir);
    if (work_tree && !work_tree->empty()) r.work_tree = absolute_under(c.directory, *work_tree);
    if (r.road == Road::commit) {
      const CommitArgs args = read_commit_args(c.words, c.i + 1);
      // An earlier write to the index outweighs the commit's own words: after "git add x" on the
      // same line, the index as it stands now does not show what will be committed.
      r.takes = index_written_ ? Takes::other : takes_of(args);
      // Settings given on the command can change what -a or a path stages. They do not touch an
      // index that is already made, so Takes::staged stands.
      if (options.reads_more && (r.takes == Takes::all || r.takes == Takes::paths)) r.takes = Takes::other;
      for (const Word& path : args.paths) r.pathspecs.push_back(path.text);
      // None, not false, when some word could not be read, since that word might have been
      // --amend.
      r.amend = args.known ? std::optional<bool>(args.amend) : std::nullopt;
    }
    r.stages = r.takes != Takes::staged;
    r.waived = waived;
    runs_.push_back(std::move(r));
  }
};

}  // namespace

// Gives the runs in the order of the line. An exception ends the reading, and the runs found
// before it are still returned.
std::vector<GitCommitRun> git_commits(std::string_view line, const std::filesystem::path& cwd) {
  std::vector<GitCommitRun> runs;
  try {
    State state;
    std::error_code ec;
    state.cwd = cwd.is_absolute() ? cwd : stdfs::absolute(cwd, ec);
    if (ec) state.cwd = cwd;
    // Brings the start into the same form as every directory derived from it, so /r/./a/ becomes
    // /r/a.
    state.cwd = absolute_under(state.cwd, ".");
    bool index_written = false;
    Reader(runs, index_written).read(line, state, false);
  } catch (const std::exception&) {
  }
  return runs;
}

std::vector<std::filesystem::path> named_directories(std::string_view line, const std::filesystem::path& cwd) {
  std::vector<stdfs::path> named;
  try {
    std::vector<GitCommitRun> runs;
    State state;
    std::error_code ec;
    state.cwd = cwd.is_absolute() ? cwd : stdfs::absolute(cwd, ec);
    if (ec) state.cwd = cwd;
    state.cwd = absolute_under(state.cwd, ".");
    // The starting directory comes first, even when no command runs there. The commits found on
    // the way are thrown away here.
    named.push_back(state.cwd);
    bool index_written = false;
    Reader reader(runs, index_written);
    reader.collect_directories(named);
    reader.read(line, state, false);
  } catch (const std::exception&) {
  }
  return named;
}

// True or false for a "git commit" whose words were all understood, none for anything else, an
// alias included. The arguments have already been through a shell, so a $ in them is literal and
// no word is dynamic.
std::optional<bool> commit_argv_amends(const std::vector<std::string>& argv) {
  try {
    std::vector<Word> words;
    for (const std::string& arg : argv) words.push_back(Word{arg, false});
    if (words.empty() || base_name(words[0].text) != "git") return std::nullopt;
    // The directory only gives over_git_options something to apply -C to; the answer does not
    // depend on it.
    Command c{words, 0, {}, stdfs::path("/"), true};
    GitOptions options;
    if (!over_git_options(c, options) || !c.at("commit")) return std::nullopt;
    const CommitArgs args = read_commit_args(words, c.i + 1);
    if (!args.known) return std::nullopt;
    return args.amend;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Climbs from this process's parent and lets the nearest git decide. With a script run by "git
// commit --amend", the first level is the script's shell and the second is git, which gives true.
std::optional<bool> hooked_commit_amends() {
  // git, its hook, a hook manager or two, the gate's script, this process.
  constexpr int kMostLevels = 8;
  int pid = static_cast<int>(::getppid());
  // Stops at process 1, which has no ancestor worth asking, and after eight processes at the
  // latest.
  for (int level = 0; level < kMostLevels && pid > 1; ++level) {
    const std::optional<platform::process::ProcessLine> line = platform::process::process_line(pid);
    if (!line || line->argv.empty()) return std::nullopt;
    // The search ends here even if this git is not a commit: the answer is then none, and no git
    // further up is asked.
    if (base_name(line->argv[0]) == "git") return commit_argv_amends(line->argv);
    pid = line->parent;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> work_tree_of(const GitCommitRun& run) {
  try {
    // git itself must answer when either is set. With GIT_DIR alone it takes the directory it runs
    // in as the top of the work tree, unless core.worktree says otherwise, so a search through the
    // parent directories could give another answer.
    if (run.git_dir || run.work_tree) {
      platform::git::RunOptions options;
      if (run.git_dir) options.env_set["GIT_DIR"] = run.git_dir->string();
      if (run.work_tree) options.env_set["GIT_WORK_TREE"] = run.work_tree->string();
      const auto r = platform::git::run_git({"rev-parse", "--show-toplevel"}, run.directory, options);
      const std::string top = platform::text::strip(r.out);
      // A failed call or empty output gives none, so callers do not receive an empty path as a
      // work tree.
      if (!r.ok() || top.empty()) return std::nullopt;
      return stdfs::path(top).lexically_normal();
    }
    return platform::git::enclosing_work_tree(run.directory);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorbix::agents::commit_command
