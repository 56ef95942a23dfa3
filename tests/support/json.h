#pragma once
// JSON values shaped for the depth checks of the tests.

#include "tessaro/common/json.h"

#include <cstddef>
#include <utility>

namespace tessaro::tests {

// `levels` lists nested around 1: nested_lists(2) is [[1]]. Built in a loop, so that depths far
// past what a parser accepts cost nothing but memory.
inline Json nested_lists(std::size_t levels) {
  Json value = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    Json list = Json::array();
    list.push_back(std::move(value));
    value = std::move(list);
  }
  return value;
}

}  // namespace tessaro::tests
