import { describe, expect, it } from 'vitest';
import { safeImageUrl } from './images';

const hosts = new Set(['images.test', 'cdn.stats.test']);

describe('safeImageUrl', () => {
  it.each([
    ['an allowed host', 'https://images.test/cdn/a.png', 'https://images.test/cdn/a.png'],
    [
      'a host in another case, normalised',
      'https://CDN.Stats.test/x.png',
      'https://cdn.stats.test/x.png',
    ],
    ['plain http', 'http://images.test/a.png', null],
    ['another host', 'https://evil.example/a.png', null],
    ['a look-alike host', 'https://images.test.evil.example/a.png', null],
    ['a relative path', '/quenbrastile-mark.png', null],
    ['a data URL', 'data:image/png;base64,AAAA', null],
    ['text that is no URL', 'not a url', null],
    ['no value', null, null],
  ])('handles %s', (_case, value, expected) => {
    expect(safeImageUrl(value, hosts)).toBe(expected);
  });

  it('allows the image hosts of the build settings by default', () => {
    for (const host of __QB_SETTINGS__.imageHosts) {
      expect(safeImageUrl(`https://${host}/a.png`)).toBe(`https://${host}/a.png`);
    }
    expect(safeImageUrl('https://evil.example/a.png')).toBeNull();
  });
});
