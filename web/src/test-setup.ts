import { cleanup } from '@testing-library/preact';
import { afterEach } from 'vitest';
import { forgetShellDecision } from './shared/bridge';
import { uninstallFakeBridge } from './shared/testing/fakeBridge';

// Testing Library unmounts rendered trees by itself only when test globals are enabled; this
// project imports them explicitly, so each test's tree is removed here. A fake shell bridge left
// by a test is removed as well, and the in-shell decision forgotten, so the next test starts
// outside the shell as a fresh page would.
afterEach(() => {
  cleanup();
  uninstallFakeBridge();
  forgetShellDecision();
});
