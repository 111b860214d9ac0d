// Opening a session file. The first input byte chooses what the rest is: 'P' makes it the
// plaintext inside a blob sealed with the test key (so the format's own checks are reached
// behind a valid seal); anything else makes the whole input the file's bytes as they lie on
// disk. A file that loads must hold a token of the stored shape that saves and loads back
// unchanged; a file that does not load fails as data, never as the caller's input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <qb/settings.h>
#include <unistd.h>

#include "api/session_vault.h"
#include "fuzz_common.h"
#include "platform/data_protection.h"

namespace {

namespace fs = std::filesystem;

// A key source with one fixed key, so sealed seeds open in every run and no keyring is asked.
class FixedKeySource final : public qb::platform::KeySource {
public:
  [[nodiscard]] qb::platform::KeySourceKind kind() const override {
    return qb::platform::KeySourceKind::kKeyFile;
  }
  [[nodiscard]] qb::Result<qb::platform::DataKey> obtain_key() override { return key(); }
  [[nodiscard]] qb::Result<std::optional<qb::platform::DataKey>> find_key() override {
    return std::optional<qb::platform::DataKey>(key());
  }

private:
  static qb::platform::DataKey key() {
    qb::platform::DataKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
      key[i] = static_cast<unsigned char>(0xA5 ^ i);
    }
    return key;
  }
};

struct Fixture {
  Fixture() {
    const fs::path shm("/dev/shm");
    std::string pattern =
        ((fs::is_directory(shm) ? shm : fs::temp_directory_path()) / "qb-session-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    folder = pattern;
    protection = qb::platform::make_key_protection(nullptr, std::make_unique<FixedKeySource>());
    vault = std::make_unique<qb::api::SessionVault>(qb::api::session_path(folder), *protection);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  fs::path folder;
  std::unique_ptr<qb::platform::DataProtection> protection;
  std::unique_ptr<qb::api::SessionVault> vault;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string_view input = qb::fuzz::as_text(data, size);
  std::string content(input);
  if (!input.empty() && input.front() == 'P') {
    const auto sealed = fixture.protection->protect(input.substr(1), qb::settings::kSessionEntropyLabel);
    if (!sealed) {
      std::abort(); // sealing with a present key cannot fail
    }
    content = *sealed;
  }
  if (content.size() > 2 * qb::api::kSessionFileMaxBytes) {
    return 0; // refused by its size before reading; larger inputs only cost time
  }
  write_file(fixture.vault->path(), content);

  const auto loaded = fixture.vault->load();
  if (!loaded) {
    // A file that exists and cannot be read is damaged data, a seal that does not open or
    // a key out of reach; never a fault of the caller's input.
    if (loaded.error().kind == qb::api::SessionFileErrorKind::kInvalidInput) {
      std::abort();
    }
    return 0;
  }
  if (!*loaded || !qb::api::is_session_token_shape(**loaded)) {
    std::abort(); // the file exists, so it is a session or an error
  }
  if (!fixture.vault->save(**loaded)) {
    std::abort();
  }
  const auto reloaded = fixture.vault->load();
  if (!reloaded || !*reloaded || **reloaded != **loaded) {
    std::abort();
  }
  return 0;
}
