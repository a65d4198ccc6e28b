#pragma once

#include <chrono>
#include <thread>

namespace kube::testing {

// Polls pred until it holds; false when it still fails after `timeout`. The bound only
// keeps a broken test from hanging, so it is generous.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kube::testing
