#pragma once
// The recogniser seam: one loaded recognition model with its session.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace orvik_voice {

class Recognition {
 public:
  virtual ~Recognition() = default;
  // The language codes the model declares; empty when it declares none.
  virtual const std::set<std::string>& languages() const = 0;
  // The library's status and the text (empty unless the status is 0).
  virtual std::pair<int, std::string> run(std::span<const float> samples, const std::optional<std::string>& language,
                                          const std::string& hint, bool draft) = 0;
};

// Loads a recogniser with a back-end request; null on any failure.
using RecognitionLoader = std::function<std::unique_ptr<Recognition>(const std::string& path, int backend)>;

}  // namespace orvik_voice
