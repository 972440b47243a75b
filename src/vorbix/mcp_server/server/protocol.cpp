// JSON-RPC 2.0 over newline-delimited standard input and output: the
// handshake, ping, the tool listing and tool calls.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "vorbix/mcp_server/server.hpp"
#include "vorbix/mcp_server/server/internal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/version.hpp"

namespace vorbix::mcp_server::server {

using platform::json::member;

namespace {

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr std::string_view kLatestProtocol = "2025-11-25";

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

std::string reply(const Json& id, Json result) {
  Json out = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return platform::json::dumps(out, platform::json::DumpOptions::compact());
}

std::string failure(const Json& id, int code, const std::string& message) {
  Json out = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return platform::json::dumps(out, platform::json::DumpOptions::compact());
}

// A protocol version the server knows is echoed; an unknown, missing or non-string one gets the
// latest, and the client decides whether to go on. Asking for "2025-03-26" returns it, asking for
// "2023-01-01" returns "2025-11-25".
Json initialize(const Json& params) {
  const Json& asked = member(params, "protocolVersion");
  std::string version(kLatestProtocol);
  if (asked.is_string()) {
    for (auto known : kProtocolVersions) {
      if (asked.get_ref<const std::string&>() == known) version = known;
    }
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "vorbix"}, {"version", __version__}}}};
}

Json listing() {
  Json list = Json::array();
  for (const auto& tool : tools()) {
    Json entry = {{"name", tool.info.name}};
    if (tool.info.description) entry["description"] = *tool.info.description;
    entry["inputSchema"] = tool.info.parameters;
    list.push_back(std::move(entry));
  }
  return {{"tools", std::move(list)}};
}

// A tool's failure travels as a normal result with isError set, which lets the model read the
// text; in call_tool a JSON-RPC error is kept for calls that name no known tool.
Json tool_result(std::string text, bool is_error) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

// One line of text for a failed call: no line breaks, no control characters.
std::string one_line(std::string_view message) {
  std::string out;
  for (char c : platform::text::strip(message)) {
    // Line breaks and tabs become spaces and other control bytes vanish, so "a\nb" gives "a b".
    // The cast below matters where char is signed: bytes of multi-byte UTF-8 text would be
    // negative, compare below 0x20 and be lost.
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    }
  }
  return out.empty() ? "The tool failed" : out;
}

std::optional<std::string> call_tool(const Json& id, const Json& params) {
  const Json& name = member(params, "name");
  const Tool* tool = nullptr;
  for (const auto& t : tools()) {
    if (name.is_string() && t.info.name == name.get_ref<const std::string&>()) tool = &t;
  }
  if (!tool) return failure(id, kInvalidParams, "Unknown tool: " + (name.is_string() ? name.get<std::string>() : name.dump()));
  Json arguments = member(params, "arguments");
  // Missing or null arguments count as an empty object, so a tool without required members can be
  // called bare.
  if (arguments.is_null()) arguments = Json::object();
  try {
    // The schema check comes first, so the tool functions can rely on the types, choices and
    // ranges it declares. Its ToolError and the tool's own exceptions end in the same handler.
    detail::check_arguments(tool->info.parameters, arguments);
    return reply(id, tool_result(tool->call(arguments), false));
  } catch (const std::exception& e) {
    return reply(id, tool_result(one_line(e.what()), true));
  }
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line) {
  if (platform::text::strip(line).empty()) return std::nullopt;
  const auto message = platform::json::try_loads(line);
  // No id could be read from such a line, so the answer carries null.
  if (!message) return failure(nullptr, kParseError, "Parse error");
  if (!message->is_object()) return failure(nullptr, kInvalidRequest, "Invalid Request");
  // Presence is what counts: a message with "id": null is a request and gets an answer, one
  // without the member is a notification.
  const bool has_id = message->contains("id");
  const Json id = has_id ? (*message)["id"] : Json();
  const Json& method = member(*message, "method");
  if (!method.is_string()) {
    // A client's answer to a request of ours (we send none) needs no reply.
    if (has_id && (message->contains("result") || message->contains("error"))) return std::nullopt;
    return failure(id, kInvalidRequest, "Invalid Request");
  }
  // Stops before the method names are compared, so a tools/call without an id runs nothing.
  if (!has_id) return std::nullopt;  // notifications are never answered
  const std::string& name = method.get_ref<const std::string&>();
  const Json& params = member(*message, "params");
  if (name == "initialize") return reply(id, initialize(params));
  if (name == "ping") return reply(id, Json::object());
  if (name == "tools/list") return reply(id, listing());
  if (name == "tools/call") return call_tool(id, params);
  return failure(id, kMethodNotFound, "Method not found: " + name);
}

void run(std::string_view transport) {
  if (transport != "stdio") throw ValueError("unknown MCP transport: " + std::string(transport));
  // Descriptor 1 is the protocol's alone while serving; anything else that
  // prints lands on standard error.
  std::fflush(stdout);
  // The flush above sends text already buffered to the real standard output; the duplicate then
  // keeps that output reachable while descriptor 1 is pointed at standard error. Duplicating after
  // the redirect would lose it.
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0) throw OSError("cannot keep standard output for the MCP protocol");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  // getline grows and reuses one malloc buffer, so the view passed on is valid just until the next
  // read. The loop ends at end of input or on a read error.
  while ((n = ::getline(&buffer, &capacity, stdin)) >= 0) {
    const auto answer = handle_line(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!answer) continue;
    const std::string out = *answer + "\n";
    std::string_view rest = out;
    // write may take part of the answer, so the rest is sent in further rounds; an interrupted
    // call is retried from the same place.
    while (!rest.empty()) {
      const ssize_t w = ::write(protocol, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  std::free(buffer);
  // Flushed while descriptor 1 still leads to standard error; after the restore, leftover prints
  // would land in the protocol stream.
  std::fflush(stdout);
  ::dup2(protocol, STDOUT_FILENO);
  ::close(protocol);
}

}  // namespace vorbix::mcp_server::server
