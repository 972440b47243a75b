#pragma once
// The loopback HTTP server both model fakes run on: one handler for POSTs,
// a thread that serves until destruction.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_api.hpp"

namespace vorbix::testing::model_fake {

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit Server(Handler post);
  ~Server();
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The turn for the next request that offers tools: the script's, in order,
// then closing texts.
class Script {
 public:
  explicit Script(std::vector<ScriptedTurn> turns) : turns_(std::move(turns)) {}
  ScriptedTurn next();
  int played() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScriptedTurn> turns_;
  int played_ = 0;
};

}  // namespace vorbix::testing::model_fake
