// Placeholder pictures for the four image hosts, which the dev build points at this server,
// so champion portraits, item and augment icons and profile icons load without a network.
import { placeholderPng } from '../lib/png.mjs';
import { bytes, json } from '../lib/router.mjs';
import { errorBody } from '../lib/http.mjs';

const kKinds = new Map([
  ['champion', 96],
  ['augment', 48],
  ['item', 48],
  ['profileicon', 96],
]);
const cache = new Map();

function image(request) {
  const { kind, file } = request.params;
  const size = kKinds.get(kind);
  const match = /^([A-Za-z0-9_-]{1,64})\.png$/.exec(file);
  if (!size || !match) return json(404, errorBody('NOT_FOUND', 'That image does not exist.'));
  const key = `${kind}/${match[1]}`;
  if (!cache.has(key)) cache.set(key, placeholderPng(key, size));
  return bytes(200, cache.get(key), 'image/png', { 'Cache-Control': 'public, max-age=86400' });
}

export function register(router) {
  router.get('/img/:kind/:file', image);
}
