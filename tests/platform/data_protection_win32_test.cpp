#include "platform/data_protection_win32.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <qb/settings.h>
#include <windows.h>

#include "platform/data_protection.h"
#include "wine.h"

namespace qb::platform {
namespace {

const std::string kLabel(qb::settings::kSessionEntropyLabel);

TEST(DpapiProtection, round_trips_empty_and_binary_data_and_hides_the_plaintext) {
  const auto protection = open_user_data_protection("unused");
  const std::string binary("quenbrastile.desktop-auth.v1\n\0\xff token", 37);
  for (const std::string& plaintext : {std::string(), binary, std::string(8221, 'k')}) {
    SCOPED_TRACE(plaintext.size());
    const auto sealed = protection->protect(plaintext, kLabel);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().reason();
    EXPECT_FALSE(sealed->empty());
    if (!plaintext.empty()) {
      EXPECT_EQ(sealed->find(plaintext), std::string::npos);
    }
    const auto opened = protection->open(*sealed, kLabel);
    ASSERT_TRUE(opened.has_value()) << opened.error().reason;
    EXPECT_EQ(*opened, plaintext);
  }
  // Each sealing is fresh: the same plaintext never gives the same bytes twice.
  EXPECT_NE(*protection->protect(binary, kLabel), *protection->protect(binary, kLabel));
}

TEST(DpapiProtection, refuses_another_label_and_every_damaged_blob_as_unreadable) {
  const auto protection = open_user_data_protection("unused");
  const auto sealed = protection->protect("secret token", kLabel);
  ASSERT_TRUE(sealed.has_value());

  std::string flipped = *sealed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  std::string last_flipped = *sealed;
  last_flipped.back() = static_cast<char>(last_flipped.back() ^ 0x80);
  struct Case {
    const char* name;
    std::string blob;
    std::string label;
  };
  const Case cases[] = {
      {"another label", *sealed, std::string(kLabel).replace(0, 1, "X")},
      {"no label", *sealed, ""},
      {"a changed byte in the middle", flipped, kLabel},
      {"a changed last byte", last_flipped, kLabel},
      {"cut short", sealed->substr(0, sealed->size() - 1), kLabel},
      {"empty", "", kLabel},
      {"not a blob at all", "quenbrastile.desktop-auth.v1\nplain", kLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.blob == flipped && qb::testing::running_under_wine()) {
      continue; // Wine's DPAPI does not authenticate every header byte of the blob, as Windows does.
    }
    const auto opened = protection->open(c.blob, c.label);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, UnprotectFailure::kUnreadable);
    EXPECT_FALSE(opened.error().reason.empty());
  }
}

// A session file is deleted at start-up only for an unreadable failure; every other kind keeps it
// for a later start. So only the codes that say the bytes themselves are wrong may delete.
TEST(DpapiProtection, deletes_only_for_failures_that_say_the_bytes_are_wrong) {
  struct Case {
    const char* name;
    std::uint32_t code;
    UnprotectFailure kind;
  };
  const auto hresult = [](HRESULT value) { return static_cast<std::uint32_t>(value); };
  const Case cases[] = {
      {"not a protected blob", ERROR_INVALID_DATA, UnprotectFailure::kUnreadable},
      {"bad data (another label, damage)", hresult(NTE_BAD_DATA), UnprotectFailure::kUnreadable},
      {"a failed integrity check", hresult(NTE_BAD_SIGNATURE), UnprotectFailure::kUnreadable},
      {"an unknown blob version", hresult(NTE_BAD_VER), UnprotectFailure::kUnreadable},
      {"the master key not usable now", hresult(NTE_BAD_KEY_STATE), UnprotectFailure::kKeyUnavailable},
      {"the master key not there (not roamed in yet)", hresult(NTE_NO_KEY),
       UnprotectFailure::kKeyUnavailable},
      {"the key file not there yet", ERROR_FILE_NOT_FOUND, UnprotectFailure::kKeyUnavailable},
      {"the user's logon session not ready", ERROR_NO_SUCH_LOGON_SESSION, UnprotectFailure::kKeyUnavailable},
      {"low memory", ERROR_NOT_ENOUGH_MEMORY, UnprotectFailure::kSystem},
      {"low memory, as the provider says it", hresult(NTE_NO_MEMORY), UnprotectFailure::kSystem},
      {"out of memory", ERROR_OUTOFMEMORY, UnprotectFailure::kSystem},
      {"the protection service not answering", RPC_S_SERVER_UNAVAILABLE, UnprotectFailure::kSystem},
      {"the protection service too busy", RPC_S_SERVER_TOO_BUSY, UnprotectFailure::kSystem},
      {"the call to the service failed", RPC_S_CALL_FAILED, UnprotectFailure::kSystem},
      {"access denied", ERROR_ACCESS_DENIED, UnprotectFailure::kSystem},
      {"a time-out", ERROR_TIMEOUT, UnprotectFailure::kSystem},
      {"a code nobody listed", 0x7FFF1234U, UnprotectFailure::kSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_unprotect_error(c.code), c.kind);
  }
}

} // namespace
} // namespace qb::platform
