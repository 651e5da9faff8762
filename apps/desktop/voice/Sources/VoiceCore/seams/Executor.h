#pragma once
// The engine's serial queue. Every request line and every platform callback reaches the engine
// through one Executor, one task at a time, so the engine needs no locks.
#include <functional>

namespace voicecore {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` later, after everything posted before it.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` once `seconds` have passed (used for pacing test input).
  virtual void postAfter(double seconds, std::function<void()> task) = 0;
};

}  // namespace voicecore
