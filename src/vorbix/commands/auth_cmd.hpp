#pragma once
// `vorbix auth login`: browser sign-in through the device flow, presented on
// the terminal; the flow itself is services/device_auth_service.
namespace vorbix::commands::auth_cmd {

// Runs the sign-in; ends by CommandExit (1 for a failed flow, 130 when the
// user interrupts the wait) or returns for status 0.
void login(bool no_browser, bool force);

}  // namespace vorbix::commands::auth_cmd
