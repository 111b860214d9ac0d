import { cleanup } from '@testing-library/preact';
import { afterEach } from 'vitest';

// Testing Library unmounts rendered trees by itself only when test globals are enabled; this
// project imports them explicitly, so each test's tree is removed here.
afterEach(cleanup);
