#pragma once
// Shared by the client's tests: a fake service per test, error capture and
// a log sink.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/protocol/http_client.hpp"

namespace vorbix::testing {

namespace hc = vorbix::protocol::http_client;

// The error of type E that `f` throws, or nullopt when it throws nothing.
template <class E, class F>
std::optional<E> catch_as(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

// The message of whatever `f` throws.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Collects log records (debug included) while it lives.
class LogCapture {
 public:
  struct Line {
    platform::log::Level level;
    std::string message;
  };
  LogCapture() {
    lines_().clear();
    platform::log::set_debug(true);
    platform::log::set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    platform::log::set_sink(nullptr);
    platform::log::set_debug(false);
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_());
    return lines_();
  }
  std::vector<std::string> messages(platform::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

 private:
  static std::mutex& mutex_() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines_() {
    static std::vector<Line> l;
    return l;
  }
  static void sink(platform::log::Level level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex_());
    lines_().push_back({level, std::string(message)});
  }
};

// A port on 127.0.0.1 where nothing listens (a fake that has been stopped).
inline int closed_port() {
  FakeService gone;
  return gone.port();
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { hc::set_supplemental_headers({}); }

  // The one request the fake received.
  RecordedRequest sent() const {
    auto all = fake.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }
  Json sent_body() const { return Json::parse(sent().body); }

  FakeService fake;
  const std::string url = fake.url();
  const std::string key = "test-key";
};

}  // namespace vorbix::testing
