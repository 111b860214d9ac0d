/*
 * Tests the installer download at two levels. The first tests drive the receiving object directly:
 * chunks go in through append(), and finish() judges size and digest once the last one is in. The
 * fixture tests run real transfers against a local server. There offer() first writes a signed
 * release into the updater's state; then download() runs the transfer alone, or install_now(),
 * which is handed no release and works from that state, goes on to the signature check and the
 * installer. Refusals are compared by their exact reason or text, so failing for another cause
 * does not pass.
 */
#include "updates/artifact_download.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_server.h"
#include "updater_fixture.h"
#include "updates/sha256.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using qb::testing::ReceivedRequest;
using qb::testing::Reply;
using qb::testing::respond;
using qb::testing::respond_chunked;
using qb::testing::TestCerts;
using qb::testing::TestServer;

// An installer of `size` bytes that is not the same byte over and over, so a misplaced chunk
// shows in the digest.
std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The seed must not be zero: shifts and xors of zero stay zero, and every byte would be the
  // same. As it is fixed, equal sizes give equal bytes in every run.
  std::uint32_t x = 2463534242U;
  for (auto& b : bytes) {
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    b = static_cast<char>(x & 0xFFU);
  }
  return bytes;
}

// The download hands out its bytes as a sequence of parts, so they are put together in that order
// before a comparison. How the bytes are split over the parts is left open.
std::string joined(const ArtifactDownload& artifact) {
  std::string out;
  for (const auto part : artifact.parts()) {
    out += part;
  }
  return out;
}

TEST(ArtifactDownload, keeps_the_bytes_in_order_and_checks_size_and_digest) {
  // 3 * 65536 + 12345 is 208953 bytes, which the loop below cuts into chunks of 70001, 70001 and
  // 68951; substr() shortens the last one to what is left.
  const std::string bytes = installer_bytes(3 * 65536 + 12345);
  auto artifact = ArtifactDownload::start(bytes.size(), *sha256_hex_of(bytes));
  ASSERT_TRUE(artifact);
  EXPECT_TRUE(artifact->parts().empty());
  // Uneven chunks, an empty one among them, so no chunk lines up with a hash block.
  ASSERT_TRUE(artifact->append(""));
  for (std::size_t at = 0; at < bytes.size(); at += 70001) {
    ASSERT_TRUE(artifact->append(std::string_view(bytes).substr(at, 70001)));
  }
  ASSERT_TRUE(artifact->finish());
  EXPECT_EQ(artifact->received(), bytes.size());
  EXPECT_EQ(joined(*artifact), bytes);
  // The reference hash takes all bytes in one update, so equality shows that the chunk borders
  // leave no trace in the prehash.
  MinisignPrehasher whole;
  whole.update(bytes);
  EXPECT_EQ(artifact->prehash(), whole.finish());
}

TEST(ArtifactDownload, refuses_the_chunk_that_crosses_the_signed_size_and_keeps_nothing_of_it) {
  const std::string bytes = installer_bytes(100);
  auto artifact = ArtifactDownload::start(100, *sha256_hex_of(bytes));
  ASSERT_TRUE(artifact);
  ASSERT_TRUE(artifact->append(std::string_view(bytes).substr(0, 60)));
  // 60 bytes are in and 41 more would make 101, one over the declared 100. The chunk is refused
  // whole: the 40 bytes that would still have fitted are not kept either, so the count stays at
  // 60.
  const auto crossed = artifact->append(std::string(41, 'x'));
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().reason(), kExceededSize);
  EXPECT_EQ(artifact->received(), 60U);
  EXPECT_EQ(joined(*artifact).size(), 60U);
}

TEST(ArtifactDownload, refuses_invalid_integrity_metadata_and_a_wrong_ending) {
  const std::string digest = *sha256_hex_of("abc");
  // One case for each limit: a size of zero, one byte over the maximum, a digest of the right
  // length but in upper case, and one of 63 characters. They are refused at the start, before a
  // byte is accepted.
  for (const auto& [size, sha] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, digest}, {kMaxArtifactSize + 1, digest}, {3, std::string(64, 'A')}, {3, digest.substr(1)}}) {
    const auto started = ArtifactDownload::start(size, sha);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().reason(), kIntegrityInvalid);
  }
  // Two of three bytes have the wrong digest as well, so the reason shows that size is judged
  // before digest.
  auto short_one = ArtifactDownload::start(3, digest);
  ASSERT_TRUE(short_one->append("ab"));
  EXPECT_EQ(short_one->finish().error().reason(), kSizeMismatch);
  // The length is right here and just the last byte differs, which leaves the digest as the only
  // check that can notice.
  auto changed = ArtifactDownload::start(3, digest);
  ASSERT_TRUE(changed->append("abd"));
  EXPECT_EQ(changed->finish().error().reason(), kDigestMismatch);
}

class DownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = http::Network::create();
    ASSERT_TRUE(made) << made.error().reason();
    network_ = *made;
    // The updater gets the fixture's own network instead of making another, so the wait in
    // TearDown() also covers the requests that install_now() sends.
    rig_.context.network = [network = network_] { return Result<std::shared_ptr<http::Network>>(network); };
    rig_.context.download.transport.extra_ca_file = TestCerts::get().ca.string();
  }

  void TearDown() override {
    // Requests may still be winding down when a test body returns, so the members are kept until
    // none is in flight. The limit of 60 seconds keeps a stuck request from hanging the whole run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (network_->in_flight() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The release on offer: `bytes` signed by `signer`, downloadable from the server.
  PendingInstall offer(const TestServer& server, const std::string& bytes, const t::TestSigningKey& signer) {
    // Size, digest and signature come from `bytes`, never from what the server will answer. A test
    // can therefore offer one installer and serve another.
    PendingInstall pending{server.origin() + "/1.3.0/quenbrastile_1.3.0_x64-setup.exe",
                           t::signature_field(signer, bytes),
                           {},
                           {},
                           *sha256_hex_of(bytes),
                           bytes.size()};
    // Status and pending install are written under one lock, so no reader finds an available
    // release with nothing to install. The lock is released on return.
    auto locked = rig_.state().lock_state();
    (*locked)->status =
        UpdateStatusRecord{UpdateStatus::kAvailable, ReleaseRecord{}, std::nullopt, 0, std::nullopt, true};
    (*locked)->pending_install = pending;
    // The caller gets a copy: changing it, as the proxy test does, leaves the updater's state as
    // it was.
    return pending;
  }

  Result<ArtifactDownload> download(const PendingInstall& pending) {
    // A future needs a value it can make empty first; the download is handed over boxed.
    auto boxed = [](std::shared_ptr<http::Network> network, PendingInstall p,
                    DownloadSettings settings) -> asio::awaitable<std::shared_ptr<Result<ArtifactDownload>>> {
      // `p` and `settings` are parameters of the coroutine and live in its frame until the awaited
      // download is done, so they outlast it even if they are taken by reference.
      auto downloading = download_artifact(std::move(network), p, settings, {});
      co_return std::make_shared<Result<ArtifactDownload>>(co_await std::move(downloading));
    };
    // get() blocks the test thread until the transfer has ended; the result is then moved out of
    // its box.
    return std::move(*rig_.runtime.spawn_future(boxed(network_, pending, rig_.context.download)).get());
  }

  // Declared before the rig and so destroyed after it: the fixture still holds the network while
  // the rig and its runtime go.
  std::shared_ptr<http::Network> network_;
  t::UpdaterRig rig_;
};

TEST_F(DownloadTest, refuses_what_the_signed_manifest_does_not_describe) {
  const std::string bytes = installer_bytes(200000);
  std::string changed = bytes;
  // Flipping one bit keeps the length at 200000, so size checks pass and the digest has to catch
  // it.
  changed[123456] = static_cast<char>(changed[123456] ^ 1);
  struct Case {
    const char* name;
    Reply reply;
    std::string_view reason;
  };
  // The chunked replies declare no length, so the count of received bytes decides: 200001 crosses
  // the signed size, while 199999 shows only once the body has ended.
  const Case cases[] = {
      {"a redirect is not followed", respond(302, "", {"Location: https://127.0.0.1:1/elsewhere"}),
       kResponseNotAllowed},
      {"not found", respond(404, "nothing here"), kResponseNotAllowed},
      {"declared one byte short",
       [&] {
         Reply r = respond(200, bytes.substr(0, bytes.size() - 1), {}, "application/octet-stream");
         return r;
       }(),
       kSizeMismatch},
      {"one byte too many, undeclared", respond_chunked(200, bytes + "x", 50000), kExceededSize},
      {"one byte short, undeclared", respond_chunked(200, bytes.substr(1), 50000), kSizeMismatch},
      {"one changed byte", respond(200, changed, {}, "application/octet-stream"), kDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts its count at zero, so the single request below shows that
    // a refused answer is not asked for again.
    TestServer server([&](const ReceivedRequest&) { return c.reply; });
    const auto got = download(offer(server, bytes, rig_.signer));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason(), c.reason);
    EXPECT_EQ(server.request_count(), 1U);
  }
}

TEST_F(DownloadTest, sends_its_own_user_agent_and_asks_for_octets) {
  const std::string bytes = installer_bytes(1000);
  TestServer server(
      [&](const ReceivedRequest&) { return respond(200, bytes, {}, "application/octet-stream"); });
  const auto got = download(offer(server, bytes, rig_.signer));
  ASSERT_TRUE(got) << got.error().reason();
  EXPECT_EQ(joined(*got), bytes);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/1.3.0/quenbrastile_1.3.0_x64-setup.exe");
  EXPECT_EQ(request.header("User-Agent"), std::string(kInstallerUserAgent));
  EXPECT_EQ(request.header("Accept"), "application/octet-stream");
}

TEST_F(DownloadTest, goes_only_through_the_proxy_the_release_names) {
  const std::string bytes = installer_bytes(1000);
  TestServer server(
      [&](const ReceivedRequest&) { return respond(200, bytes, {}, "application/octet-stream"); });
  auto pending = offer(server, bytes, rig_.signer);
  for (std::string unreadable : {"not a proxy", "ftp://127.0.0.1:21", "file:///tmp/proxy"}) {
    // The proxy is set on the local copy, which goes straight to download(); the state still holds
    // the offer without one.
    pending.proxy = unreadable;
    const auto got = download(pending);
    ASSERT_FALSE(got) << unreadable;
    EXPECT_EQ(got.error().reason(), kProxyInvalid) << unreadable;
  }
  // A proxy nobody answers at: the download fails rather than going around it.
  pending.proxy = "http://127.0.0.1:1";
  const auto got = download(pending);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason(), kDownloadFailed);
  // The server was up during all four attempts, so a fallback to a direct connection would have
  // shown in this count.
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(DownloadTest, installs_a_verified_installer_and_reports_progress_on_every_chunk) {
  const std::string bytes = installer_bytes(300000);
  TestServer server([&](const ReceivedRequest&) { return respond_chunked(200, bytes, 40000); });
  // The returned copy is not needed, as install_now() takes the release from the state.
  offer(server, bytes, rig_.signer);

  const auto answer = rig_.install_now();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, InstallAnswer::kStartedWithoutExit);
  EXPECT_EQ(rig_.installer.calls, 1);
  EXPECT_EQ(rig_.installer.last_name, "quenbrastile_1.3.0_x64-setup.exe");
  EXPECT_EQ(rig_.installer.last_bytes, bytes);

  const auto fields = rig_.fields();
  // The installer started but the program goes on, so the updater is free again. The status stays
  // at installing and the pending entry is gone, which keeps the same release from being installed
  // twice.
  EXPECT_EQ(fields.busy, Busy::kNone);
  EXPECT_EQ(fields.status.status, UpdateStatus::kInstalling);
  EXPECT_FALSE(fields.status.can_install);
  EXPECT_FALSE(fields.pending_install);

  // installing (begin), one record per chunk, then the final one.
  const auto events = rig_.run.sink.records();
  // Four records are the first, the last and at least two for chunks between them. The exact
  // number is left open.
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(events.front().total, std::nullopt);
  std::uint64_t last = 0;
  // The loop skips the first and the last record. With `last` starting at zero, strict growth also
  // rules out a chunk record without progress.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].status, UpdateStatus::kInstalling);
    EXPECT_EQ(events[i].total, bytes.size()) << "the total is known from the first chunk on";
    EXPECT_GT(events[i].downloaded, last);
    last = events[i].downloaded;
  }
  EXPECT_EQ(last, bytes.size());
}

// When the installer takes over and the program ends, the updater stays busy installing for
// the rest of the run: the shutdown that follows can start no check.
TEST_F(DownloadTest, an_installation_that_ends_the_program_keeps_the_updater_busy) {
  const std::string bytes = installer_bytes(5000);
  TestServer server(
      [&](const ReceivedRequest&) { return respond(200, bytes, {}, "application/octet-stream"); });
  offer(server, bytes, rig_.signer);
  rig_.installer.outcome = platform::InstallOutcome::kProgramEnding;

  const auto answer = rig_.install_now();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, InstallAnswer::kProgramEnding);
  const auto fields = rig_.fields();
  EXPECT_EQ(fields.busy, Busy::kInstall);
  EXPECT_EQ(fields.status.status, UpdateStatus::kInstalling);
  EXPECT_FALSE(fields.status.can_install);
  // Busy is the guard here: begin_check() is refused while an installation holds it, and in this
  // outcome nothing gives it back.
  const auto refused = begin_check(rig_.state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kInstallInProgress);
}

TEST_F(DownloadTest, a_failed_installation_stays_installable_with_its_progress) {
  const std::string bytes = installer_bytes(5000);
  const auto stranger = t::make_signing_key(9);
  struct Case {
    const char* name;
    const t::TestSigningKey* signer;
    bool installer_starts;
    int installer_calls;
  };
  // Both downloads arrive whole and match their digest. The first fails at the signature, before
  // the installer is called; the second passes it and fails in the one call. The error text is the
  // same, so the call count tells them apart.
  const Case cases[] = {
      {"signed by another key", &stranger, true, 0},
      {"the installer does not start", &rig_.signer, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        [&](const ReceivedRequest&) { return respond(200, bytes, {}, "application/octet-stream"); });
    // The rig is shared by both cases: this puts the failed status of the previous one back to
    // available, and the call counter is reset below.
    offer(server, bytes, *c.signer);
    rig_.installer.succeeds = c.installer_starts;
    rig_.installer.calls = 0;
    const auto answer = rig_.install_now();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), kInstallFailed);
    EXPECT_EQ(rig_.installer.calls, c.installer_calls);
    const auto fields = rig_.fields();
    EXPECT_EQ(fields.busy, Busy::kNone);
    EXPECT_EQ(fields.status.status, UpdateStatus::kFailed);
    EXPECT_EQ(fields.status.error, UserSentence(std::string(kInstallFailed)));
    EXPECT_TRUE(fields.status.can_install);
    EXPECT_EQ(fields.status.downloaded, bytes.size());
    EXPECT_EQ(fields.status.total, bytes.size());
    EXPECT_TRUE(fields.pending_install);
    // The last record sent out equals the stored status, so listeners and state agree on the
    // failure.
    EXPECT_EQ(rig_.run.sink.records().back(), fields.status);
  }
}

} // namespace
} // namespace qb::updates
