#pragma once
// Shared by the client's tests: a fake service per test and error capture.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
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
