#include "platform/files.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace qb::platform {

std::filesystem::path new_file_temporary(const std::filesystem::path& path, std::uint64_t pid) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
  std::filesystem::path::string_type name(1, '.');
  name += path.filename().native();
  name += '.';
  const std::string digits = std::to_string(pid);
  name.append(digits.begin(), digits.end());
  for (const char c : std::string_view(".tmp")) {
    name += static_cast<std::filesystem::path::value_type>(c);
  }
  return path.parent_path() / name;
}

std::optional<NewFileTemporary> parse_new_file_temporary(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (file_name.size() < 1 + 1 + 1 + 1 + kSuffix.size() || file_name.front() != '.' ||
      !file_name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  file_name.remove_prefix(1);
  file_name.remove_suffix(kSuffix.size());
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  const std::string_view digits = file_name.substr(dot + 1);
  NewFileTemporary parsed;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.pid);
  if (digits.empty() || digits.size() > 20 || error != std::errc() || end != digits.data() + digits.size() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  parsed.target_name = std::string(file_name.substr(0, dot));
  return parsed;
}

} // namespace qb::platform
