// The hosted service for `make demo`: one project on 127.0.0.1 at a free
// port, built from the tests' fake. Prints its URL, then serves until SIGTERM
// or SIGINT. `demo_fake --tls CERT KEY` serves https. Never installed.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"

int main(int argc, char** argv) {
  namespace t = vorbix::testing;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start

  constexpr long long kProject = 1;
  std::optional<t::FakeService> made;
  if (argc == 4 && std::string_view(argv[1]) == "--tls")
    made.emplace(t::FakeService::Tls{argv[2], argv[3]});
  else
    made.emplace();
  t::FakeService& fake = *made;
  fake.keep_connections_alive();
  t::routes::projects(fake, vorbix::Json::array({{{"id", kProject}, {"title", "Demo Project"}}}));
  t::routes::full_project(fake, kProject);
  t::routes::resolve_project(fake, kProject, "Demo Project");
  t::routes::attestation_upload(fake, kProject);
  t::routes::attestation_stats(fake, kProject,
                               vorbix::Json{{"days", 30}, {"totals", {{"sessions", 1}, {"commits", 1}}}});
  t::routes::change_specs(fake, kProject, vorbix::Json::array());

  std::printf("%s\n", fake.url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
