#!/usr/bin/env python3
"""Round trip of the release tool: sign a release with the development key, verify it as the
client does, check both signatures with the minisign tool itself, and make sure the verifier
refuses answers that are validly signed but not canonical.

Usage: roundtrip_test.py QB_RELEASE_BINARY SOURCE_DIR
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

QB_RELEASE, SOURCE_DIR = sys.argv[1], sys.argv[2]
KEYS = os.path.join(SOURCE_DIR, "tools", "dev-service", "keys")
SECRET_KEY = os.path.join(KEYS, "test-signing.key")
with open(os.path.join(KEYS, "test-signing.pub"), "rb") as f:
    PUBLIC_KEY = base64.b64encode(f.read()).decode()
with open(os.path.join(SOURCE_DIR, "tests", "updates", "fixtures", "other.pub"), "rb") as f:
    OTHER_PUBLIC_KEY = base64.b64encode(f.read()).decode()

DOMAIN = "quenbrastile-release-tool-test-1"
SUFFIX = ".releases.example.test"
VERSION = "1.4.0"
URL = f"https://dl{SUFFIX}/{VERSION}/quenbrastile_{VERSION}_x86_64-setup.run"
WINDOWS_URL = f"https://dl{SUFFIX}/{VERSION}/quenbrastile_{VERSION}_x64-setup.exe"

failures = []
checks = 0


def check(condition, what):
    global checks
    checks += 1
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def run(*args):
    return subprocess.run([QB_RELEASE, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)


def sign(work, *extra, url=URL):
    return run("sign", "--key", SECRET_KEY, "--installer", os.path.join(work, "setup.run"), "--version", VERSION,
               "--url", url, "--notes", "Faster history import.\n\nFixes a crash.", "--pub-date",
               "2025-01-31T12:00:00Z", "--mandatory-after", "2025-03-01T00:00:00Z", "--minimum-version", "0.2.0",
               "--blocked", "0.1.0,0.2.0-beta.1", "--domain-line", DOMAIN, "--release-host-suffix", SUFFIX, *extra)


def verify(work, response, *extra, key=PUBLIC_KEY, now="2025-02-01T00:00:00Z"):
    path = os.path.join(work, "candidate.json")
    with open(path, "w") as f:
        f.write(response if isinstance(response, str) else json.dumps(response, separators=(",", ":")))
    return run("verify", "--response", path, "--public-key", key, "--running-version", "0.2.0-beta.2", "--now", now,
               "--domain-line", DOMAIN, "--release-host-suffix", SUFFIX, *extra)


def minisign_sign(work, data, comment):
    """Signs data with the minisign tool itself (the development key has no password)."""
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", data_path, "-x", data_path + ".minisig", "-t", comment],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(data_path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def resigned(work, response, edit_manifest_json):
    """The response with its payload's JSON text edited and signed again, so only the edit can
    make the verifier refuse it."""
    payload = base64.b64decode(response["signedManifest"])
    domain, manifest_text = payload[:33], payload[33:].decode()
    manifest_text = edit_manifest_json(manifest_text)
    new_payload = domain + manifest_text.encode()
    changed = dict(response)
    changed["signedManifest"] = base64.b64encode(new_payload).decode()
    changed["manifestSignature"] = minisign_sign(work, new_payload, "timestamp:1738324800\tfile:manifest\thashed")
    return changed


def main():
    if shutil.which("minisign") is None:
        print("the minisign tool is needed (Debian package minisign)")
        return 1
    work = tempfile.mkdtemp(prefix="qb-release-test-")
    try:
        with open(os.path.join(work, "setup.run"), "wb") as f:
            f.write(b"#!/bin/sh\n" + bytes(range(256)) * 40)

        signed = sign(work)
        check(signed.returncode == 0, f"sign succeeds: {signed.stderr}")
        response = json.loads(signed.stdout)
        check(list(response) == ["version", "notes", "pub_date", "url", "signature", "signedManifest",
                                 "manifestSignature"], "the response has the seven members in order")
        check(signed.stdout.strip() == json.dumps(response, separators=(",", ":"), ensure_ascii=False),
              "the response is compact JSON")

        accepted = verify(work, signed.stdout)
        check(accepted.returncode == 0, f"verify accepts the signed response: {accepted.stdout}")
        if accepted.returncode == 0:
            record = json.loads(accepted.stdout)
            check(record == {"version": VERSION, "currentVersion": "0.2.0-beta.2",
                             "notes": "Faster history import.\n\nFixes a crash.", "pubDate": "2025-01-31T12:00:00Z",
                             "forced": True, "forcedReasons": ["below-minimum-version"],
                             "minimumSupportedVersion": "0.2.0", "blocked": False,
                             "mandatoryAfter": "2025-03-01T00:00:00Z"}, f"the release record: {accepted.stdout}")
        late = verify(work, signed.stdout, now="2025-03-01T00:00:00Z")
        check(late.returncode == 0 and json.loads(late.stdout)["forcedReasons"] ==
              ["below-minimum-version", "mandatory-deadline"], "the deadline counts from its exact instant")

        # The minisign tool itself accepts both signatures.
        for field, data in (("signature", open(os.path.join(work, "setup.run"), "rb").read()),
                            ("signedManifest", base64.b64decode(response["signedManifest"]))):
            data_path = os.path.join(work, field + ".bin")
            with open(data_path, "wb") as f:
                f.write(data)
            sig = response["signature"] if field == "signature" else response["manifestSignature"]
            with open(data_path + ".minisig", "wb") as f:
                f.write(base64.b64decode(sig))
            ok = subprocess.run(["minisign", "-V", "-p", os.path.join(KEYS, "test-signing.pub"), "-m", data_path],
                                capture_output=True, stdin=subprocess.DEVNULL)
            check(ok.returncode == 0, f"minisign verifies the {field} signature")

        # Releases are per platform: this (Linux) build signs linux-x86_64 by default and takes
        # only that member; a Windows release is signed and checked by naming its platform.
        payload = json.loads(base64.b64decode(response["signedManifest"])[33:])
        check(list(payload["platforms"]) == ["linux-x86_64"], f"the default platform member: {payload['platforms']}")
        windows = sign(work, "--platform", "windows-x86_64", url=WINDOWS_URL)
        check(windows.returncode == 0, f"sign makes a Windows release: {windows.stderr}")
        if windows.returncode == 0:
            check(verify(work, windows.stdout, "--platform", "windows-x86_64").returncode == 0,
                  "a Windows release verifies for the Windows platform")
            other = verify(work, windows.stdout)
            check(other.returncode == 1 and other.stdout.strip() == "The signed update manifest had an invalid schema.",
                  f"a Windows release is refused by a Linux client: {other.stdout.strip()}")
        for name, extra, url in (("a Linux release with a Windows installer", (), WINDOWS_URL),
                                 ("a Windows release with a Linux installer", ("--platform", "windows-x86_64"), URL)):
            mismatch = sign(work, *extra, url=url)
            check(mismatch.returncode == 1 and "The signed artifact URL was not an allowed release URL." in
                  mismatch.stderr, f"sign refuses {name}: {mismatch.stderr}")
        unknown = sign(work, "--platform", "darwin-arm64")
        check(unknown.returncode == 1 and "--platform must be" in unknown.stderr, "sign refuses an unknown platform")

        # Refusals of answers that are signed but not canonical, each with the client's reason.
        refused = []
        refused.append(("one space after a colon in the manifest JSON",
                        resigned(work, response, lambda text: text.replace(":", ": ", 1)),
                        "The signed update manifest was not valid compact JSON."))
        refused.append(("an upper-case letter in the installer host",
                        resigned(work, response, lambda text: text.replace("https://dl.", "https://DL.", 1)),
                        "The signed artifact URL was not an allowed release URL."))
        wrapped = dict(response)
        wrapped["signedManifest"] = response["signedManifest"][:76] + "\n" + response["signedManifest"][76:]
        refused.append(("a line break in the Base64 manifest", wrapped, "A signed update field was not valid base64."))
        padded = [name for name in ("signedManifest", "manifestSignature", "signature") if response[name].endswith("=")]
        check(padded != [], "some Base64 field ends in padding")
        if padded:
            name = padded[0]
            text = response[name].rstrip("=")
            alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
            # Setting the lowest bit of the last character decodes to the same bytes, but is not
            # the canonical encoding of them.
            last = alphabet[alphabet.index(text[-1]) | 1]
            loose = dict(response)
            loose[name] = text[:-1] + last + "=" * (len(response[name]) - len(text))
            check(base64.b64decode(loose[name]) == base64.b64decode(response[name]), "the loose encoding decodes alike")
            # The decoder itself requires zero leftover bits, so this fails as invalid Base64.
            reason = "A signed update field was not valid base64."
            if name == "signature":
                # The installer signature is compared with the signed one before it is decoded.
                reason = "The signed manifest did not match the updater response."
            refused.append((f"non-zero leftover bits in {name}", loose, reason))
        refused.append(("a manifest signed by another key", response, "The update manifest signature was invalid."))

        for name, candidate, reason in refused:
            key = OTHER_PUBLIC_KEY if name == "a manifest signed by another key" else PUBLIC_KEY
            result = verify(work, candidate, key=key)
            check(result.returncode == 1 and result.stdout.strip() == reason,
                  f"{name}: expected exit 1 with '{reason}', got {result.returncode} '{result.stdout.strip()}'")

        # The signer refuses what the client would refuse instead of publishing it.
        upper = sign(work, url=URL.replace("https://dl.", "https://DL."))
        check(upper.returncode == 1 and "The signed artifact URL was not an allowed release URL." in upper.stderr,
              f"sign refuses an upper-case host: {upper.returncode} {upper.stderr}")
        bad_notes = run("sign", "--key", SECRET_KEY, "--installer", os.path.join(work, "setup.run"), "--version",
                        VERSION, "--url", URL, "--notes", "<b>bold</b>", "--domain-line", DOMAIN,
                        "--release-host-suffix", SUFFIX)
        check(bad_notes.returncode == 1 and "The signed release notes were not sanitized." in bad_notes.stderr,
              "sign refuses notes with markup")
        usage = run("sign", "--key")
        check(usage.returncode == 2, "a missing option value is a usage error")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
