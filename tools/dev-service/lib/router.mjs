// A deliberately small router. Feature modules (accounts, profiles, images, test control and
// later parties, companion and updates) each export `register(router, service)` and add their
// routes and hooks there, so a new area of the stand-in is one new module in server.mjs.
import { ApiError, errorBody, parseCookies, readJsonBody, sendError, sendJson } from './http.mjs';

// A handler answers with one of these; the router writes it after every hook has had its say.
export function json(status, body, headers = {}) {
  return { kind: 'json', status, body, headers };
}

export function bytes(status, buffer, contentType, headers = {}) {
  return { kind: 'bytes', status, buffer, contentType, headers };
}

function compile(pattern) {
  const segments = pattern.split('/').slice(1);
  return (pathSegments) => {
    if (pathSegments.length !== segments.length) return null;
    const params = {};
    for (let i = 0; i < segments.length; i += 1) {
      const expected = segments[i];
      const actual = pathSegments[i];
      if (expected.startsWith(':')) {
        if (actual === '') return null;
        try {
          params[expected.slice(1)] = decodeURIComponent(actual);
        } catch {
          return null;
        }
      } else if (expected !== actual) {
        return null;
      }
    }
    return params;
  };
}

export class Router {
  constructor() {
    this.routes = [];
    this.hooks = [];
  }

  add(method, pattern, handler) {
    this.routes.push({ method, pattern, match: compile(pattern), handler });
  }

  get(pattern, handler) {
    this.add('GET', pattern, handler);
  }

  post(pattern, handler) {
    this.add('POST', pattern, handler);
  }

  delete(pattern, handler) {
    this.add('DELETE', pattern, handler);
  }

  // A hook runs before routing, in registration order. It may answer the request itself by
  // returning a reply (used for forced test responses) or prepare state on the request.
  before(hook) {
    this.hooks.push(hook);
  }

  async handle(req, res, service) {
    const url = new URL(req.url, 'https://dev-service.invalid');
    let bodyPromise = null;
    const request = {
      method: req.method,
      path: url.pathname,
      query: url.searchParams,
      rawQuery: url.search,
      headers: req.headers,
      cookies: parseCookies(req.headers.cookie),
      remoteAddress: req.socket.remoteAddress,
      params: {},
      res,
      service,
      body() {
        bodyPromise ??= readJsonBody(req);
        return bodyPromise;
      },
    };
    try {
      let reply = null;
      for (const hook of this.hooks) {
        reply = await hook(request);
        if (reply) break;
      }
      if (!reply) reply = await this.dispatch(request);
      write(res, reply);
    } catch (err) {
      if (err instanceof ApiError) {
        sendError(res, err);
      } else {
        service.log(`dev-service: ${req.method} ${url.pathname} failed: ${err?.stack ?? err}`);
        sendJson(res, 500, errorBody('INTERNAL_ERROR', 'The Quenbrastile service had a problem. Please try again.'));
      }
    }
  }

  async dispatch(request) {
    const segments = request.path.split('/').slice(1);
    const allowed = [];
    for (const route of this.routes) {
      const params = route.match(segments);
      if (!params) continue;
      if (route.method !== request.method) {
        allowed.push(route.method);
        continue;
      }
      request.params = params;
      return route.handler(request);
    }
    if (allowed.length > 0) {
      return json(405, errorBody('METHOD_NOT_ALLOWED', 'That method is not allowed on this route.'), {
        Allow: allowed.join(', '),
      });
    }
    return json(404, errorBody('NOT_FOUND', 'That Quenbrastile API route does not exist.'));
  }
}

function write(res, reply) {
  if (res.headersSent) return;
  if (reply.kind === 'bytes') {
    res.statusCode = reply.status;
    for (const [name, value] of Object.entries(reply.headers)) res.setHeader(name, value);
    res.setHeader('Content-Type', reply.contentType);
    res.setHeader('Content-Length', reply.buffer.length);
    res.end(reply.buffer);
    return;
  }
  sendJson(res, reply.status, reply.body, reply.headers);
}
