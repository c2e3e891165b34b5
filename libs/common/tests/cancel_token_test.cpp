/*
 * Checks that copied and moved CancelTokens share one flag, that a request made on another thread
 * reaches them all and stays, and that a fresh token is independent.
 */
#include "voxmerin/common/cancel_token.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "voxmerin/common/named_thread.hpp"

namespace voxmerin {
namespace {

TEST(CancelToken, CopiesShareOneRequestThatStays) {
  const CancelToken token;
  CancelToken copy = token;
  const CancelToken moved = std::move(copy);
  EXPECT_FALSE(token.is_requested());

  auto worker = NamedThread::spawn("voxmerin-cancel", [moved] { moved.request(); });
  ASSERT_TRUE(worker) << worker.error();
  // After the join, the worker's request is certain to be visible here.
  worker->join();
  EXPECT_TRUE(token.is_requested());
  EXPECT_TRUE(copy.is_requested()) << "a moved-from token still shares the flag";  // NOLINT(bugprone-use-after-move)
  moved.request();
  EXPECT_TRUE(moved.is_requested());

  EXPECT_FALSE(CancelToken().is_requested()) << "a fresh token has a flag of its own";
}

}  // namespace
}  // namespace voxmerin
