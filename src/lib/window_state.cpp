#include "lib/window_state.h"

#include <string>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace qb {
namespace {

constexpr int kLimit = 32767;

std::optional<int> read_int(const nlohmann::json& object, const char* key, int low, int high) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

} // namespace

std::optional<WindowGeometry> read_window_state(const std::filesystem::path& file) {
  const auto content = platform::read_file_limited(file, kWindowStateMaxBytes);
  if (!content || !*content) {
    return std::nullopt;
  }
  const auto json = nlohmann::json::parse(**content, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto main = json.find("main");
  if (main == json.end() || !main->is_object()) {
    return std::nullopt;
  }
  const auto width = read_int(*main, "width", 1, kLimit);
  const auto height = read_int(*main, "height", 1, kLimit);
  const auto x = read_int(*main, "x", -kLimit, kLimit);
  const auto y = read_int(*main, "y", -kLimit, kLimit);
  const auto maximized = main->find("maximized");
  if (!width || !height || !x || !y || maximized == main->end() || !maximized->is_boolean()) {
    return std::nullopt;
  }
  return WindowGeometry{*width, *height, *x, *y, maximized->get<bool>()};
}

Result<void> write_window_state(const std::filesystem::path& file, const WindowGeometry& geometry) {
  nlohmann::ordered_json json;
  json["main"] = {{"width", geometry.width},
                  {"height", geometry.height},
                  {"x", geometry.x},
                  {"y", geometry.y},
                  {"maximized", geometry.maximized}};
  const std::string content = json.dump(2) + "\n";
  auto temp = file;
  temp += ".tmp-" + std::to_string(platform::process_id());
  auto written = platform::replace_file(file, temp, content);
  if (!written) {
    // Nobody else reads our temporary file, so a half-written one is simply removed. After a
    // failed creation the file at that name is not ours; after a failed rename it is gone.
    const auto step = written.error().step();
    if (step == platform::FileStep::kWrite || step == platform::FileStep::kFlush ||
        step == platform::FileStep::kClose) {
      (void)platform::remove_file(temp);
    }
    return fail("the window state could not be written: " + written.error().reason());
  }
  return {};
}

} // namespace qb
