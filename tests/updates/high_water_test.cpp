/*
 * Follows the stored high-water record through its life: the file format, the steps of a write,
 * the comparison made after a verified check, and the restore at start-up. Releases come from the
 * fixture, become records with record_of, and go through the updater's write, read, advance and
 * restore functions; the checks then look at the file on disk and at the fields and events of a
 * ProgramRun. Many tests are tables whose rows each change one thing, often in a folder of their
 * own so that nothing carries over. Failure reasons are compared as exact text, so rewording one
 * in the updater also means changing it here.
 */
#include "updates/high_water.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "high_water_fixture.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using t::has_deadline_reason;
using t::ManualClock;
using t::ProgramRun;
using t::ReleaseSpec;
using Json = nlohmann::ordered_json;

// Reads in binary mode so the bytes can be compared exactly; a file that cannot be opened gives an
// empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Overwrites the file directly, without the validation and temporary file of write_high_water, so
// a test can place content on disk that the updater would refuse to write.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// GoogleTest makes a new object for each test, so folder, clock and keys start afresh. The program
// runs are given the key of signer_; stranger_ makes signatures that do not verify under it.
class HighWaterTest : public ::testing::Test {
protected:
  std::filesystem::path file() const { return folder_.path() / kHighWaterFileName; }

  // Verifies at the clock's present wall time. A test that wants a deadline still unreached in the
  // release must call this before it moves clock_.
  VerifiedRelease release(ReleaseSpec wanted = {}) {
    return t::verified_release(signer_, wanted, clock_.wall_now());
  }

  t::TempFolder folder_;
  t::TestSigningKey signer_ = t::make_signing_key(7);
  t::TestSigningKey stranger_ = t::make_signing_key(8);
  ManualClock clock_;
};

// ---- The file format -------------------------------------------------------------------------

TEST_F(HighWaterTest, writes_compact_json_in_member_order_and_reads_it_back) {
  const HighWaterRecord record = t::record_of(release(), true);
  ASSERT_TRUE(write_high_water(file(), record)) << "write";

  // Put together by hand and not with serialize_high_water_record, so a change in member order or
  // spacing shows up. The digest and the base64 texts need no JSON escaping and can be inserted as
  // they are.
  const std::string expected =
      R"({"schemaVersion":2,"version":"1.3.0","payloadSha256":")" + record.payload_sha256 +
      R"(","mandatoryDeadlineReached":true,"signedManifest":")" + record.signed_manifest +
      R"(","manifestSignature":")" + record.manifest_signature + R"("})";
  EXPECT_EQ(read_text(file()), expected);
  const HighWaterRead read = read_high_water(file());
  ASSERT_EQ(read.kind, HighWaterReadKind::kValid) << read.detail;
  EXPECT_EQ(*read.record, record);
  // Nothing but the record is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(HighWaterTest, reads_a_missing_file_as_absent_and_an_unopenable_one_as_a_read_failure) {
  EXPECT_EQ(read_high_water(file()).kind, HighWaterReadKind::kAbsent);
  // A folder at the file's path exists but cannot be read as a file. Unlike removed permissions,
  // this also fails for a privileged user.
  std::filesystem::create_directory(file());
  EXPECT_EQ(read_high_water(file()).kind, HighWaterReadKind::kReadFailure);
}

TEST_F(HighWaterTest, accepts_a_file_of_exactly_the_limit_and_refuses_one_byte_more_as_invalid) {
  const std::string json = serialize_high_water_record(t::record_of(release())).value();
  // JSON allows whitespace after the value, which pads the record to any length.
  const struct {
    std::size_t size;
    HighWaterReadKind kind;
  } cases[] = {{kHighWaterMaxBytes, HighWaterReadKind::kValid},
               {kHighWaterMaxBytes + 1, HighWaterReadKind::kInvalid},
               {4 * kHighWaterMaxBytes, HighWaterReadKind::kInvalid}};
  for (const auto& c : cases) {
    // The serialized record must be shorter than the limit, as the subtraction is unsigned. The
    // first two rows differ by a single space, so only the size can explain their different
    // results.
    write_text(file(), json + std::string(c.size - json.size(), ' '));
    EXPECT_EQ(read_high_water(file()).kind, c.kind) << c.size;
  }
}

TEST_F(HighWaterTest, refuses_every_record_that_breaks_the_format) {
  const HighWaterRecord good = t::record_of(release());
  const Json base = Json::parse(serialize_high_water_record(good).value());
  // Works on a copy of base, so a case breaks one member and the rest of the record stays valid.
  const auto with = [&base](const char* name, Json value) {
    Json j = base;
    j[name] = std::move(value);
    return j.dump();
  };
  const auto without = [&base](const char* name) {
    Json j = base;
    j.erase(name);
    return j.dump();
  };
  std::string upper_digest = good.payload_sha256;
  // The digest keeps its value and changes only its letter case, so the row tests the required
  // spelling. The unsigned char parameter keeps toupper within its defined range.
  std::transform(upper_digest.begin(), upper_digest.end(), upper_digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string repeated = base.dump();
  // Position 1 is just after the opening brace. The second version member is inserted as text
  // because assigning through a Json object would replace the first one; both values are equal, so
  // the repetition alone must cause the refusal.
  repeated.insert(1, R"("version":"1.3.0",)");
  // A lenient base64 decoder would skip this line break and get the same payload, so the row shows
  // that the stored text itself is checked. The JSON stays valid, because dump() escapes the
  // break.
  const std::string wrapped = good.signed_manifest.substr(0, 76) + "\n" + good.signed_manifest.substr(76);

  // In nlohmann JSON 2.0 compares equal to 2, so the float row needs a check of the member's type
  // and not just of its value. The rows with text after the object hold a complete valid record
  // first, so a reader that stopped at its closing brace would accept them.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"schemaVersion 1", with("schemaVersion", 1)},
      {"schemaVersion 256", with("schemaVersion", 256)},
      {"schemaVersion -2", with("schemaVersion", -2)},
      {"schemaVersion as a float", with("schemaVersion", 2.0)},
      {"schemaVersion as a string", with("schemaVersion", "2")},
      {"a pre-release version", with("version", "1.3.0-rc.1")},
      {"a version that is no version", with("version", "1.3")},
      {"upper-case digest", with("payloadSha256", upper_digest)},
      {"a digest one digit short", with("payloadSha256", good.payload_sha256.substr(1))},
      {"the deadline flag as a string", with("mandatoryDeadlineReached", "true")},
      {"an extra member", with("installedAt", "2025-02-01T00:00:00Z")},
      {"a missing member", without("manifestSignature")},
      {"a repeated member", repeated},
      {"a line break in the signed manifest", with("signedManifest", wrapped)},
      {"an empty signed manifest", with("signedManifest", "")},
      {"a signature that is no minisign signature", with("manifestSignature", qb::base64_encode("hello"))},
      {"not JSON", "{\"schemaVersion\":2"},
      {"something after the record", base.dump() + "{}"},
      {"an array", "[" + base.dump() + "]"},
      {"bytes that are not UTF-8", with("version", "1.3.0") + "\xff"},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    const HighWaterRead read = read_high_water(file());
    EXPECT_EQ(read.kind, HighWaterReadKind::kInvalid) << c.name;
  }
  // The validation alone gives the one sentence.
  HighWaterRecord bad = good;
  bad.schema_version = 1;
  EXPECT_EQ(validate_high_water_record(bad).error().reason(),
            "The persisted updater high-water mark was invalid.");
}

TEST_F(HighWaterTest, restoring_verifies_the_record_against_its_own_signed_payload) {
  const VerifiedRelease r = release();
  const ManifestSettings settings{t::kHwDomainLine, t::kHwHostSuffix};
  const std::string key = t::public_key_field(signer_);
  // The unedited record must restore first; otherwise the cases below could fail for a reason that
  // has nothing to do with their edit.
  ASSERT_TRUE(restore_high_water(t::record_of(r), key, settings));

  // Verified under its own domain line and signed with the right key, so the domain is the only
  // thing wrong with it when it is restored under the usual settings.
  const VerifiedRelease other_domain =
      release(ReleaseSpec().with_domain("quenbrastile-other-domain-line-1\n"));
  // The edits keep the record well formed: 1.3.1 is a stable version, and 64 letters a have the
  // form of a digest. That way the mismatch with the signed payload is what gets reported, and not
  // the format error.
  const struct {
    const char* name;
    std::function<void(HighWaterRecord&)> edit;
    std::string key;
    const char* reason;
  } cases[] = {
      {"a version that is not the payload's", [](HighWaterRecord& h) { h.version = "1.3.1"; }, key,
       "The persisted updater version did not match its signed payload."},
      {"a digest of other bytes", [](HighWaterRecord& h) { h.payload_sha256 = std::string(64, 'a'); }, key,
       "The persisted updater payload digest did not match."},
      {"a record signed by another key", [](HighWaterRecord&) {}, t::public_key_field(stranger_),
       "The update manifest signature was invalid."},
      {"a payload for another domain",
       [&other_domain](HighWaterRecord& h) { h = t::record_of(other_domain); }, key,
       "The update manifest had the wrong domain."},
  };
  for (const auto& c : cases) {
    HighWaterRecord record = t::record_of(r);
    c.edit(record);
    const auto restored = restore_high_water(record, c.key, settings);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error().reason(), c.reason) << c.name;
  }
}

// ---- Writing ----------------------------------------------------------------------------------

#if !defined(_WIN32)
// Lowers the file size limit for the process so the next write fails part-way, as on a full
// disk. SIGXFSZ is ignored meanwhile so the write reports EFBIG instead of ending the process.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Lowers only the soft limit. A process without privileges cannot raise its hard limit again,
    // so lowering that too would make the destructor's restore fail.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Lifts the limit before bringing the old signal handler back; in the other order a write in
  // between could still exceed the limit and end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

TEST_F(HighWaterTest, write_failures_name_their_step_and_never_touch_the_previous_record) {
  const HighWaterRecord good = t::record_of(release());
  // Has to equal the temporary name that write_high_water uses, since one case blocks that path
  // and later checks look for it. It holds the process id, so a second write by this process meets
  // the file left by the first.
  const std::string temp_name =
      "." + std::string(kHighWaterFileName) + "." + std::to_string(::getpid()) + ".tmp";
  HighWaterRecord huge = good;
  // Build metadata after the plus sign does not make a pre-release, so validation passes; its
  // length alone takes the record past the limit.
  huge.version = "1.3.0+" + std::string(kHighWaterMaxBytes, 'b'); // still a valid stable version
  HighWaterRecord invalid = good;
  invalid.payload_sha256 = "not a digest";

  // prepare receives an empty folder, sets up one obstacle and returns the path to write. A bare
  // file name has no parent path, so the first row stops before a folder is created. /proc/self
  // exists but refuses new files even to a privileged user, so that row fails when the temporary
  // file is created.
  const struct {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare; // returns the target
    HighWaterRecord record;
    const char* reason;
  } cases[] = {
      {"no parent folder", [](const auto&) { return std::filesystem::path(kHighWaterFileName); }, good,
       "The updater state directory was unavailable."},
      {"the folder is a file",
       [](const auto& dir) {
         // blocker is an ordinary file, so no folder can be created beneath it.
         write_text(dir / "blocker", "x");
         return dir / "blocker" / "sub" / kHighWaterFileName;
       },
       good, "The updater state directory could not be created."},
      {"an invalid record", [](const auto& dir) { return dir / kHighWaterFileName; }, invalid,
       "The persisted updater high-water mark was invalid."},
      {"a record over the size limit", [](const auto& dir) { return dir / kHighWaterFileName; }, huge,
       "The updater high-water mark was too large."},
      {"a stale temporary path that cannot be removed",
       [&temp_name](const auto& dir) {
         // A remove that is not recursive fails on a folder with content, so the stale path stays
         // in the way.
         std::filesystem::create_directories(dir / temp_name / "inside");
         return dir / kHighWaterFileName;
       },
       good, "A stale updater state file could not be removed."},
      {"a folder that refuses new files",
       [](const auto&) { return std::filesystem::path("/proc/self") / kHighWaterFileName; }, good,
       "The updater high-water mark could not be created."},
      {"a target that cannot be replaced",
       [](const auto& dir) {
         // A file cannot be renamed over a folder with content, so the write gets as far as the
         // rename and fails there.
         std::filesystem::create_directories(dir / "occupied" / kHighWaterFileName / "inside");
         return dir / "occupied" / kHighWaterFileName;
       },
       good, "The updater high-water mark could not be committed."},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because the obstacles of one would spoil the next.
    t::TempFolder dir;
    const auto target = c.prepare(dir.path());
    const auto written = write_high_water(target, c.record);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().reason(), c.reason) << c.name;
  }

  // A write that fails half-way leaves the previous record whole; the temporary file stays and
  // the next write of this process clears it. (Windows has no per-process file size limit to
  // make a write fail half-way.)
#if !defined(_WIN32)
  ASSERT_TRUE(write_high_water(file(), good));
  HighWaterRecord next = t::record_of(release(ReleaseSpec().with_version("1.4.0")));
  {
    // The digest alone has 64 characters, so the record cannot fit into 64 bytes. The limit holds
    // for the whole process, so the block is kept as short as possible.
    FileSizeLimit limit(64);
    const auto written = write_high_water(file(), next);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason(), "The updater high-water mark could not be written.");
  }
  EXPECT_EQ(*read_high_water(file()).record, good);
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / temp_name));
  // The limit ended with the block above, so this write can finish: it removes the leftover and
  // then puts 1.4.0 in force.
  ASSERT_TRUE(write_high_water(file(), next));
  EXPECT_EQ(*read_high_water(file()).record, next);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / temp_name));
#endif
}

// The rename is the commit: once it happened, a folder flush that fails still leaves the new
// record in force, and the callers must treat it as written. Earlier steps leave the old one.
TEST_F(HighWaterTest, a_write_counts_as_committed_once_the_rename_happened) {
  const HighWaterRecord good = t::record_of(release());
  const HighWaterRecord next = t::record_of(release(ReleaseSpec().with_version("1.4.0")));
  // Makes a replacer that reports a failure at the given step. For the folder flush it first does
  // the real replacement, so the new content is on disk when the error comes back; for the other
  // steps it leaves the target alone.
  const auto failing_at = [](platform::FileStep step) -> FileReplacer {
    return [step](const std::filesystem::path& target, const std::filesystem::path& temp,
                  std::string_view content) -> Result<void, platform::FileError> {
      if (step == platform::FileStep::kFlushFolder) {
        // If the real replacement fails, its own error is passed on, so the case cannot look
        // committed when nothing was replaced.
        if (auto replaced = platform::replace_file(target, temp, content); !replaced) {
          return replaced;
        }
      }
      return unexpected(platform::FileError(step, "injected"));
    };
  };
  struct Case {
    platform::FileStep step;
    bool committed;
  };
  const Case cases[] = {
      {platform::FileStep::kCreate, false}, {platform::FileStep::kWrite, false},
      {platform::FileStep::kFlush, false},  {platform::FileStep::kClose, false},
      {platform::FileStep::kRename, false}, {platform::FileStep::kFlushFolder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // Puts 1.3.0 back through the ordinary replacer, so each step starts from the same record.
    ASSERT_TRUE(write_high_water(file(), good));
    const auto written = write_high_water(file(), next, failing_at(c.step));
    EXPECT_EQ(written.has_value(), c.committed);
    EXPECT_EQ(*read_high_water(file()).record, c.committed ? next : good);
  }

  // The deadline commit goes through the same rule: recorded, not failed, not retried.
  std::filesystem::remove(file());
  ProgramRun run(folder_.path(), signer_, clock_);
  VerifiedRelease offered = release();
  ASSERT_TRUE(advance_high_water(run.context, offered, run.context.public_key));
  run.offer(offered, false);
  // Set only after advance_high_water has written the first record the ordinary way, so the
  // injected error hits just the deadline commit.
  run.context.replace_file = failing_at(platform::FileStep::kFlushFolder);
  EXPECT_EQ(commit_deadline(run.context, "1.3.0", offered.payload_sha256), DeadlineCommit::kCommitted);
  // The commit must show both in memory and, two checks further on, in the file, and the offer
  // must remain available in spite of the reported error.
  EXPECT_TRUE(run.fields().pending_high_water->deadline_committed);
  EXPECT_EQ(run.fields().status.status, UpdateStatus::kAvailable);
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
}

// ---- Anti-rollback after each check ----------------------------------------------------------

TEST_F(HighWaterTest, the_first_verified_check_creates_the_record) {
  ProgramRun run(folder_.path(), signer_, clock_);
  VerifiedRelease r = release();
  const auto flag = advance_high_water(run.context, r, run.context.public_key);
  ASSERT_TRUE(flag) << flag.error().reason();
  // The flag tells whether the deadline was reached; this release has none, so it is false.
  EXPECT_FALSE(*flag);
  EXPECT_EQ(*read_high_water(file()).record, t::record_of(r));
}

TEST_F(HighWaterTest, compares_each_verified_release_with_the_recorded_one) {
  // An empty spec is the default release 1.3.0. SemVer ignores build metadata when ordering, so
  // 1.3.0+rebuild is neither older nor newer than 1.3.0 and is caught only because the version
  // text or payload differs. file_version is what the file must hold afterwards.
  const struct {
    const char* name;
    ReleaseSpec recorded;
    ReleaseSpec checked;
    const char* reason; // nullptr: accepted
    std::string file_version;
  } cases[] = {
      {"a newer release", {}, ReleaseSpec().with_version("1.4.0"), nullptr, "1.4.0"},
      {"the same release", {}, {}, nullptr, "1.3.0"},
      {"an older release, although newer than the running version",
       {},
       ReleaseSpec().with_version("1.2.9"),
       "The signed manifest was older than the high-water mark.",
       "1.3.0"},
      {"equal precedence, other text",
       {},
       ReleaseSpec().with_version("1.3.0+rebuild"),
       "The signed manifest changed at an existing version.",
       "1.3.0"},
      {"the same version with another payload",
       {},
       ReleaseSpec().with_notes("Other notes."),
       "The signed manifest changed at an existing version.",
       "1.3.0"},
  };
  for (const auto& c : cases) {
    t::TempFolder dir;
    ProgramRun run(dir.path(), signer_, clock_);
    // The first release creates the record in an empty folder; the second is the one being judged.
    VerifiedRelease first = release(c.recorded);
    ASSERT_TRUE(advance_high_water(run.context, first, run.context.public_key)) << c.name;
    VerifiedRelease second = release(c.checked);
    const auto result = advance_high_water(run.context, second, run.context.public_key);
    if (c.reason == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().reason();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().reason(), c.reason) << c.name;
    }
    // Checked after refusals too: a rejected release must leave 1.3.0 in the file.
    EXPECT_EQ(read_high_water(dir.path() / kHighWaterFileName).record->version, c.file_version) << c.name;
  }
}

TEST_F(HighWaterTest, refuses_a_rollback_in_a_later_run_of_the_program) {
  {
    // This run ends with its block, so its state in memory is gone and the file is all that can
    // stop the older release in the second run.
    ProgramRun first(folder_.path(), signer_, clock_);
    VerifiedRelease r = release(ReleaseSpec().with_version("1.3.0"));
    ASSERT_TRUE(advance_high_water(first.context, r, first.context.public_key));
  }
  ProgramRun second(folder_.path(), signer_, clock_);
  VerifiedRelease older = release(ReleaseSpec().with_version("1.2.9"));
  const auto result = advance_high_water(second.context, older, second.context.public_key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason(), "The signed manifest was older than the high-water mark.");
}

TEST_F(HighWaterTest, a_damaged_or_foreign_record_is_replaced_but_an_unreadable_one_stops_the_check) {
  ProgramRun run(folder_.path(), signer_, clock_);
  // A record that no longer verifies protects nothing, so even an older release replaces it.
  const HighWaterRecord foreign =
      t::record_of(t::verified_release(stranger_, ReleaseSpec().with_version("9.0.0"), clock_.wall_now()));
  // The second content is a well-formed record, so it passes the format check and fails only on
  // its signature. If its version 9.0.0 still counted, release 1.3.0 would be refused as older.
  for (const std::string& content :
       {std::string("{not json"), serialize_high_water_record(foreign).value()}) {
    write_text(file(), content);
    VerifiedRelease r = release();
    ASSERT_TRUE(advance_high_water(run.context, r, run.context.public_key));
    EXPECT_EQ(*read_high_water(file()).record, t::record_of(r));
  }

  std::filesystem::remove(file());
  // With a folder in its place the mark cannot be read at all. It might be higher than the
  // release, so the check has to stop instead of writing over it.
  std::filesystem::create_directory(file());
  VerifiedRelease r = release();
  const auto unreadable = advance_high_water(run.context, r, run.context.public_key);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().reason(), "The updater high-water mark could not be read.");

  // Now the lookup of the folder itself fails, which has its own reason, separate from a file that
  // cannot be read.
  run.context.data_dir = [] { return qb::Result<std::filesystem::path>(qb::fail("no home")); };
  const auto no_path = advance_high_water(run.context, r, run.context.public_key);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().reason(), "The updater state path was unavailable.");
}

TEST_F(HighWaterTest, merges_the_deadline_flag_between_the_record_and_the_release) {
  const ReleaseSpec wanted = ReleaseSpec().with_deadline("2025-03-01T00:00:00Z");
  const auto before = t::at("2025-02-01T00:00:00Z");
  const auto after = t::at("2025-03-02T00:00:00Z");
  const struct {
    const char* name;
    bool record_reached;
    std::chrono::system_clock::time_point now;
    bool flag;
    bool release_lists_deadline;
    bool file_reached;
  } cases[] = {
      // The wall clock was set back before the deadline, but the file remembers it was reached.
      {"recorded as reached, clock before the deadline", true, before, true, true, true},
      {"reached now, not yet recorded", false, after, true, true, true},
      {"reached on both sides", true, after, true, true, true},
      {"reached on neither side", false, before, false, false, false},
  };
  for (const auto& c : cases) {
    t::TempFolder dir;
    ProgramRun run(dir.path(), signer_, clock_);
    // Verified before the deadline in every row, so the flag in the stored record comes from
    // record_reached alone.
    const VerifiedRelease seen = t::verified_release(signer_, wanted, before);
    ASSERT_TRUE(write_high_water(dir.path() / kHighWaterFileName, t::record_of(seen, c.record_reached)));
    // The modification time serves as evidence of a rewrite: writing the same content again would
    // still replace the file.
    const auto written_before = std::filesystem::last_write_time(dir.path() / kHighWaterFileName);

    // clock_ stays at 2025-02-01 throughout, so a deadline reached now can enter only through the
    // time given here.
    VerifiedRelease r = t::verified_release(signer_, wanted, c.now);
    const auto flag = advance_high_water(run.context, r, run.context.public_key);
    ASSERT_TRUE(flag) << c.name << ": " << flag.error().reason();
    EXPECT_EQ(*flag, c.flag) << c.name;
    // In the first row the release was verified before its deadline and did not list it, so
    // advance_high_water must have added the reason to r. This is why r is not const.
    EXPECT_EQ(has_deadline_reason(r.record), c.release_lists_deadline) << c.name;
    // The default minimum lies below the running version and no version is blocked, so the
    // deadline is the one thing that can force these releases.
    EXPECT_EQ(r.record.forced, c.release_lists_deadline) << c.name;
    const auto file = read_high_water(dir.path() / kHighWaterFileName);
    EXPECT_EQ(file.record->mandatory_deadline_reached, c.file_reached) << c.name;
    // True for three of the four rows; only the second turns the stored flag from false to true
    // and so needs a write.
    if (c.record_reached == c.file_reached) {
      // Nothing changed, so nothing was written.
      EXPECT_EQ(std::filesystem::last_write_time(dir.path() / kHighWaterFileName), written_before) << c.name;
    }
  }
}

// ---- Start-up restore -------------------------------------------------------------------------

TEST_F(HighWaterTest, startup_offers_a_recorded_newer_release_without_the_network) {
  // The running 0.2.0-beta.2 sorts before 0.2.0, so this minimum makes the release forced, which
  // the true result of restore_at_startup reflects.
  const VerifiedRelease r = release(ReleaseSpec().with_version("1.3.0").with_minimum("0.2.0"));
  ASSERT_TRUE(write_high_water(file(), t::record_of(r)));

  ProgramRun run(folder_.path(), signer_, clock_);
  EXPECT_TRUE(restore_at_startup(run.context)); // below the minimum: forced

  const UpdaterFields fields = run.fields();
  EXPECT_EQ(fields.status.status, UpdateStatus::kAvailable);
  ASSERT_TRUE(fields.status.update);
  EXPECT_EQ(*fields.status.update, r.record);
  // The restored release is shown but cannot be installed yet: there is no pending install to go
  // with it.
  EXPECT_FALSE(fields.status.can_install);
  EXPECT_FALSE(fields.pending_install);
  ASSERT_TRUE(fields.pending_high_water);
  EXPECT_EQ(fields.pending_high_water->payload_sha256, r.payload_sha256);
  EXPECT_EQ(fields.pending_high_water->signed_manifest, r.signed_manifest);
  EXPECT_EQ(fields.pending_high_water->version.to_string(), "1.3.0");
  EXPECT_FALSE(fields.pending_high_water->deadline_committed);
  // One event for the whole restore, carrying the final status and no steps in between.
  ASSERT_EQ(run.sink.records().size(), 1u);
  EXPECT_EQ(run.sink.records()[0], fields.status);
}

TEST_F(HighWaterTest, startup_outcomes) {
  const VerifiedRelease newer = release(ReleaseSpec().with_version("1.3.0"));
  // prepare sets up the file and may change the context before the restore runs. Rows that end
  // idle emit nothing, while each failure emits exactly one event.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file, HighWaterContext&)> prepare;
    UpdateStatus status;
    std::size_t events;
  } cases[] = {
      {"no record", [](const auto&, auto&) {}, UpdateStatus::kIdle, 0},
      {"the recorded release is installed",
       [&](const auto& f, auto& c) {
         write_high_water(f, t::record_of(newer));
         // The running version equals the recorded one, so there is nothing left to offer.
         c.running_version = "1.3.0";
       },
       UpdateStatus::kIdle, 0},
      {"the program is newer than the record",
       [&](const auto& f, auto& c) {
         write_high_water(f, t::record_of(newer));
         // The minor number decides before the pre-release part is looked at, so 1.5.0-beta.1 is
         // newer than 1.3.0.
         c.running_version = "1.5.0-beta.1";
       },
       UpdateStatus::kIdle, 0},
      {"a build without a key",
       [&](const auto& f, auto& c) {
         write_high_water(f, t::record_of(newer));
         c.public_key.clear();
       },
       UpdateStatus::kIdle, 0},
      {"an invalid record", [](const auto& f, auto&) { write_text(f, "{}"); }, UpdateStatus::kFailed, 1},
      {"an unreadable record", [](const auto& f, auto&) { std::filesystem::create_directory(f); },
       UpdateStatus::kFailed, 1},
      {"a record that fails verification",
       [&](const auto& f, auto& c) {
         write_high_water(f, t::record_of(newer));
         // The record itself is intact and signed by signer_; it fails because the program now
         // holds a different public key.
         c.public_key = t::public_key_field(stranger_);
       },
       UpdateStatus::kFailed, 1},
      {"no application data folder",
       [](const auto&, auto& c) {
         c.data_dir = [] { return qb::Result<std::filesystem::path>(qb::fail("no")); };
       },
       UpdateStatus::kFailed, 1},
      {"a running version that is no version",
       [&](const auto& f, auto& c) {
         write_high_water(f, t::record_of(newer));
         // The stored record is good, so the failure comes from the running version, which cannot
         // be parsed and compared.
         c.running_version = "beta";
       },
       UpdateStatus::kFailed, 1},
  };
  for (const auto& c : cases) {
    t::TempFolder dir;
    ProgramRun run(dir.path(), signer_, clock_);
    c.prepare(dir.path() / kHighWaterFileName, run.context);
    // The result does not simply report success: it is false for the idle and the failed rows
    // alike, and a later test gets true together with kFailed for a forced release.
    EXPECT_FALSE(restore_at_startup(run.context)) << c.name;
    const UpdaterFields fields = run.fields();
    EXPECT_EQ(fields.status.status, c.status) << c.name;
    EXPECT_EQ(run.sink.records().size(), c.events) << c.name;
    if (c.status == UpdateStatus::kFailed) {
      // Whatever the cause, the user sees the same general sentence; the table's failures cannot
      // be told apart by it.
      EXPECT_EQ(fields.status.error, UserSentence(std::string(kCheckFailedMessage))) << c.name;
      EXPECT_FALSE(fields.status.update) << c.name;
    }
    EXPECT_FALSE(fields.pending_high_water) << c.name;
  }
}

TEST_F(HighWaterTest, startup_records_a_deadline_that_passed_while_the_program_was_closed) {
  // Built while the clock still stands at 2025-02-01, so the stored record says the deadline was
  // not reached. Moving the clock first would already mark the release as past its deadline.
  const VerifiedRelease r = release(ReleaseSpec().with_deadline("2025-03-01T00:00:00Z"));
  ASSERT_TRUE(write_high_water(file(), t::record_of(r)));
  clock_.set_wall(t::at("2025-03-05T00:00:00Z"));

  ProgramRun run(folder_.path(), signer_, clock_);
  EXPECT_TRUE(restore_at_startup(run.context));
  // The restore writes the flag to the file and does not just keep it in memory, so setting the
  // clock back later cannot undo it.
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
  const UpdaterFields fields = run.fields();
  EXPECT_EQ(fields.status.status, UpdateStatus::kAvailable);
  EXPECT_TRUE(has_deadline_reason(*fields.status.update));
  // Set because the write succeeded; the next test shows the other outcome.
  EXPECT_TRUE(fields.pending_high_water->deadline_committed);
}

TEST_F(HighWaterTest, startup_reports_a_deadline_it_could_not_record_as_a_failed_check) {
  const VerifiedRelease r = release(ReleaseSpec().with_deadline("2025-03-01T00:00:00Z"));
  ASSERT_TRUE(write_high_water(file(), t::record_of(r)));
  clock_.set_wall(t::at("2025-03-05T00:00:00Z"));
  // The stale temporary path is a folder with content, so the rewrite fails before it starts.
  std::filesystem::create_directories(
      folder_.path() / ("." + std::string(kHighWaterFileName) + "." + std::to_string(::getpid()) + ".tmp") /
      "inside");

  ProgramRun run(folder_.path(), signer_, clock_);
  // Still true although the flag could not be written: the release is past its deadline and
  // therefore forced.
  EXPECT_TRUE(restore_at_startup(run.context));
  const UpdaterFields fields = run.fields();
  EXPECT_EQ(fields.status.status, UpdateStatus::kFailed);
  EXPECT_EQ(fields.status.error, UserSentence(std::string(kCheckFailedMessage)));
  // The release stays in the status next to the error, so the failed write does not hide that an
  // update is required.
  ASSERT_TRUE(fields.status.update);
  EXPECT_TRUE(fields.status.update->forced);
  // Not committed, so the deadline watcher keeps trying to record it.
  EXPECT_FALSE(fields.pending_high_water->deadline_committed);
  // The write failed before the rename, so the file still holds the old record with its flag
  // unset, in agreement with deadline_committed above.
  EXPECT_FALSE(read_high_water(file()).record->mandatory_deadline_reached);
}

} // namespace
} // namespace qb::updates
