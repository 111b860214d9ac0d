// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { checkAssets } from './check-assets.mjs';

const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0]);

function pageHtml(page: string, extraHead = ''): string {
  return [
    '<!doctype html><html lang="en"><head>',
    `<meta http-equiv="Content-Security-Policy" content="default-src 'self'">`,
    `<script type="module" crossorigin src="/assets/${page}-AbC123_-.js"></script>`,
    '<link rel="modulepreload" crossorigin href="/assets/core-Zz9.js">',
    `<link rel="stylesheet" crossorigin href="/assets/${page}-Qq1.css">`,
    extraHead,
    '</head><body></body></html>',
  ].join('\n');
}

// A build output as the shell expects it: sixteen files.
function soundOutput(): Record<string, string | Buffer> {
  const files: Record<string, string | Buffer> = {
    'index.html': pageHtml('startup'),
    'client.html': pageHtml('client'),
    'about.html': pageHtml('about'),
    'update.html': pageHtml('update'),
    'quenbrastile-mark.png': PNG,
    'assets/core-Zz9.js': 'export const i = 1;',
    'assets/event-Ee1.js': 'export const l = 1;',
    'assets/realtime-Rr1.js': 'export const a = 1;',
  };
  for (const page of ['startup', 'client', 'about', 'update']) {
    files[`assets/${page}-AbC123_-.js`] = 'import "./core-Zz9.js";';
    files[`assets/${page}-Qq1.css`] = 'body{}';
  }
  return files;
}

function check(files: Record<string, string | Buffer>): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'qb-assets-'));
  try {
    for (const [name, content] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, name)), { recursive: true });
      writeFileSync(join(dir, name), content);
    }
    return checkAssets(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('checkAssets', () => {
  it('accepts the sixteen expected assets', () => {
    expect(check(soundOutput())).toEqual([]);
  });

  it.each<[string, (files: Record<string, string | Buffer>) => void, string[]]>([
    [
      'an extra shared chunk',
      (files) => {
        files['assets/preact-Pp1.js'] = '';
      },
      ['Expected 16 files, found 17.', 'Unexpected file assets/preact-Pp1.js.'],
    ],
    [
      'a missing stylesheet',
      (files) => {
        delete files['assets/update-Qq1.css'];
      },
      [
        'Expected 16 files, found 15.',
        'Expected one update stylesheet (/^assets\\/update-[A-Za-z0-9_-]+\\.css$/), found 0.',
        'update.html refers to "/assets/update-Qq1.css", which is not in the output.',
      ],
    ],
    [
      'an inline script',
      (files) => {
        files['index.html'] = pageHtml('startup', '<script>\n  window.x = 1;\n</script>');
      },
      ['index.html contains an inline script.'],
    ],
    [
      'a relative asset reference',
      (files) => {
        files['about.html'] = String(files['about.html']).replace('src="/assets/', 'src="assets/');
      },
      ['about.html refers to "assets/about-AbC123_-.js", which is not an absolute path.'],
    ],
    [
      'a page without its content policy',
      (files) => {
        files['client.html'] = String(files['client.html']).replace(/<meta[^>]*>/, '');
      },
      ['client.html must declare exactly one content policy (found 0).'],
    ],
    [
      'a mark that is not a PNG',
      (files) => {
        files['quenbrastile-mark.png'] = '<svg/>';
      },
      ['quenbrastile-mark.png is not a PNG image.'],
    ],
  ])('reports %s', (_case, change, problems) => {
    const files = soundOutput();
    change(files);
    expect(check(files)).toEqual(problems);
  });
});
