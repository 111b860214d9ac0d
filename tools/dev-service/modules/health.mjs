// The service health probe.
import { json } from '../lib/router.mjs';

export function register(router) {
  router.get('/api/health', (request) =>
    json(200, { status: 'ok', service: 'quenbrastile-dev-service', time: new Date(request.service.now()).toISOString() }));
}
