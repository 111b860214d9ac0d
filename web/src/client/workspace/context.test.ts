/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ROUTE_IDS } from './context';

// The native caller check lets a request through only from the workspace page showing one of
// these views, so a view the page has and the native side lacks would have every request refused.
const surfacePath = resolve(import.meta.dirname, '../../../../src/lib/command_surface.json');
const native = JSON.parse(readFileSync(surfacePath, 'utf8')) as { workspaceRoutes: string[] };

describe('the workspace routes match the native caller check', () => {
  it('has no view the native side would refuse', () => {
    expect(ROUTE_IDS.filter((route) => !native.workspaceRoutes.includes(route))).toEqual([]);
  });

  it('has every view the native side accepts', () => {
    const page: readonly string[] = ROUTE_IDS;
    expect(native.workspaceRoutes.filter((route) => !page.includes(route))).toEqual([]);
  });

  it('names each view once', () => {
    expect(new Set(ROUTE_IDS).size).toBe(ROUTE_IDS.length);
    expect(new Set(native.workspaceRoutes).size).toBe(native.workspaceRoutes.length);
  });
});
