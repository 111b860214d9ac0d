#include <string>

#include <gio/gio.h>

#include "platform/browser.h"

namespace qb::platform {
namespace {

class GioBrowserOpener final : public BrowserOpener {
public:
  Result<void> open(std::string_view url) override {
    const std::string text(url);
    // Only web pages go to the browser; any other scheme could start an arbitrary handler.
    if (text.rfind("https://", 0) != 0) {
      return fail("only https URLs are opened in the browser");
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) == FALSE) {
      std::string reason = error != nullptr ? error->message : "no default handler";
      g_clear_error(&error);
      return fail("could not launch the default browser: " + reason);
    }
    return {};
  }
};

} // namespace

std::unique_ptr<BrowserOpener> make_system_browser() {
  return std::make_unique<GioBrowserOpener>();
}

} // namespace qb::platform
