#pragma once

// Helpers shared by the files of the windows module.

#include <utility>

#include "voxmerin/common/result.hpp"

// `auto& name = *expr;` when expr succeeded; otherwise returns its error.
#define VOXMERIN_WINDOWS_TRY_ASSIGN(name, ...)                                    \
  auto name##_result_ = (__VA_ARGS__);                                            \
  if (!name##_result_) return ::voxmerin::Err(std::move(name##_result_).error()); \
  auto& name = *name##_result_
