// Vite plugin that writes the build settings into the pages: each page's content policy meta
// element and the website address of the startup page's no-script fallback. The page sources
// hold placeholders so the position of both is visible where the markup is written.
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import type { Plugin } from 'vite';
import { PAGES, PAGE_FILES, headerPolicy, pagePolicy, serializePolicy } from './policy';
import type { PageName } from './policy';
import type { BuildSettings } from './settings';

export const POLICY_PLACEHOLDER = '__QB_CONTENT_POLICY__';
export const WEBSITE_PLACEHOLDER = '__QB_WEBSITE_URL__';

function escapeAttribute(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

function pageForPath(path: string): PageName {
  const file = path.replace(/^\//, '');
  const page = PAGES.find((name) => PAGE_FILES[name] === file);
  if (page === undefined) {
    throw new Error(`No content policy is defined for the page ${path}.`);
  }
  return page;
}

export function fillPage(html: string, path: string, settings: BuildSettings): string {
  const page = pageForPath(path);
  const occurrences = html.split(POLICY_PLACEHOLDER).length - 1;
  if (occurrences !== 1) {
    throw new Error(
      `${path} must contain the content policy placeholder exactly once (found ${occurrences}).`,
    );
  }
  return html
    .replace(POLICY_PLACEHOLDER, escapeAttribute(serializePolicy(pagePolicy(settings, page))))
    .replaceAll(WEBSITE_PLACEHOLDER, escapeAttribute(settings.serviceOrigin));
}

// The policies as the pages declare them and the production header form, for native tests that
// compare them with the policy the shell sends. Written whole through a rename so a reader never
// sees half a file.
function writePolicySummary(path: string, settings: BuildSettings): void {
  const pages = Object.fromEntries(
    PAGES.map((page) => [`/${PAGE_FILES[page]}`, serializePolicy(pagePolicy(settings, page))]),
  );
  const summary = { header: serializePolicy(headerPolicy(settings)), pages };
  mkdirSync(dirname(path), { recursive: true });
  const temporary = `${path}.${process.pid}.tmp`;
  writeFileSync(temporary, `${JSON.stringify(summary, null, 2)}\n`);
  renameSync(temporary, path);
}

export function quenbrastilePages(
  settings: BuildSettings,
  summaryPath: string | undefined,
): Plugin {
  return {
    name: 'quenbrastile-pages',
    transformIndexHtml: {
      order: 'pre',
      handler: (html, context) => fillPage(html, context.path, settings),
    },
    closeBundle() {
      if (summaryPath) writePolicySummary(summaryPath, settings);
    },
  };
}
