#pragma once
// Loopback stand-ins for the model APIs the agent CLIs speak, each playing a
// scripted session: every request that offers tools gets the next turn (one
// tool call, or a closing text) with that turn's usage; requests without
// tools (titles, probes) get a short text. One server per wire protocol.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

// What the API bills for one response. `input` is the uncached part;
// `output` excludes `reasoning`.
struct ScriptedUsage {
  std::int64_t input = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
};

struct ScriptedTurn {
  std::string tool;  // the agent's name of the tool called; "" for a text answer
  Json input = Json::object();
  std::string text = "Done.";
  ScriptedUsage usage;
};

// The Messages API (POST /v1/messages, server-sent events when asked) on
// 127.0.0.1, for ANTHROPIC_BASE_URL.
class FakeMessagesApi {
 public:
  explicit FakeMessagesApi(std::vector<ScriptedTurn> turns);
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Requests that took a scripted turn so far.
  int turns_played() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The chat-completions API (POST /v1/chat/completions, streamed with a final
// usage chunk) on 127.0.0.1, for an OpenAI-compatible provider's baseURL.
class FakeChatApi {
 public:
  explicit FakeChatApi(std::vector<ScriptedTurn> turns);
  ~FakeChatApi();
  FakeChatApi(const FakeChatApi&) = delete;
  FakeChatApi& operator=(const FakeChatApi&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT/v1"
  int turns_played() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Moves this process into a network namespace of its own whose only
// interface is loopback, brought up; false when that cannot be done (the
// process has threads, or namespaces are not allowed here). Every program
// started afterwards inherits it.
bool enter_loopback_only_network();

}  // namespace vorbix::testing
