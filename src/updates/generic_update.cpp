/*
 * Parses an endpoint's JSON answer and copies its generic members into a GenericUpdate. The body
 * must be an object; then each member is found, type-checked and converted in turn, and the first
 * problem ends the read with its own reason, so a caller gets a complete result or none.
 */
#include "updates/generic_update.h"

#include <nlohmann/json.hpp>

#include "support/semver.h"
#include "support/url.h"

namespace qb::updates {
namespace {

// A null pointer means the member is absent; a member holding JSON null gives a real pointer, so
// callers test is_null separately. The pointer is valid only while the parsed body lives.
const nlohmann::json* find_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

} // namespace

Result<GenericUpdate> read_generic_update(std::string_view raw_response_json,
                                          std::string_view running_version) {
  // With exceptions off, a syntax error gives a discarded value, which the next test turns into a
  // failure.
  const auto body = nlohmann::json::parse(raw_response_json, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return fail("the update response is not a JSON object");
  }
  GenericUpdate update;
  update.raw_json = std::string(raw_response_json);
  update.current_version = std::string(running_version);

  const auto* version = find_member(body, "version");
  if (version == nullptr || !version->is_string()) {
    return fail("the update response has no version");
  }
  const auto parsed_version = SemVer::parse(version->get_ref<const std::string&>());
  if (!parsed_version) {
    return fail("the update response version is not a semantic version");
  }
  update.version = parsed_version->to_string();

  const auto* url = find_member(body, "url");
  if (url == nullptr || !url->is_string()) {
    return fail("the update response has no download URL");
  }
  const auto parsed_url = Url::parse(url->get_ref<const std::string&>());
  if (!parsed_url) {
    return fail("the update response download URL does not parse");
  }
  update.url = parsed_url->href();

  const auto* signature = find_member(body, "signature");
  if (signature == nullptr || !signature->is_string()) {
    return fail("the update response has no signature");
  }
  update.signature = signature->get<std::string>();

  // Absent and null both leave notes empty, but a wrong type, such as 5, fails the whole read.
  if (const auto* notes = find_member(body, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) {
      return fail("the update response notes are not a string");
    }
    update.notes = notes->get<std::string>();
  }
  if (const auto* pub_date = find_member(body, "pub_date"); pub_date != nullptr && !pub_date->is_null()) {
    if (!pub_date->is_string()) {
      return fail("the update response publication time is not a string");
    }
    auto instant = parse_release_timestamp(pub_date->get_ref<const std::string&>());
    if (!instant) {
      return fail("the update response publication time is not RFC 3339");
    }
    update.pub_date = *instant;
  }
  return update;
}

} // namespace qb::updates
