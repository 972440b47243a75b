/*
 * Checks how exceptions are turned into kind names and how SIGINT becomes an exception. The first
 * tests hand kind_name a std::exception reference and expect a name chosen from the dynamic type.
 * The interrupt tests work on one shared flag: the handler sets it, and check_interrupt and
 * interruptible_sleep turn it into Interrupted. The fixture installs the handler before a signal
 * is sent, because the default action of SIGINT would end the test process.
 */
#include "vorbix/platform/errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include "vorbix/platform/time.hpp"

namespace errors = vorbix::platform::errors;

TEST(Errors, KindIsCarried) {
  // The caller passes a message alone; the class supplies its own kind.
  vorbix::ValueError e("bad");
  EXPECT_EQ(e.kind(), "ValueError");
  EXPECT_STREQ(e.what(), "bad");
}

TEST(Errors, KindNameOfEveryExceptionFamily) {
  std::string parse_kind, type_kind;
  try {
    const auto parsed = nlohmann::json::parse("{bad");
    (void)parsed;
  } catch (const std::exception& e) {
    parse_kind = errors::kind_name(e);
  }
  // A JSON number has no members, so at() throws the library's type error. It comes from the same
  // exception family as the parse failure above but must get a different name.
  try {
    (void)nlohmann::json(1).at("key");
  } catch (const std::exception& e) {
    type_kind = errors::kind_name(e);
  }
  EXPECT_EQ(parse_kind, "JSONDecodeError");
  EXPECT_EQ(type_kind, "ValueError");

  // An exception_ptr keeps the full dynamic type, where a table of std::exception values would
  // slice it. Base classes matter here: filesystem_error is a system_error, which is a
  // runtime_error, so the narrower type has to be recognised before the wider one. Likewise
  // invalid_argument gives ValueError while its base logic_error gives RuntimeError.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(vorbix::FileNotFoundError("gone")), "FileNotFoundError"},
      {std::make_exception_ptr(vorbix::Error("x", "OperationalError")), "OperationalError"},
      {std::make_exception_ptr(vorbix::Error("x")), "RuntimeError"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "x", std::make_error_code(std::errc::no_such_file_or_directory))),
       "OSError"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied))), "OSError"},
      {std::make_exception_ptr(std::invalid_argument("x")), "ValueError"},
      {std::make_exception_ptr(std::out_of_range("x")), "ValueError"},
      {std::make_exception_ptr(std::domain_error("x")), "ValueError"},
      {std::make_exception_ptr(std::bad_alloc()), "MemoryError"},
      {std::make_exception_ptr(std::logic_error("x")), "RuntimeError"},
      {std::make_exception_ptr(std::runtime_error("x")), "RuntimeError"},
      {std::make_exception_ptr(std::exception()), "RuntimeError"},
  };
  for (const auto& [error, kind] : cases) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_EQ(errors::kind_name(e), kind) << e.what();
    }
  }
}

TEST(Errors, ControlFlowTypesAreNotStdExceptions) {
  // Fail-open code catches std::exception; it must never swallow these.
  static_assert(!std::is_base_of_v<std::exception, vorbix::CommandExit>);
  // Both checks run at compile time, so deriving either type from std::exception breaks the build.
  static_assert(!std::is_base_of_v<std::exception, vorbix::Interrupted>);
}

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    errors::install_interrupt_handler();
    errors::clear_interrupt();
  }
  // A flag left set would make the next check_interrupt throw.
  void TearDown() override { errors::clear_interrupt(); }
};

TEST_F(Interrupt, SigintSetsTheFlagAndCheckThrows) {
  EXPECT_NO_THROW(errors::check_interrupt());
  errors::install_interrupt_handler();  // a second install changes nothing
  // raise() returns after the handler has run, so the flag can be read at once without waiting.
  std::raise(SIGINT);
  EXPECT_TRUE(errors::interrupt_requested());
  EXPECT_THROW(errors::check_interrupt(), vorbix::Interrupted);
  // The test resets the flag itself and does not rely on the throw having done so.
  errors::clear_interrupt();
  EXPECT_FALSE(errors::interrupt_requested());
  EXPECT_NO_THROW(errors::check_interrupt());
}

TEST_F(Interrupt, SleepWakesEarlyOnSigintFromAnotherThread) {
  const double start = vorbix::platform::time::monotonic();
  // The delay lets the main thread enter its sleep first. The signal goes to the whole process, so
  // either thread may run the handler, and the sleeper has to notice in both cases.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_THROW(errors::interruptible_sleep(30.0), vorbix::Interrupted);
  // Joined before the thread object goes out of scope, as destroying a joinable thread terminates
  // the process.
  sender.join();
  // The limit lies far above the 0.1 s delay and far below the full 30 s, so a slow machine passes
  // and an unbroken sleep fails.
  EXPECT_LT(vorbix::platform::time::monotonic() - start, 10.0);
}

TEST_F(Interrupt, SleepWithoutInterruptSleeps) {
  const double start = vorbix::platform::time::monotonic();
  errors::interruptible_sleep(0.12);
  errors::interruptible_sleep(0);
  // Zero and negative durations must return normally. The check below is a lower bound, since a
  // busy machine may sleep longer.
  errors::interruptible_sleep(-1);
  EXPECT_GE(vorbix::platform::time::monotonic() - start, 0.12);
}
