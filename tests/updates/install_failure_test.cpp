/*
 * Follows the note about a failed installation along its whole path: its JSON text is parsed,
 * worded as one sentence, loaded at start-up, and used to turn an update offer into a failed one.
 * The parsing and wording tests call plain functions on values. The others write the note into the
 * folder of an UpdaterRig and call restore_install_failure before any release check, because the
 * check is expected to see what start-up loaded. Starting the installation is then expected to
 * clear the note both in memory and on disk.
 */
#include "updates/install_failure.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "updater_fixture.h"
#include "updates/updater.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using t::ReleaseSpec;
using t::UpdaterRig;

// Binary mode keeps the bytes as given, so a line feed is not translated on Windows. The stream is
// a temporary, so the file is closed at the end of the statement, before the code under test opens
// or deletes it.
void write_note(const std::filesystem::path& folder, const std::string& text) {
  std::ofstream(folder / kInstallFailureFile, std::ios::binary) << text;
}

TEST(InstallFailureNote, reads_only_what_the_installer_guard_writes) {
  struct Case {
    const char* text;
    // Without a value the text must be refused as a whole; no partly filled note is accepted.
    std::optional<InstallFailureNote> expected;
  };
  // The accepted rows cover the five reasons, a pre-release version, members in swapped order and
  // a trailing line feed. The refused rows show that the format is exact: an extra member is as
  // wrong as a missing one, and a version must be full SemVer, so neither "1.3" nor a text with a
  // path in it passes.
  const Case cases[] = {
      {R"({"version":"1.3.0","reason":"no-space"})",
       InstallFailureNote{"1.3.0", InstallFailureReason::kNoSpace}},
      {R"({"version":"1.3.0-rc.1","reason":"still-running"})",
       InstallFailureNote{"1.3.0-rc.1", InstallFailureReason::kStillRunning}},
      {R"({"reason":"busy","version":"2.0.0"})", InstallFailureNote{"2.0.0", InstallFailureReason::kBusy}},
      {R"({"version":"1.3.0","reason":"damaged"})",
       InstallFailureNote{"1.3.0", InstallFailureReason::kDamaged}},
      {"{\"version\":\"1.3.0\",\"reason\":\"failed\"}\n",
       InstallFailureNote{"1.3.0", InstallFailureReason::kFailed}},
      {R"({"version":"1.3.0","reason":"disk on fire"})", std::nullopt},
      {R"({"version":"1.3","reason":"failed"})", std::nullopt},
      {R"({"version":"../1.3.0","reason":"failed"})", std::nullopt},
      {R"({"version":130,"reason":"failed"})", std::nullopt},
      {R"({"version":"1.3.0"})", std::nullopt},
      {R"({"version":"1.3.0","reason":"failed","detail":"x"})", std::nullopt},
      {R"(["1.3.0","failed"])", std::nullopt},
      {R"({"version":"1.3.0","reason":"fail)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto note = parse_install_failure(c.text);
    if (c.expected) {
      // ASSERT rather than EXPECT, because *note on the next line must not be evaluated after a
      // failed parse.
      ASSERT_TRUE(note) << note.error().reason();
      EXPECT_EQ(*note, *c.expected);
    } else {
      EXPECT_FALSE(note);
    }
  }
}

TEST(InstallFailureNote, each_reason_is_one_sentence_naming_the_version_and_why) {
  std::set<std::string> seen;
  for (const auto reason :
       {InstallFailureReason::kNoSpace, InstallFailureReason::kStillRunning, InstallFailureReason::kBusy,
        InstallFailureReason::kDamaged, InstallFailureReason::kFailed}) {
    const auto text = install_failure_sentence(InstallFailureNote{"1.3.0", reason}).text();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("Quenbrastile 1.3.0"), std::string::npos);
    EXPECT_NE(text.find("the version you had started again"), std::string::npos);
    EXPECT_EQ(text.back(), '.');
    // The dots inside 1.3.0 do not match, since no space follows them.
    EXPECT_EQ(text.find(". "), std::string::npos); // one sentence
    seen.insert(text);
  }
  // The set drops duplicates, so five entries mean that no two reasons share a sentence.
  EXPECT_EQ(seen.size(), 5U);
  EXPECT_NE(install_failure_sentence(InstallFailureNote{"1.3.0", InstallFailureReason::kNoSpace})
                .text()
                .find("not enough free disk space"),
            std::string::npos);
}

TEST(InstallFailureNote, start_up_keeps_a_note_about_a_newer_release_and_removes_the_rest) {
  struct Case {
    const char* name;
    std::optional<std::string> text; // nothing: no file
    bool loaded;
    // In each row below this equals loaded: a note that start-up does not take over must not stay
    // on disk either.
    bool file_stays;
  };
  // One byte past the limit, the smallest size that counts as too large.
  const std::string big(kInstallFailureMaxBytes + 1, ' ');
  const Case cases[] = {
      {"a newer release", R"({"version":"1.3.0","reason":"no-space"})", true, true},
      {"the running version (the update took place)",
       R"({"version":")" + t::kHwRunning + R"(","reason":"failed"})", false, false},
      {"an older release", R"({"version":"0.1.0","reason":"failed"})", false, false},
      {"not a note", R"({"version":"1.3.0"})", false, false},
      {"too large to be a note", big, false, false},
      {"no note", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that a note loaded for one row is not seen by the next.
    UpdaterRig rig;
    if (c.text) {
      write_note(rig.folder.path(), *c.text);
    }
    restore_install_failure(rig.context.high_water);
    EXPECT_EQ(rig.fields().install_failure.has_value(), c.loaded);
    EXPECT_EQ(std::filesystem::exists(rig.folder.path() / kInstallFailureFile), c.file_stays);
    // Reading the note sends nothing to the pages by itself.
    EXPECT_TRUE(rig.run.sink.records().empty());
  }
}

TEST(InstallFailureNote, the_failed_release_is_offered_as_a_failed_installation_until_the_user_retries) {
  UpdaterRig rig;
  write_note(rig.folder.path(), R"({"version":"1.3.0","reason":"no-space"})");
  restore_install_failure(rig.context.high_water);

  // The default release is 1.3.0, as the version check below confirms. It has to equal the version
  // in the note for the offer to be reported as failed.
  rig.answer_release(ReleaseSpec{});
  const auto record = rig.check_now(CheckKind::kAutomatic);
  ASSERT_TRUE(record) << record.error().text();
  // Not "available": the Update page would install it again by itself and fail the same way.
  EXPECT_EQ(record->status, UpdateStatus::kFailed);
  ASSERT_TRUE(record->error);
  EXPECT_EQ(*record->error, install_failure_sentence({"1.3.0", InstallFailureReason::kNoSpace}));
  // A failed offer must stay installable, otherwise the retry at the end of this test could not
  // start.
  EXPECT_TRUE(record->can_install);
  ASSERT_TRUE(record->update);
  EXPECT_EQ(record->update->version, "1.3.0");
  // The Update window opens to say so, as for any offer at start-up.
  EXPECT_EQ(rig.windows.moves(), (std::vector<std::string>{"open-update"}));

  // "Retry update": the installation starts and the note is gone, in memory and on disk.
  ASSERT_TRUE(begin_install(rig.context));
  // Both copies have to go. A file left behind would be loaded again at the next start-up for as
  // long as 1.3.0 is newer than the running version.
  EXPECT_FALSE(rig.fields().install_failure);
  EXPECT_FALSE(std::filesystem::exists(rig.folder.path() / kInstallFailureFile));
}

TEST(InstallFailureNote, a_note_about_another_release_changes_nothing_about_this_offer) {
  UpdaterRig rig;
  // The note names 1.2.5 while the offer is 1.3.0, so the check must report the offer as it would
  // without a note.
  write_note(rig.folder.path(), R"({"version":"1.2.5","reason":"no-space"})");
  restore_install_failure(rig.context.high_water);
  rig.answer_release(ReleaseSpec{});
  const auto record = rig.check_now(CheckKind::kAutomatic);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->status, UpdateStatus::kAvailable);
  EXPECT_FALSE(record->error);
}

} // namespace
} // namespace qb::updates
