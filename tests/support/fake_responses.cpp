// The fake Responses API on cpp-httplib: one answer per request, streamed as
// the events a client reads (created, each output item done, completed with
// the usage), and an empty model list for clients that ask for one.
#include "support/fake_responses.hpp"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorbix::testing {

// `arguments` is dumped, so the client receives a JSON string it has to parse itself: {"a":1} goes
// out as "{\"a\":1}", not as a nested object.
Json function_call(const std::string& call_id, const std::string& name, const Json& arguments,
                   const std::string& name_space) {
  Json item{{"type", "function_call"}, {"name", name}, {"arguments", arguments.dump()}, {"call_id", call_id}};
  // With the default empty `name_space` the key is left out altogether rather than sent as "".
  if (!name_space.empty()) item["namespace"] = name_space;
  return item;
}

Json custom_tool_call(const std::string& call_id, const std::string& name, const std::string& input) {
  return Json{{"type", "custom_tool_call"}, {"name", name}, {"input", input}, {"call_id", call_id}};
}

Json assistant_message(const std::string& text) {
  return Json{{"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

namespace {

// The blank line ends the event. dump() without an indent escapes newlines inside strings, so the
// payload always fits on one data line.
std::string event(const std::string& name, const Json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; }

std::string stream_of(const ScriptedResponse& response, const std::string& id) {
  std::string out = event("response.created", Json{{"type", "response.created"}, {"response", {{"id", id}}}});
  for (const Json& item : response.items) {
    out += event("response.output_item.done", Json{{"type", "response.output_item.done"}, {"item", item}});
  }
  const ResponseUsage& u = response.usage;
  // The total adds only input and output, because the cached, cache-written and reasoning counts
  // are already inside them: input 100 with 80 cached and output 20 with 5 reasoning gives 120.
  const Json usage{{"input_tokens", u.input},
                   {"input_tokens_details", {{"cached_tokens", u.cached}, {"cache_write_tokens", u.cache_write}}},
                   {"output_tokens", u.output},
                   {"output_tokens_details", {{"reasoning_tokens", u.reasoning}}},
                   {"total_tokens", u.input + u.output}};
  out += event("response.completed",
               Json{{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}});
  return out;
}

}  // namespace

// `mutex` guards `requests`, which server threads append to while the test reads. `script` needs
// no lock: it is set before the thread starts and only read afterwards.
struct FakeResponses::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::vector<ScriptedResponse> script;
  mutable std::mutex mutex;
  std::vector<Json> requests;
};

FakeResponses::FakeResponses(std::vector<ScriptedResponse> script) : impl_(std::make_unique<Impl>()) {
  // The handler clamps its index to script.size() - 1, which would wrap around to a huge number
  // for an empty script.
  if (script.empty()) throw std::invalid_argument("fake responses: an empty script");
  impl_->script = std::move(script);
  Impl& impl = *impl_;
  impl.server.Post(R"(.*/responses)", [&impl](const httplib::Request& request, httplib::Response& response) {
    std::size_t index = 0;
    {
      // Taking the index and appending the body under one lock gives each request its own index,
      // even when two arrive together.
      const std::lock_guard<std::mutex> lock(impl.mutex);
      index = impl.requests.size();
      // A body that does not parse is kept as a JSON string of its raw text, so it still counts
      // and shows up in requests().
      impl.requests.push_back(platform::json::try_loads(request.body).value_or(Json(request.body)));
    }
    // With two scripted responses, requests 0, 1, 2 and 3 get answers 0, 1, 1 and 1, while the ids
    // go on counting up to resp_3.
    const ScriptedResponse& answer = impl.script[std::min(index, impl.script.size() - 1)];
    response.set_content(stream_of(answer, "resp_" + std::to_string(index)), "text/event-stream");
  });
  impl.server.Get(R"(.*/models)", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"models":[]})", "application/json");
  });
  // Binding happens here rather than in the thread, so the port is known, and a failure can be
  // thrown, before anything runs in the background.
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("fake responses: cannot bind 127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // Waits for the accept loop to come up, for 2000 sleeps of at least 1 ms at most, then returns
  // either way.
  for (int i = 0; i < 2000 && !impl.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeResponses::~FakeResponses() {
  // stop() makes the listen call return, so the join can finish. Both must come before Impl is
  // destroyed, since the handlers refer to it and destroying a joinable std::thread terminates the
  // program.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeResponses::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

std::vector<Json> FakeResponses::requests() const {
  // Returns a copy made under the lock, so a test may call this while requests are still arriving.
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vorbix::testing
