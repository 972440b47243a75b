#pragma once
// A loopback stand-in for a Responses API model server (POST .../responses,
// streamed as server-sent events), playing a scripted session: each request
// is answered by the next scripted response, with its own output items and
// usage, so that a test knows the tokens each response spent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

// One response's usage, as the API reports it: input counts the cached and
// the cache-written tokens, output counts the reasoning ones.
struct ResponseUsage {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t cache_write = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
};

struct ScriptedResponse {
  std::vector<Json> items;  // output items: function_call, custom_tool_call, message ...
  ResponseUsage usage;
};

// A function call of the model; `arguments` is sent as JSON text.
Json function_call(const std::string& call_id, const std::string& name, const Json& arguments,
                   const std::string& name_space = "");
// A custom (free-form) tool call, such as a code-mode "exec" cell.
Json custom_tool_call(const std::string& call_id, const std::string& name, const std::string& input);
Json assistant_message(const std::string& text);

// Starts on 127.0.0.1 on a free port; stops in the destructor. After the
// script's last response every further request gets the last one again.
class FakeResponses {
 public:
  explicit FakeResponses(std::vector<ScriptedResponse> script);
  ~FakeResponses();
  FakeResponses(const FakeResponses&) = delete;
  FakeResponses& operator=(const FakeResponses&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT/v1"
  // The JSON bodies of the requests to .../responses, in order.
  std::vector<Json> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::testing
