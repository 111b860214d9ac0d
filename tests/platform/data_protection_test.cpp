#include "platform/data_protection.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <qb/settings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

const std::string kLabel(qb::settings::kSessionEntropyLabel);

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// A key source held in memory, standing in for the Secret Service. The counters outlive
// the source, which make_key_protection takes over.
struct FakeCalls {
  int obtain = 0;
  int find = 0;
};

class FakeSource final : public KeySource {
public:
  FakeSource(KeySourceKind kind, std::optional<DataKey> key, std::shared_ptr<FakeCalls> calls)
      : kind_(kind), key_(key), calls_(std::move(calls)) {}

  [[nodiscard]] KeySourceKind kind() const override { return kind_; }
  Result<DataKey> obtain_key() override {
    ++calls_->obtain;
    if (!key_) {
      return fail("the fake source is unavailable");
    }
    return *key_;
  }
  Result<std::optional<DataKey>> find_key() override {
    ++calls_->find;
    return key_;
  }

private:
  KeySourceKind kind_;
  std::optional<DataKey> key_;
  std::shared_ptr<FakeCalls> calls_;
};

DataKey key_of(unsigned char fill) {
  DataKey key{};
  key.fill(fill);
  return key;
}

class DataProtectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-data-protection-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    key_file_ = key_file_path(root_ / "app");
  }
  void TearDown() override { fs::remove_all(root_); }

  [[nodiscard]] std::unique_ptr<DataProtection> file_only() const {
    return make_key_protection(nullptr, make_key_file_source(key_file_));
  }
  [[nodiscard]] std::unique_ptr<DataProtection> service_then_file(std::optional<DataKey> service_key) const {
    return make_key_protection(
        std::make_unique<FakeSource>(KeySourceKind::kSecretService, service_key, calls_),
        make_key_file_source(key_file_));
  }

  fs::path root_;
  fs::path key_file_;
  std::shared_ptr<FakeCalls> calls_ = std::make_shared<FakeCalls>();
};

TEST_F(DataProtectionTest, key_file_is_created_private_and_reused_by_a_later_run) {
  const auto first = file_only();
  EXPECT_EQ(sealing_source(*first), KeySourceKind::kKeyFile);
  struct stat status {};
  ASSERT_EQ(::stat(key_file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);

  const Result<std::string> sealed = first->protect("the session token", kLabel);
  ASSERT_TRUE(sealed) << sealed.error().reason();
  EXPECT_EQ(sealed->find("the session token"), std::string::npos);

  const std::string key_before = read_whole(key_file_);
  const auto second = file_only();
  EXPECT_EQ(read_whole(key_file_), key_before);
  const Result<std::string> opened = second->unprotect(*sealed, kLabel);
  ASSERT_TRUE(opened) << opened.error().reason();
  EXPECT_EQ(*opened, "the session token");
}

TEST_F(DataProtectionTest, round_trips_empty_and_binary_data_with_a_fresh_nonce_each_time) {
  const auto protection = file_only();
  const std::string binary("\0\xff\n\x80 tail", 9);
  for (const std::string& plaintext : {std::string(), binary, std::string(8221, 'x')}) {
    const Result<std::string> a = protection->protect(plaintext, kLabel);
    const Result<std::string> b = protection->protect(plaintext, kLabel);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(protection->unprotect(*a, kLabel), plaintext);
  }
}

TEST_F(DataProtectionTest, refuses_a_different_label) {
  const auto protection = file_only();
  const Result<std::string> sealed = protection->protect("token", kLabel);
  ASSERT_TRUE(sealed);
  std::string other_label = kLabel;
  other_label.back() = static_cast<char>(other_label.back() ^ 1);
  EXPECT_FALSE(protection->unprotect(*sealed, other_label));
  EXPECT_FALSE(protection->unprotect(*sealed, ""));
}

TEST_F(DataProtectionTest, refuses_every_damaged_blob) {
  const auto protection = file_only();
  const Result<std::string> sealed = protection->protect("token", kLabel);
  ASSERT_TRUE(sealed);
  // Magic, version, source, nonce, ciphertext and tag: a change anywhere must be caught.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{29},
                         std::size_t{30}, sealed->size() - 1}) {
    std::string damaged = *sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(protection->unprotect(damaged, kLabel)) << "byte " << at;
  }
  EXPECT_FALSE(protection->unprotect(sealed->substr(0, sealed->size() - 1), kLabel));
  EXPECT_FALSE(protection->unprotect(*sealed + "x", kLabel));
  EXPECT_FALSE(protection->unprotect("", kLabel));
  EXPECT_FALSE(protection->unprotect(sealed->substr(0, 45), kLabel));
}

TEST_F(DataProtectionTest, opens_each_blob_only_with_the_key_of_the_source_named_in_it) {
  // Both sources hold the same key bytes here, so only the binding of the source byte to the
  // ciphertext can keep a blob from being opened as the other source's.
  const auto file_protection = file_only();
  const Result<std::optional<DataKey>> file_key = make_key_file_source(key_file_)->find_key();
  ASSERT_TRUE(file_key && *file_key);
  const auto both = service_then_file(**file_key);
  EXPECT_EQ(sealing_source(*both), KeySourceKind::kSecretService);

  const Result<std::string> by_file = file_protection->protect("token", kLabel);
  const Result<std::string> by_service = both->protect("token", kLabel);
  ASSERT_TRUE(by_file && by_service);

  // A blob of the key file stays readable while the Secret Service seals new ones.
  EXPECT_EQ(both->unprotect(*by_file, kLabel), "token");
  // Without the Secret Service key a blob it sealed cannot be opened with the key file.
  EXPECT_FALSE(file_protection->unprotect(*by_service, kLabel));

  for (const std::string* sealed : {&*by_file, &*by_service}) {
    std::string relabelled = *sealed;
    relabelled[5] = static_cast<char>(relabelled[5] == 1 ? 2 : 1);
    EXPECT_FALSE(both->unprotect(relabelled, kLabel));
  }
}

TEST_F(DataProtectionTest, falls_back_to_the_key_file_once_the_preferred_source_fails) {
  const auto protection = service_then_file(std::nullopt);
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  // The failed source is asked once, at resolution, and never again.
  EXPECT_EQ(calls_->obtain, 1);
  EXPECT_EQ(calls_->find, 0);
  const Result<std::string> sealed = protection->protect("token", kLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(protection->unprotect(*sealed, kLabel), "token");
  EXPECT_EQ(calls_->obtain + calls_->find, 1);
}

TEST_F(DataProtectionTest, creates_no_key_file_while_the_preferred_source_seals) {
  const auto protection = service_then_file(key_of(7));
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kSecretService);
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(DataProtectionTest, keeps_a_malformed_key_file_and_refuses_to_seal) {
  fs::create_directories(key_file_.parent_path());
  for (const std::string& content : {std::string(), std::string("QBDK\x01", 5) + std::string(31, 'k'),
                                     std::string("QBDK\x02", 5) + std::string(32, 'k'),
                                     std::string("QBDK\x01", 5) + std::string(33, 'k')}) {
    write_whole(key_file_, content);
    const auto protection = file_only();
    EXPECT_EQ(sealing_source(*protection), std::nullopt);
    EXPECT_FALSE(protection->protect("token", kLabel));
    EXPECT_EQ(read_whole(key_file_), content);
  }
}

TEST_F(DataProtectionTest, replaces_a_leftover_temporary_key_file_of_this_process) {
  fs::create_directories(key_file_.parent_path());
  const fs::path leftover = key_file_.parent_path() /
                            ("." + key_file_.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  write_whole(leftover, "half");
  const auto protection = file_only();
  EXPECT_EQ(sealing_source(*protection), KeySourceKind::kKeyFile);
  EXPECT_FALSE(fs::exists(leftover));
}

} // namespace
} // namespace qb::platform
