#include "exports/account_export.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/relay.h"
#include "platform/files.h"

namespace qb::exports {
namespace {

// Writes the readable form while the parser walks the text, so the members keep their order
// (duplicates included) and no document tree is built: the export is held once as the text
// that arrived and once as the text that is written. The parser keeps its nesting on a stack
// of its own, so deep nesting costs no native stack either.
class PrettyWriter final : public nlohmann::json::json_sax_t {
public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
  bool number_float(number_float_t value, const string_t& /*raw*/) override {
    // Written the way the JSON library writes a double: the shortest text that reads back
    // as the same number.
    return scalar(nlohmann::json(value).dump());
  }
  bool string(string_t& value) override {
    begin_value();
    quote(value);
    return true;
  }
  bool binary(binary_t& /*value*/) override { return false; } // JSON text has none

  bool start_object(std::size_t /*elements*/) override { return open('{'); }
  bool key(string_t& value) override {
    separate();
    quote(value);
    out_ += ": ";
    after_key_ = true;
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t /*elements*/) override { return open('['); }
  bool end_array() override { return close(']'); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

private:
  // Before a member's key or an element: the comma after the previous one, a new line and
  // the indentation of this level.
  void separate() {
    if (open_counts_.empty()) {
      return;
    }
    out_ += open_counts_.back()++ == 0 ? "\n" : ",\n";
    out_.append(open_counts_.size() * 2, ' ');
  }

  void begin_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separate();
  }

  bool scalar(std::string_view text) {
    begin_value();
    out_ += text;
    return true;
  }

  bool open(char bracket) {
    begin_value();
    out_ += bracket;
    open_counts_.push_back(0);
    return true;
  }

  bool close(char bracket) {
    const std::size_t count = open_counts_.back();
    open_counts_.pop_back();
    if (count != 0) {
      out_ += '\n';
      out_.append(open_counts_.size() * 2, ' ');
    }
    out_ += bracket;
    return true;
  }

  // The string with the escapes JSON requires: quote, backslash and control characters. The
  // parser has already checked that it is valid UTF-8, which passes through unchanged.
  void quote(std::string_view text) {
    static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out_ += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out_ += "\\u00";
          out_ += kHex[byte >> 4U];
          out_ += kHex[byte & 0x0FU];
        } else {
          out_ += c;
        }
      }
    }
    out_ += '"';
  }

  std::string& out_;
  // How many members or elements each open object or array has so far, innermost last.
  std::vector<std::size_t> open_counts_;
  bool after_key_ = false;
};

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

} // namespace

std::optional<std::string> pretty_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  try {
    PrettyWriter writer(out);
    if (!nlohmann::json::sax_parse(text, &writer)) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> export_file_name(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    return std::nullopt;
  }
  // Whole seconds times 1000 plus the sub-second part in whole milliseconds: for a time after
  // the epoch that is the truncated millisecond count.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::string(kExportFilePrefix) + std::to_string(milliseconds) + ".json";
}

namespace {

// Whether `name` is exactly "Quenbrastile-account-" + 1 to 20 digits + ".json".
bool is_export_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(kExportFilePrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(kExportFilePrefix.size(), name.size() - kExportFilePrefix.size() - kSuffix.size());
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::size_t remove_export_leftovers(const std::filesystem::path& downloads,
                                    std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator entries(downloads, fs::directory_options::skip_permission_denied, error);
  for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const auto temporary = platform::parse_new_file_temporary(entry.path().filename().string());
    if (!temporary || !is_export_file_name(temporary->target_name)) {
      continue;
    }
    // A link or a folder under such a name is not ours to remove.
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), ignored))) {
      continue;
    }
    const fs::file_time_type written = fs::last_write_time(entry.path(), ignored);
    if (ignored || written > now - kLeftoverAge) {
      continue;
    }
    if (auto gone = platform::remove_file(entry.path()); gone && *gone) {
      ++removed;
    }
  }
  return removed;
}

api::Outcome<std::string> save_account_export(std::string_view body, const ExportEnvironment& environment) {
  auto content = pretty_json(body);
  if (!content) {
    return refuse(kExportUnreadable);
  }
  auto downloads = environment.downloads_dir();
  if (!downloads) {
    return refuse(kDownloadsUnavailable);
  }
  auto name = export_file_name(environment.now());
  if (!name) {
    return refuse(kClockBeforeEpoch);
  }
  // What a killed export left behind goes now, so leftovers never pile up in Downloads.
  static_cast<void>(remove_export_leftovers(*downloads, std::filesystem::file_time_type::clock::now()));
  // Created new, never over an existing file; a failure after the creation removes the
  // partial file again.
  auto written = platform::create_new_file(*downloads / *name, *content, environment.new_file_method);
  if (!written) {
    return refuse(written.error().step() == platform::FileStep::kCreate ? kExportNotCreated
                                                                        : kExportIncomplete);
  }
  return std::move(*name);
}

asio::awaitable<api::Outcome<std::string>> export_account_data(api::ApiState& state,
                                                               ExportEnvironment environment) {
  QB_CO_TRY(auto before, state.read_client_slot());
  const std::uint64_t generation = before.generation;
  QB_CO_TRY(auto url, api::build_service_url(state.origin(), kExportPath));
  // The path is fixed and is no account endpoint, so no account flow is needed.
  auto exchange = api::execute_desktop_request(
      state, api::ValidatedRequest{std::move(url), api::DesktopMethod::kGet, std::nullopt}, nullptr);
  QB_CO_TRY(auto response, co_await std::move(exchange));
  // Any session change during the download (a sign-in, sign-out or renewal into a new slot)
  // means the data may belong to another account.
  QB_CO_TRY(auto after, state.read_client_slot());
  if (after.generation != generation) {
    co_return refuse(kAccountChanged);
  }
  if (!is_success(response.status)) {
    co_return refuse(kExportRefused);
  }
  co_return save_account_export(response.body, environment);
}

} // namespace qb::exports
