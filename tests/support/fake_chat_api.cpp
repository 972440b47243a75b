// The chat-completions API as an OpenAI-compatible provider streams it: a
// delta with the tool call or the text, the finish reason, then a chunk with
// no choices and the usage (prompt tokens include cached ones, completion
// tokens include reasoning ones).
#include <nlohmann/json.hpp>

#include "support/fake_model_api.hpp"
#include "support/fake_model_server.hpp"

namespace vorbix::testing {

namespace {

using nlohmann::json;

// Wraps the choices in the fields that all chunks share; an empty array makes the closing usage
// chunk.
json chunk(const std::string& model, json choices) {
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", model},
          {"choices", std::move(choices)}};
}

// With input 100, cache_read 20, output 5 and reasoning 3 this reports 120 prompt, 8 completion
// and 128 total tokens. cache_write has no field here.
json usage_of(const ScriptedUsage& u) {
  return {{"prompt_tokens", u.input + u.cache_read},
          {"completion_tokens", u.output + u.reasoning},
          {"total_tokens", u.input + u.cache_read + u.output + u.reasoning},
          {"prompt_tokens_details", {{"cached_tokens", u.cache_read}}},
          {"completion_tokens_details", {{"reasoning_tokens", u.reasoning}}}};
}

// A turn with a tool sends only the call; its text is left out.
std::string stream_of(const ScriptedTurn& turn, const std::string& model, int n) {
  json delta = {{"role", "assistant"}};
  if (!turn.tool.empty()) {
    // The arguments travel as JSON text inside a string, hence dump(), and the whole call goes out
    // in one delta.
    delta["tool_calls"] = json::array({{{"index", 0},
                                        {"id", "call_" + std::to_string(n)},
                                        {"type", "function"},
                                        {"function", {{"name", turn.tool}, {"arguments", turn.input.dump()}}}}});
  } else {
    delta["content"] = turn.text;
  }
  std::string out;
  // The blank line after the data ends a server-sent event.
  auto send = [&out](const json& data) { out += "data: " + data.dump() + "\n\n"; };
  send(chunk(model, json::array({{{"index", 0}, {"delta", delta}}})));
  send(chunk(model, json::array({{{"index", 0}, {"delta", json::object()},
                                  {"finish_reason", turn.tool.empty() ? "stop" : "tool_calls"}}})));
  json last = chunk(model, json::array());
  last["usage"] = usage_of(turn.usage);
  send(last);
  // This end mark is not JSON, so it does not go through send.
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace

struct FakeChatApi::Impl {
  explicit Impl(std::vector<ScriptedTurn> turns) : script(std::move(turns)) {}
  model_fake::Script script;
  std::unique_ptr<model_fake::Server> server;

  void answer(const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/chat/completions") == std::string::npos) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"not found"}})", "application/json");
      return;
    }
    // With exceptions off, a malformed body gives a discarded value. is_object() is then false,
    // and the request is answered like one without tools.
    const json body = json::parse(req.body, nullptr, false);
    // An absent or empty tools list must leave the script untouched, or a title request would use
    // up a turn meant for the session.
    const bool tools = body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
    const std::string model = body.is_object() ? body.value("model", "fake-model") : "fake-model";
    const ScriptedTurn turn = tools ? script.next() : ScriptedTurn{.text = "A title", .usage = {.input = 3, .output = 1}};
    // Read after next(), so the first scripted call is "call_1". The 0 appears nowhere, since a
    // title answer has no tool call.
    const int n = tools ? script.played() : 0;
    if (body.is_object() && body.value("stream", false)) {
      res.set_content(stream_of(turn, model, n), "text/event-stream");
      return;
    }
    // A tool call carries null content, while a text answer carries its text.
    json message = {{"role", "assistant"}, {"content", turn.tool.empty() ? json(turn.text) : json(nullptr)}};
    if (!turn.tool.empty()) {
      message["tool_calls"] = json::array({{{"id", "call_" + std::to_string(n)},
                                            {"type", "function"},
                                            {"function", {{"name", turn.tool}, {"arguments", turn.input.dump()}}}}});
    }
    const json answer = {{"id", "chatcmpl-fake"},
                         {"object", "chat.completion"},
                         {"created", 1},
                         {"model", model},
                         {"choices", json::array({{{"index", 0},
                                                   {"message", message},
                                                   {"finish_reason", turn.tool.empty() ? "stop" : "tool_calls"}}})},
                         {"usage", usage_of(turn.usage)}};
    res.set_content(answer.dump(), "application/json");
  }
};

FakeChatApi::FakeChatApi(std::vector<ScriptedTurn> turns) : impl_(std::make_unique<Impl>(std::move(turns))) {
  // Created once impl_ holds the script, because requests may arrive as soon as the server listens
  // and the handler reaches the script through impl_.
  impl_->server = std::make_unique<model_fake::Server>(
      [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
}

// Ends the serving thread while the script and impl_ still exist, as a running handler uses both.
FakeChatApi::~FakeChatApi() { impl_->server.reset(); }

// The client appends "/chat/completions" to this, which is the part answer looks for.
std::string FakeChatApi::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server->port()) + "/v1"; }

// Requests past the end of the script count too: two turns and three requests with tools give 3.
int FakeChatApi::turns_played() const { return impl_->script.played(); }

}  // namespace vorbix::testing
