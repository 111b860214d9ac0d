#pragma once

// Semantic Versioning 2.0.0: parsing, printing back and precedence.
// Numeric identifiers are kept as digit strings, so versions with components of any length
// compare correctly (no overflow, no silent truncation).

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qb {

class SemVer {
public:
  static Result<SemVer> parse(std::string_view text);

  [[nodiscard]] const std::string& major() const noexcept { return major_; }
  [[nodiscard]] const std::string& minor() const noexcept { return minor_; }
  [[nodiscard]] const std::string& patch() const noexcept { return patch_; }
  [[nodiscard]] const std::vector<std::string>& prerelease() const noexcept { return prerelease_; }
  [[nodiscard]] const std::vector<std::string>& build() const noexcept { return build_; }

  [[nodiscard]] bool is_stable() const noexcept { return prerelease_.empty(); }
  [[nodiscard]] bool is_prerelease() const noexcept { return !prerelease_.empty(); }

  // The canonical text: parsing a valid version and printing it gives the same text back.
  [[nodiscard]] std::string to_string() const;

  // Precedence order; build metadata is ignored, so two versions that differ only in build
  // metadata compare equal here while their texts differ.
  [[nodiscard]] std::strong_ordering precedence(const SemVer& other) const;

private:
  std::string major_;
  std::string minor_;
  std::string patch_;
  std::vector<std::string> prerelease_;
  std::vector<std::string> build_;
};

} // namespace qb
