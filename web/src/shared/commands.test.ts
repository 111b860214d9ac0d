/// <reference types="node" />
import { COMMAND_ARGUMENT_KEYS, COMMAND_NAMES, DESKTOP_ACTIONS, DESKTOP_METHODS } from './commands';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { INVOKE_EVENT, PROBE_EVENT, REPLY_EVENT } from './bridge';
import { PAGE_EVENT } from './event';
import type { EventName } from './event';

// The native side's machine-readable command surface, written beside the command table.
interface NativeSurface {
  bridge: Record<string, unknown> & { events: string[] };
  commands: { name: string; arguments: string }[];
  desktopActions: string[];
  desktopMethods: string[];
}

const surfacePath = resolve(import.meta.dirname, '../../../src/lib/command_surface.json');
const native = JSON.parse(readFileSync(surfacePath, 'utf8')) as NativeSurface;

describe('the page command list matches the native command surface', () => {
  it('names the same commands', () => {
    expect([...COMMAND_NAMES].sort()).toEqual(
      native.commands.map((command) => command.name).sort(),
    );
  });

  it('uses the same argument keys for every command', () => {
    const nativeKeys = Object.fromEntries(
      native.commands.map((command) => [
        command.name,
        command.arguments === 'none' ? [] : command.arguments.split(',').map((key) => key.trim()),
      ]),
    );
    expect(COMMAND_ARGUMENT_KEYS).toEqual(nativeKeys);
  });

  it('accepts the same desktop actions and request methods', () => {
    expect([...DESKTOP_ACTIONS].sort()).toEqual([...native.desktopActions].sort());
    expect([...DESKTOP_METHODS].sort()).toEqual([...native.desktopMethods].sort());
  });

  it('speaks the same bridge event names', () => {
    const pageEvents: EventName[] = ['update-status'];
    expect({
      invokeEvent: INVOKE_EVENT,
      replyEvent: REPLY_EVENT,
      pageEvent: PAGE_EVENT,
      probeEvent: PROBE_EVENT,
      events: pageEvents,
    }).toEqual({
      invokeEvent: native.bridge['invokeEvent'],
      replyEvent: native.bridge['replyEvent'],
      pageEvent: native.bridge['pageEvent'],
      probeEvent: native.bridge['probeEvent'],
      events: native.bridge.events,
    });
  });
});
