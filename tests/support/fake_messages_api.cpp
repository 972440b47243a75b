// The Messages API as Claude Code streams it: message_start with the usage,
// one content block (a tool call or a text), message_delta with the
// final output count, message_stop.
#include <nlohmann/json.hpp>

#include "support/fake_model_api.hpp"
#include "support/fake_model_server.hpp"

namespace vorbix::testing {

namespace {

using nlohmann::json;

// The event name goes on its own line, and callers repeat it as "type" inside the data.
std::string event(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

// The input counts stay apart, not summed: input 100 and cache_read 20 are reported as 100 and 20.
// Reasoning tokens have no field here.
json usage_of(const ScriptedUsage& u) {
  return {{"input_tokens", u.input},
          {"cache_creation_input_tokens", u.cache_write},
          {"cache_read_input_tokens", u.cache_read},
          {"output_tokens", u.output}};
}

// Goes through text to get from the project's Json to the nlohmann::json used here, whichever type
// Json is. Object keys come out sorted.
json input_of(const ScriptedTurn& turn) { return json::parse(turn.input.dump()); }

// Content of an answer that is not streamed. The tool id has the same form as in stream_of, so a
// client sees no difference between the two ways.
json content_of(const ScriptedTurn& turn, int n) {
  if (turn.tool.empty()) return json::array({{{"type", "text"}, {"text", turn.text}}});
  return json::array(
      {{{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", turn.tool}, {"input", input_of(turn)}}});
}

std::string stream_of(const ScriptedTurn& turn, const std::string& model, int n) {
  const std::string id = "msg_fake_" + std::to_string(n);
  // The message opens with empty content and no stop reason; the events below fill these in. The
  // usage here is already the full one, output included.
  std::string out = event("message_start", {{"type", "message_start"},
                                            {"message",
                                             {{"id", id},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", model},
                                              {"content", json::array()},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage", usage_of(turn.usage)}}}});
  if (!turn.tool.empty()) {
    // The block opens with an empty input object. The real input follows as text in partial_json,
    // which a client joins and parses when the block stops; here it is a single piece.
    out += event("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block",
                                          {{"type", "tool_use"},
                                           {"id", "toolu_" + std::to_string(n)},
                                           {"name", turn.tool},
                                           {"input", json::object()}}}});
    out += event("content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", input_of(turn).dump()}}}});
  } else {
    // The text block also opens empty, so a client that adds up the deltas gets the text once.
    out += event("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", turn.text}}}});
  }
  out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  // The stop reason must agree with the block sent: "tool_use" tells the client to run the tool
  // and come back with its result.
  out += event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", turn.tool.empty() ? "end_turn" : "tool_use"},
                                            {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", turn.usage.output}}}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

}  // namespace

// The script has a lock of its own; mutex guards only side, the count of requests without tools,
// as handlers may run at the same time.
struct FakeMessagesApi::Impl {
  explicit Impl(std::vector<ScriptedTurn> turns) : script(std::move(turns)) {}
  model_fake::Script script;
  int side = 0;
  std::mutex mutex;
  std::unique_ptr<model_fake::Server> server;

  void answer(const httplib::Request& req, httplib::Response& res) {
    // Must come before the next test, since "/v1/messages/count_tokens" contains "/v1/messages"
    // too. Counting takes no turn from the script.
    if (req.path.find("count_tokens") != std::string::npos) {
      res.set_content(R"({"input_tokens": 10})", "application/json");
      return;
    }
    if (req.path.find("/v1/messages") == std::string::npos) {
      res.status = 404;
      res.set_content(R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})",
                      "application/json");
      return;
    }
    // A body that does not parse gives a discarded value instead of an exception, and then gets
    // the short "ok" answer.
    const json body = json::parse(req.body, nullptr, false);
    const bool tools = body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
    const std::string model = body.is_object() ? body.value("model", "claude-fake") : "claude-fake";
    ScriptedTurn turn;
    int n = 0;
    if (tools) {
      // Read before next() moves the count, hence the + 1: the first turn is "msg_fake_1" with
      // tool id "toolu_1".
      n = script.played() + 1;
      turn = script.next();
    } else {
      std::lock_guard lock(mutex);
      // Side answers are numbered from 1001, which keeps their message ids apart from those of the
      // first 1000 scripted turns.
      n = 1000 + ++side;
      turn = ScriptedTurn{.text = "ok", .usage = {.input = 3, .output = 1}};
    }
    // A request that does not mention "stream" gets one plain JSON message.
    if (body.is_object() && body.value("stream", false)) {
      res.set_content(stream_of(turn, model, n), "text/event-stream");
      return;
    }
    const json message = {{"id", "msg_fake_" + std::to_string(n)},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", content_of(turn, n)},
                          {"stop_reason", turn.tool.empty() ? "end_turn" : "tool_use"},
                          {"stop_sequence", nullptr},
                          {"usage", usage_of(turn.usage)}};
    res.set_content(message.dump(), "application/json");
  }
};

FakeMessagesApi::FakeMessagesApi(std::vector<ScriptedTurn> turns) : impl_(std::make_unique<Impl>(std::move(turns))) {
  // The handler captures this, so the object must stay where it is; the deleted copy operations in
  // the header see to that.
  impl_->server = std::make_unique<model_fake::Server>(
      [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
}

// Stops and joins the server first, so that no handler is left using script, side or mutex when
// they are destroyed.
FakeMessagesApi::~FakeMessagesApi() { impl_->server.reset(); }

// Has no "/v1" at its end, unlike the chat fake: the client's own path brings it, and answer
// requires it.
std::string FakeMessagesApi::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server->port()); }

// Token counts and side answers are not included, but tool requests after the last scripted turn
// are.
int FakeMessagesApi::turns_played() const { return impl_->script.played(); }

}  // namespace vorbix::testing
