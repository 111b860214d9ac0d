import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { quenbrastilePages } from './build/pages-plugin';
import { fillPlatformName } from './build/platform-name';
import { PAGES, PAGE_FILES } from './build/policy';
import { loadSettings, pageSettings } from './build/settings';

const root = fileURLToPath(new URL('.', import.meta.url));
const settings = loadSettings();
const devServer = new URL(settings.devServerOrigin);

// The shared modules and the realtime client each get a chunk of their own with a fixed name;
// everything else stays inside the page script that uses it, so the output is exactly the
// sixteen assets the native side embeds.
function chunkFor(id: string): string | undefined {
  const path = id.replace(/\\/g, '/');
  if (path.endsWith('/src/shared/event.ts')) return 'event';
  if (path.includes('/src/shared/')) return 'core';
  if (path.includes('/node_modules/ably/')) return 'realtime';
  return undefined;
}

export default defineConfig({
  root,
  base: '/',
  publicDir: 'public',
  define: {
    __QB_SETTINGS__: JSON.stringify(pageSettings(settings)),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  plugins: [
    // The platform name goes into the static markup before the pages plugin reads it.
    {
      name: 'quenbrastile-platform-name',
      transformIndexHtml: {
        order: 'pre',
        handler: (html) => fillPlatformName(html, settings.platformName),
      },
    },
    quenbrastilePages(settings, process.env['QUENBRASTILE_WEB_META'] || undefined),
  ],
  server: {
    host: devServer.hostname,
    port: Number(devServer.port || 80),
    strictPort: true,
  },
  build: {
    outDir: resolve(root, process.env['QUENBRASTILE_WEB_OUT'] || 'dist'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: Object.fromEntries(PAGES.map((page) => [page, resolve(root, PAGE_FILES[page])])),
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/test-setup.ts'],
    include: ['src/**/*.test.{ts,tsx}', 'build/**/*.test.ts', 'scripts/**/*.test.ts'],
    // The view tests render whole pages in jsdom: well under a second each on a quiet machine,
    // several seconds on two cores busy with other builds. The limit only catches a hang.
    testTimeout: 30_000,
  },
});
