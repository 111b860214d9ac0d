#include <climits>
#include <memory>
#include <string>

#include <windows.h>
// The header below needs windows.h before it.
#include <dpapi.h>

#include "platform/data_protection.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

// A buffer DPAPI allocated, released with LocalFree as soon as its bytes are copied.
struct LocalFreeDeleter {
  void operator()(BYTE* bytes) const noexcept { LocalFree(bytes); }
};
using LocalBuffer = std::unique_ptr<BYTE, LocalFreeDeleter>;

DATA_BLOB blob_of(std::string_view bytes) {
  // DPAPI's input parameters are not const, but it only reads them.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The system's data protection for the current user: CryptProtectData bound to the user's
// logon credentials (no machine-wide scope), the label as the optional entropy, no description
// and never a prompt. Each call stands alone, so any thread may call at any time.
class DpapiProtection final : public DataProtection {
public:
  [[nodiscard]] Result<std::string> protect(std::string_view plaintext,
                                            std::string_view label) const override {
    if (plaintext.size() > UINT_MAX || label.size() > UINT_MAX) {
      return fail("the data is too large for the system's data protection");
    }
    DATA_BLOB in = blob_of(plaintext);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
        FALSE) {
      return fail(win32::error_text("CryptProtectData failed", GetLastError()));
    }
    const LocalBuffer owned(out.pbData);
    if (out.pbData == nullptr || out.cbData == 0) {
      return fail("DPAPI returned an empty desktop session payload");
    }
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }

  [[nodiscard]] Result<std::string> unprotect(std::string_view sealed,
                                              std::string_view label) const override {
    if (sealed.size() > UINT_MAX || label.size() > UINT_MAX) {
      return fail("the data is too large for the system's data protection");
    }
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB entropy = blob_of(label);
    DATA_BLOB out{};
    if (CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
        FALSE) {
      return fail(win32::error_text("CryptUnprotectData failed", GetLastError()));
    }
    const LocalBuffer owned(out.pbData);
    if (out.cbData == 0) {
      return std::string();
    }
    if (out.pbData == nullptr) {
      return fail("CryptUnprotectData returned no data");
    }
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
  // open() keeps the base behaviour: the system does not say why a blob could not be opened,
  // and a blob it refuses (another user, another machine, another label, damage) never opens.
};

} // namespace

std::unique_ptr<DataProtection> open_user_data_protection(const std::filesystem::path& /*app_data_dir*/) {
  // DPAPI keeps its keys in the user's profile; nothing of ours lives in the data folder.
  return std::make_unique<DpapiProtection>();
}

} // namespace qb::platform
