// The `auth` group and its `login` command: a thin presenter over the device
// flow. Failure lines go to standard error; the key is never printed.
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/auth_cmd.hpp"

#include <memory>
#include <string>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/device_auth_service.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/version.hpp"

namespace vorbix::commands::auth_cmd {

namespace {

namespace output = display::output;
namespace device = services::device_auth_service;
using output::escape;

// Built on the first call and shared by later ones; the failure lines go through it so that
// standard output carries only the normal progress.
const output::Console& err_console() {
  static const output::Console console(stderr);
  return console;
}

// The text is read as markup, so callers escape whatever comes from the server, the file system or
// an error message.
void say(const std::string& markup) { output::console().print(markup); }

// "✗ <message>" in red on standard error, after a line break when the
// waiting lines stand above it, then the hint when there is one.
[[noreturn]] void fail(const device::DeviceAuthError& error, bool after_wait) {
  // Standard output may be buffered; flushing it first keeps the lines already printed above the
  // error.
  std::fflush(stdout);
  if (after_wait) err_console().print();
  err_console().print("[red]✗ " + escape(error.what()) + "[/red]");
  // The hint is shown only for a failure during the wait; when the flow could not be started, the
  // message stands alone.
  if (after_wait && error.hint && !error.hint->empty()) err_console().print("  " + escape(*error.hint));
  throw CommandExit{1};
}

}  // namespace

void login(bool no_browser, bool force) {
  auto [api_key, api_url] = shared_services::shared::resolve_api_context(std::nullopt);
  _api::require_api_url(api_url);
  while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();

  // Only the presence of a key counts here; it is not tried against the server. Declining the
  // prompt returns normally, so the status is 0 and the stored key stays.
  if (!api_key.empty() && !force) {
    say("[yellow]You are already authenticated.[/yellow]");
    if (!platform::terminal::confirm("Re-authenticate and replace the stored key?", false)) {
      say("Cancelled. No changes made.");
      return;
    }
  }

  // Declared outside the try so that the steps below can use it. fail() never returns, so past the
  // catch the flow is always filled.
  device::DeviceFlow flow;
  try {
    flow = device::start_device_flow(api_url, std::string("vorbix-cli/") + __version__);
  } catch (const device::DeviceAuthError& error) {
    fail(error, false);
  }

  if (!no_browser) {
    // The browser is given the complete address, while the terminal shows the plain one together
    // with the code to type in.
    if (device::open_verification_browser(flow.verification_uri_complete))
      say("  Opening browser to [cyan]" + escape(flow.verification_uri) + "[/cyan]");
    else
      say("  Could not open browser automatically. Visit the URL below.");
  }
  say("");
  say("  If the browser doesn't open, visit [cyan]" + escape(flow.verification_uri) + "[/cyan] and enter the code:");
  say("");
  say("    [bold green]" + escape(flow.user_code) + "[/bold green]");
  say("");
  say("  Waiting for approval...");
  // The polling below blocks, so without this flush a buffered output could hold back the address
  // and code the user needs to approve the sign-in.
  std::fflush(stdout);

  device::DeviceToken token;
  try {
    token = device::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
  } catch (const device::DeviceAuthError& error) {
    fail(error, true);
  } catch (const Interrupted&) {
    // The interrupt is dealt with here, so its mark is cleared before the command ends with 130,
    // the shell's usual status for SIGINT (128 + 2).
    platform::errors::clear_interrupt();
    say("\nCancelled.");
    throw CommandExit{130};
  }

  if (!token.user_email.empty())
    say("  ✓ Authenticated as [cyan]" + escape(token.user_email) + "[/cyan]");
  else
    say("  ✓ Authenticated.");
  // The key is stored before it is verified, so a failed check below does not lose an approved
  // sign-in.
  const auto saved_to = device::save_api_key(token.api_key);
  say("  ✓ API key saved to [cyan]" + escape(saved_to.string()) + "[/cyan]");

  const auto [ok, detail] = protocol::http_client::verify_api_key(token.api_key, api_url);
  if (!ok) {
    say("[yellow]  ⚠ Saved the key, but verification failed: " + escape(detail) + "[/yellow]");
    say("    The key is stored anyway. Try `vorbix setup doctor` to diagnose.");
    // A failed verification is only a warning: the command returns normally, with status 0.
    return;
  }
  say("[green]  ✓ Authentication verified.[/green]");
  say("");
  say("  Run `vorbix setup` to connect a project.");
}

}  // namespace vorbix::commands::auth_cmd

namespace vorbix::cli {

void attach_auth_cmd(CLI::App& root) {
  CLI::App* group = add_group(root, "auth", "Authenticate vorbix with your account.");
  struct Options {
    bool no_browser = false;
    bool force = false;
  };
  // The flags write into this object when the command line is parsed, long after this function has
  // returned. The callback's copy of the shared pointer keeps it alive until then; a plain local
  // would leave them dangling.
  auto options = std::make_shared<Options>();
  CLI::App* login = add_command(
      *group, "login",
      "Log in via a browser. The sign-in is approved on the vorbix web site.\n\n"
      "This is the canonical way to get a vorbix API key. The command is safe to run from SSH, containers, and "
      "headless environments — it always prints the verification URL and code so you can open them on another "
      "device.",
      [options] { commands::auth_cmd::login(options->no_browser, options->force); });
  login->add_flag("--no-browser", options->no_browser, "Don't auto-open the browser. Print the URL and code instead.");
  login->add_flag("--force", options->force, "Replace an existing key without prompting.");
}

}  // namespace vorbix::cli
