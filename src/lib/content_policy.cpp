/*
 * Builds a content security policy as an ordered list of directives and converts such lists to and
 * from header text. Text from serialize parses back to the same list as long as every name is
 * non-empty and no name or source holds whitespace or a semicolon. Lookup works on a built or a
 * parsed list alike.
 */
#include "lib/content_policy.h"

#include <qb/settings.h>

namespace qb::policy {
namespace {

std::string s(std::string_view v) {
  return std::string(v);
}

} // namespace

Policy production_header_policy(const std::vector<std::string>& script_hash_sources) {
  std::vector<std::string> script_src{"'self'"};
  // Hash sources are copied unchanged and serialize adds no quotes, so callers must pass them
  // already single-quoted.
  script_src.insert(script_src.end(), script_hash_sources.begin(), script_hash_sources.end());
  return {
      {"default-src", {"'self'"}},
      {"base-uri", {"'none'"}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"form-action", {"'none'"}},
      {"script-src", std::move(script_src)},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "data:", s(settings::kImageHostGameData), s(settings::kImageHostCommunity),
        s(settings::kImageHostStats), s(settings::kImageHostWeb)}},
      {"connect-src",
       {"'self'", "ipc:", s(settings::kIpcOrigin), s(settings::kRealtimeWs), s(settings::kRealtimeRest)}},
  };
}

std::string serialize(const Policy& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) {
      out += "; ";
    }
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

Policy parse(std::string_view text) {
  Policy policy;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    // Without this case npos + 1 would wrap to 0 and the last part would be read forever.
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    Directive directive;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) {
        ++i;
      }
      const std::size_t start = i;
      while (i < part.size() && !is_space(part[i])) {
        ++i;
      }
      // Trailing whitespace leaves i equal to start, which must not count as a token.
      if (i > start) {
        if (directive.name.empty()) {
          directive.name = std::string(part.substr(start, i - start));
        } else {
          directive.sources.emplace_back(part.substr(start, i - start));
        }
      }
    }
    // Blank parts vanish, so "a b;; c" gives two directives.
    if (!directive.name.empty()) {
      policy.push_back(std::move(directive));
    }
  }
  return policy;
}

// The first duplicate wins and case matters. The pointer refers into `policy`; null means absent,
// an empty list means no sources.
const std::vector<std::string>* find(const Policy& policy, std::string_view name) {
  for (const auto& directive : policy) {
    if (directive.name == name) {
      return &directive.sources;
    }
  }
  return nullptr;
}

} // namespace qb::policy
