// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { rawSettings } from './fixtures';
import { POLICY_PLACEHOLDER, WEBSITE_PLACEHOLDER, fillPage } from './pages-plugin';
import { pagePolicy, serializePolicy } from './policy';
import { parseSettings } from './settings';

const settings = parseSettings(rawSettings());
const page = `<head><meta http-equiv="Content-Security-Policy" content="${POLICY_PLACEHOLDER}"></head>`;

describe('fillPage', () => {
  it('writes the policy of the page that the path names', () => {
    const html = fillPage(page, '/about.html', settings);
    expect(html).toContain(`content="${serializePolicy(pagePolicy(settings, 'about'))}"`);
    expect(html).not.toContain(POLICY_PLACEHOLDER);
  });

  it('writes the website address wherever the page asks for it', () => {
    const html = fillPage(
      `${page}<a href="${WEBSITE_PLACEHOLDER}">${WEBSITE_PLACEHOLDER}</a>`,
      '/index.html',
      settings,
    );
    expect(html).toContain('<a href="https://service.test">https://service.test</a>');
  });

  it.each([
    ['a page without the policy placeholder', '<head></head>', '/index.html', 'found 0'],
    ['a page with two placeholders', page + page, '/client.html', 'found 2'],
    ['a page with no policy of its own', page, '/other.html', 'No content policy'],
  ])('refuses %s', (_case, html, path, message) => {
    expect(() => fillPage(html, path, settings)).toThrow(message);
  });
});
