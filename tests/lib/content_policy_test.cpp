#include "lib/content_policy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <qb/settings.h>

namespace {

using qb::policy::Policy;

std::string decode_entities(std::string text) {
  const std::pair<std::string, std::string> entities[] = {{"&#39;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
  }
  return text;
}

// The page's own policy from its <meta http-equiv="Content-Security-Policy"> element.
std::optional<Policy> meta_policy(const std::filesystem::path& html_file) {
  std::ifstream in(html_file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string html = buffer.str();
  const auto meta = html.find("http-equiv=\"Content-Security-Policy\"");
  if (meta == std::string::npos) {
    return std::nullopt;
  }
  const auto tag_start = html.rfind('<', meta);
  const auto tag_end = html.find('>', meta);
  const std::string tag = html.substr(tag_start, tag_end - tag_start);
  const auto content = tag.find("content=\"");
  if (content == std::string::npos) {
    return std::nullopt;
  }
  const auto value_start = content + 9;
  const auto value_end = tag.find('"', value_start);
  return qb::policy::parse(decode_entities(tag.substr(value_start, value_end - value_start)));
}

std::string dev_server_websocket_origin() {
  std::string origin(qb::settings::kDevServerOrigin);
  return "ws" + origin.substr(origin.find(':'));
}

std::vector<std::string> without(std::vector<std::string> sources, const std::string& drop) {
  std::erase(sources, drop);
  return sources;
}

TEST(ContentPolicy, header_policy_lists_every_directive_with_hashes_after_self) {
  const Policy header = qb::policy::production_header_policy({"'sha256-a'", "'sha256-b'"});
  const auto text = qb::policy::serialize(header);
  EXPECT_NE(text.find("script-src 'self' 'sha256-a' 'sha256-b'; "), std::string::npos) << text;
  EXPECT_NE(text.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(text.find("nonce"), std::string::npos);
  EXPECT_EQ(qb::policy::parse(text), header);
  const std::string expected_img = "img-src 'self' data: " + std::string(qb::settings::kImageHostGameData) +
                                   " " + std::string(qb::settings::kImageHostCommunity) + " " +
                                   std::string(qb::settings::kImageHostStats) + " " +
                                   std::string(qb::settings::kImageHostWeb);
  EXPECT_NE(text.find(expected_img), std::string::npos) << text;
}

// Each page declares its own policy; this compares it with the header policy built from the
// same settings, directive by directive, allowing exactly the documented differences.
TEST(ContentPolicy, page_meta_policies_agree_with_the_header_policy) {
  const std::filesystem::path dist = std::filesystem::path(QB_BINARY_DIR) / "web-dist";
  if (!std::filesystem::exists(dist / "index.html")) {
    GTEST_SKIP() << "the pages are not built in this configuration";
  }
  const Policy header = qb::policy::production_header_policy({});
  const std::string dev_ws = dev_server_websocket_origin();
  const std::string ipc(qb::settings::kIpcOrigin);

  struct PageCase {
    const char* file;
    bool restricted; // style, images and connections limited to the page origin and the shell
    bool frame_ancestors;
  };
  const PageCase pages[] = {
      {"index.html", true, true},
      {"update.html", true, true},
      {"about.html", true, false},
      {"client.html", false, false},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.file);
    const auto meta = meta_policy(dist / page.file);
    ASSERT_TRUE(meta.has_value()) << "no Content-Security-Policy meta element";
    EXPECT_EQ(qb::policy::find(*meta, "frame-ancestors") != nullptr, page.frame_ancestors);

    for (const auto& directive : header) {
      if (directive.name == "frame-ancestors") {
        continue;
      }
      const auto* sources = qb::policy::find(*meta, directive.name);
      ASSERT_NE(sources, nullptr) << directive.name;
      std::vector<std::string> expected = directive.sources;
      if (page.restricted && directive.name == "style-src") {
        expected = {"'self'"};
      } else if (page.restricted && directive.name == "img-src") {
        expected = {"'self'", "data:"};
      } else if (page.restricted && directive.name == "connect-src") {
        expected = {"'self'", "ipc:", ipc};
      }
      if (directive.name == "connect-src") {
        EXPECT_NE(std::find(sources->begin(), sources->end(), dev_ws), sources->end());
        EXPECT_EQ(without(*sources, dev_ws), expected) << directive.name;
      } else {
        EXPECT_EQ(*sources, expected) << directive.name;
      }
    }
    EXPECT_EQ(meta->size(), header.size() - (page.frame_ancestors ? 0 : 1)) << "unexpected extra directives";
  }
}

} // namespace
