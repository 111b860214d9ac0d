// Drives the realtime client library that web/package-lock.json pins against the stand-in, so
// the stand-in's tests exercise the protocol as the real client speaks it. Run as a child process
// (the stand-in's test CA reaches node's TLS only through NODE_EXTRA_CA_CERTS at start):
//
//   NODE_EXTRA_CA_CERTS=ca.pem node realtime-client.mjs <port>
//
// Commands arrive as JSON lines on stdin, events leave as JSON lines on stdout:
//   {"cmd":"connect","grant":{…},"options":{…}}  creates the client with the page's options and
//                                                attaches the grant's channel
//   {"cmd":"token","tokenRequest":{…}}           answers the pending token callback
//   {"cmd":"token-error","message":"…"}           refuses it
//   {"cmd":"close"}                               closes the client and exits
// Events: {"event":"connection"|"channel","previous","current","code","id"},
//         {"event":"message","name","data"}, {"event":"auth-request"}, {"event":"protocol","version"}.
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRequire = createRequire(path.resolve(here, '..', '..', '..', 'web', 'package.json'));
const Ably = webRequire('ably');
const port = Number(process.argv[2]);

const emit = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
let client = null;
let pendingToken = null;
let firstToken = null;

function connect(grant, options = {}) {
  firstToken = grant.tokenRequest;
  client = new Ably.Realtime({
    // The same transport and host options as the workspace page.
    endpoint: '127.0.0.1',
    tlsPort: port,
    transports: ['web_socket'],
    fallbackHosts: [],
    disableConnectivityCheck: true,
    wsConnectivityCheckUrl: `wss://127.0.0.1:${port}`,
    autoConnect: false,
    logLevel: 0,
    // The page is a browser, which speaks JSON; so does this driver.
    useBinaryProtocol: false,
    ...options,
    authCallback: (_params, callback) => {
      if (firstToken !== null) {
        const value = firstToken;
        firstToken = null;
        callback(null, value);
        return;
      }
      pendingToken = callback;
      emit({ event: 'auth-request' });
    },
  });
  emit({ event: 'protocol', version: Ably.Realtime.Defaults?.protocolVersion ?? null });
  client.connection.on((change) => {
    emit({
      event: 'connection',
      previous: change.previous,
      current: change.current,
      code: change.reason?.code ?? null,
      id: client.connection.id ?? null,
    });
  });
  const channel = client.channels.get(grant.channel);
  channel.on((change) => {
    emit({ event: 'channel', previous: change.previous, current: change.current, code: change.reason?.code ?? null, resumed: change.resumed });
  });
  channel.subscribe(grant.event, (message) => emit({ event: 'message', name: message.name, data: message.data })).catch(
    (error) => emit({ event: 'subscribe-failed', code: error?.code ?? null }),
  );
  client.connect();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  if (command.cmd === 'connect') connect(command.grant, command.options);
  else if (command.cmd === 'token' && pendingToken) {
    const callback = pendingToken;
    pendingToken = null;
    callback(null, command.tokenRequest);
  } else if (command.cmd === 'token-error' && pendingToken) {
    const callback = pendingToken;
    pendingToken = null;
    callback(command.message ?? 'refused', null);
  } else if (command.cmd === 'close') {
    client?.close();
    setTimeout(() => process.exit(0), 100);
  }
});
