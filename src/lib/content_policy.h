#pragma once

// The content security policy sent as a header with every page. Its hosts come from the
// generated build settings, the same file the page build reads for each page's own <meta>
// policy, so the two lists cannot drift apart.

#include <string>
#include <string_view>
#include <vector>

namespace qb::policy {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const Directive&, const Directive&) = default;
};

using Policy = std::vector<Directive>;

// The production header policy; the script hash sources ("'sha256-...'", one per script
// asset, in the order of the script file names) follow 'self' in script-src.
Policy production_header_policy(const std::vector<std::string>& script_hash_sources);

// Directive name and sources separated by single spaces, directives by "; ".
std::string serialize(const Policy& policy);

// Reads a serialized policy back (tolerant of extra whitespace); used to compare policies.
Policy parse(std::string_view text);

// The sources of one directive, or nullptr when the policy does not declare it.
const std::vector<std::string>* find(const Policy& policy, std::string_view name);

} // namespace qb::policy
