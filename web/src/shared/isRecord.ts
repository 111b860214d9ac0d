// Whether a value that came from outside the page (a command result, an event payload, a service
// answer) is a JSON object whose members can be read by name. Arrays are left out: no reader in
// the pages asks an array for named members, and accepting one would let `["x"]` pass for an
// object whose members are all missing.
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
