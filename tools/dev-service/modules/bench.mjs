// Answers for the request benchmarks, only with --bench: GET /api/matches/bench_64kib,
// bench_1mib and bench_8mib give a JSON array of small match records of about that size. The
// path is one the desktop relay's allow-list accepts, so the app and a plain HTTP client fetch
// the very same bytes. The texts are built once, so the server's share of each fetch is small.
import { bytes } from '../lib/router.mjs';

const kSizes = { '64kib': 64 << 10, '1mib': 1 << 20, '8mib': 8 << 20 };

function record(i) {
  return {
    matchId: `EUW1_${7100000000 + i}`,
    placement: (i % 8) + 1,
    champion: ['Ahri', 'Jinx', 'Garen', 'Lux', 'Yasuo'][i % 5],
    augments: ['Jeweled Lotus', 'Witchful Thinking', 'Blade Waltz'],
    kda: Math.round((i % 37) * 13.7) / 100,
    playedAt: new Date(1_700_000_000_000 + i * 1_800_000).toISOString(),
  };
}

// Whole records until the next would pass the size.
export function benchBody(size) {
  const parts = [];
  let length = 2;
  for (let i = 0; ; i += 1) {
    const text = JSON.stringify(record(i));
    if (length + text.length + 1 > size) break;
    parts.push(text);
    length += text.length + 1;
  }
  return Buffer.from(`[${parts.join(',')}]`);
}

export function register(router) {
  for (const [name, size] of Object.entries(kSizes)) {
    const body = benchBody(size);
    router.get(`/api/matches/bench_${name}`, () => bytes(200, body, 'application/json'));
  }
}
