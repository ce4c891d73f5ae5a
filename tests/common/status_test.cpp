#include "common/status.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

TEST(Status, SuccessAndFailureCarryKindAndMessage) {
  const Status ok = Status::success();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.kind(), ErrorKind::ok);
  EXPECT_TRUE(ok.message().empty());

  const Status missing = Status::error(ErrorKind::not_found, "no model.bin");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(static_cast<bool>(missing));
  EXPECT_EQ(missing.kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.message(), "no model.bin");
  EXPECT_STREQ(error_kind_name(missing.kind()), "not_found");

  // An error must never read as success, even when built with the "ok" kind by mistake.
  EXPECT_FALSE(Status::error(ErrorKind::ok, "broken").ok());
}

TEST(Result, HoldsValueOrStatus) {
  Result<std::string> good(std::string("tiny"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "tiny");
  EXPECT_TRUE(good.status().ok());

  Result<std::string> bad(Status::error(ErrorKind::network, "timed out"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.kind(), ErrorKind::network);
  EXPECT_EQ(bad.message(), "timed out");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  EXPECT_THROW(bad.value(), std::logic_error);

  // A success status without a value is a programming error and reads as a failure.
  Result<int> empty(Status::success());
  EXPECT_FALSE(empty.ok());

  Result<std::unique_ptr<int>> moved(std::make_unique<int>(7));
  std::unique_ptr<int> taken = std::move(moved).value();
  EXPECT_EQ(*taken, 7);
}

TEST(StatusFromException, KeepsTheThrownKind) {
  // A subclass keeps the kind it was thrown with: the engine's errors derive from StatusError.
  struct EngineFault : StatusError {
    using StatusError::StatusError;
  };
  EXPECT_EQ(status_from_exception(EngineFault("model.bin: no such file", ErrorKind::not_found)),
            Status::error(ErrorKind::not_found, "model.bin: no such file"));
  EXPECT_EQ(status_from_exception(StatusError("plain")).kind(), ErrorKind::failed);
  EXPECT_EQ(status_from_exception(StatusError("ok is not an error", ErrorKind::ok)).kind(), ErrorKind::failed);
  EXPECT_EQ(status_from_exception(std::bad_alloc()).kind(), ErrorKind::out_of_memory);
  // Message text decides nothing.
  EXPECT_EQ(status_from_exception(std::runtime_error("connection timeout, out of memory")).kind(),
            ErrorKind::failed);
}

}  // namespace
}  // namespace delvanook
