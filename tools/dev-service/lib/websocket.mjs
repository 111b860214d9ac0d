// A small WebSocket server side (RFC 6455) on top of node's HTTP upgrade event, enough for the
// realtime stand-in: the opening handshake, masked client frames (text, binary, continuation,
// close, ping, pong), unmasked server frames, and the closing handshake. The stand-in needs no
// npm packages, so this is written here instead of pulling in a WebSocket library.
import { isUtf8 } from 'node:buffer';
import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';

const kGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
// Far above anything the realtime client sends. A frame, or a fragmented message put together,
// that is larger is refused with close code 1009 before its bytes are kept.
export const kMaxMessageBytes = 1 << 20;

// Close codes of RFC 6455 section 7.4.1 this side sends.
export const kCloseProtocolError = 1002;
export const kCloseInvalidPayload = 1007;
export const kCloseTooBig = 1009;

// A protocol fault found while reading: the reason for the log and the close code to answer with.
export class FrameError extends Error {
  constructor(message, code = kCloseProtocolError) {
    super(message);
    this.code = code;
  }
}

const kOpContinuation = 0x0;
const kOpText = 0x1;
const kOpBinary = 0x2;
const kOpClose = 0x8;
const kOpPing = 0x9;
const kOpPong = 0xa;

export function acceptKey(key) {
  return createHash('sha1').update(key + kGuid).digest('base64');
}

// Whether an upgrade request is a WebSocket opening handshake we can answer; the reason when not.
export function handshakeProblem(req) {
  if (req.method !== 'GET') return 'the opening handshake must be a GET';
  if (!/\bwebsocket\b/i.test(req.headers.upgrade ?? '')) return 'Upgrade is not websocket';
  if (req.headers['sec-websocket-version'] !== '13') return 'Sec-WebSocket-Version is not 13';
  const key = req.headers['sec-websocket-key'] ?? '';
  if (Buffer.from(key, 'base64').length !== 16) return 'Sec-WebSocket-Key is not 16 bytes in Base64';
  return null;
}

// Answers a plain HTTP error on a socket whose upgrade we refuse, then closes it.
export function refuseUpgrade(socket, status, reason) {
  const body = `${reason}\n`;
  socket.end(
    `HTTP/1.1 ${status} ${status === 400 ? 'Bad Request' : 'Forbidden'}\r\n` +
      'Content-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n` +
      'Connection: close\r\n\r\n' +
      body,
  );
}

export function encodeFrame(opcode, payload) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.from([0x80 | opcode, length]);
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([header, payload]);
}

// Reads frames out of a growing buffer. Returns the frames found and the unread rest; throws on
// a frame a client must never send (unmasked, reserved bits, oversized, fragmented control).
export function decodeFrames(buffer) {
  const frames = [];
  let offset = 0;
  for (;;) {
    if (buffer.length - offset < 2) break;
    const first = buffer[offset];
    const second = buffer[offset + 1];
    if ((first & 0x70) !== 0) throw new FrameError('a reserved bit is set');
    if ((second & 0x80) === 0) throw new FrameError('a client frame is not masked');
    const fin = (first & 0x80) !== 0;
    const opcode = first & 0x0f;
    let length = second & 0x7f;
    let cursor = offset + 2;
    if (length === 126) {
      if (buffer.length < cursor + 2) break;
      length = buffer.readUInt16BE(cursor);
      cursor += 2;
    } else if (length === 127) {
      if (buffer.length < cursor + 8) break;
      const big = buffer.readBigUInt64BE(cursor);
      if (big > BigInt(kMaxMessageBytes)) throw new FrameError('a frame is too large', kCloseTooBig);
      length = Number(big);
      cursor += 8;
    }
    if (length > kMaxMessageBytes) throw new FrameError('a frame is too large', kCloseTooBig);
    if (opcode >= 0x8 && (!fin || length > 125)) throw new FrameError('a control frame is fragmented or too long');
    if (buffer.length < cursor + 4 + length) break;
    const mask = buffer.subarray(cursor, cursor + 4);
    cursor += 4;
    const payload = Buffer.from(buffer.subarray(cursor, cursor + length));
    for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
    frames.push({ fin, opcode, payload });
    offset = cursor + length;
  }
  return { frames, rest: buffer.subarray(offset) };
}

// One accepted WebSocket. Emits 'message' (text, as a string), 'close' (code) once, and
// 'fault' (reason) once when the client broke the protocol; after a fault nothing more is read.
export class WebSocketConnection extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.buffered = Buffer.alloc(0);
    this.fragments = null;
    this.closed = false;
    this.closeSent = false;
    this.faulted = false;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', () => this.finish(1006));
    socket.on('close', () => this.finish(1006));
  }

  onData(chunk) {
    // Once the connection faulted or is closing, later bytes are dropped unread: the fault is
    // reported once and the buffer cannot grow while the close handshake runs out.
    if (this.faulted || this.closed) return;
    this.buffered = this.buffered.length === 0 ? chunk : Buffer.concat([this.buffered, chunk]);
    let decoded;
    try {
      decoded = decodeFrames(this.buffered);
    } catch (err) {
      this.fault(err.message, err.code ?? kCloseProtocolError);
      return;
    }
    this.buffered = decoded.rest;
    for (const frame of decoded.frames) {
      if (this.faulted || this.closed) break;
      this.onFrame(frame);
    }
  }

  // Reports a protocol fault once, forgets what was read and starts the closing handshake.
  fault(reason, code) {
    if (this.faulted) return;
    this.faulted = true;
    this.buffered = Buffer.alloc(0);
    this.fragments = null;
    this.emit('fault', reason);
    const closeReason = { [kCloseTooBig]: 'message too big', [kCloseInvalidPayload]: 'invalid payload' }[code];
    this.close(code, closeReason ?? 'protocol error');
  }

  onFrame({ fin, opcode, payload }) {
    if (this.closed || this.faulted) return;
    switch (opcode) {
      case kOpPing:
        this.sendFrame(kOpPong, payload);
        return;
      case kOpPong:
        this.emit('pong');
        return;
      case kOpClose: {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        if (!this.closeSent) this.sendFrame(kOpClose, payload.subarray(0, 2));
        this.closeSent = true;
        this.socket.end();
        this.finish(code);
        return;
      }
      case kOpText:
      case kOpBinary:
        if (this.fragments !== null) {
          this.fault('a new message began inside a fragmented one', kCloseProtocolError);
          return;
        }
        if (fin) this.deliver(opcode, payload);
        else this.fragments = { opcode, parts: [payload], bytes: payload.length };
        return;
      case kOpContinuation:
        if (this.fragments === null) {
          this.fault('a continuation frame without a message', kCloseProtocolError);
          return;
        }
        // Each frame is bounded on its own; the message they make up is bounded here, before the
        // fragment is kept, so a client sending endless continuations cannot grow it.
        if (this.fragments.bytes + payload.length > kMaxMessageBytes) {
          this.fault('a fragmented message is too large', kCloseTooBig);
          return;
        }
        this.fragments.parts.push(payload);
        this.fragments.bytes += payload.length;
        if (fin) {
          const { opcode: first, parts } = this.fragments;
          this.fragments = null;
          this.deliver(first, Buffer.concat(parts));
        }
        return;
      default:
        this.fault(`unknown opcode ${opcode}`, kCloseProtocolError);
    }
  }

  deliver(opcode, payload) {
    if (opcode !== kOpText) {
      this.emit('message', payload);
      return;
    }
    // A text message must be valid UTF-8 as a whole (a character may span fragments, so the
    // check runs on the joined message); decoding it leniently would hide a broken client.
    if (!isUtf8(payload)) {
      this.fault('a text message is not valid UTF-8', kCloseInvalidPayload);
      return;
    }
    this.emit('message', payload.toString('utf8'));
  }

  sendFrame(opcode, payload) {
    if (this.closed || this.closeSent || this.socket.destroyed) return;
    this.socket.write(encodeFrame(opcode, payload));
  }

  sendText(text) {
    this.sendFrame(kOpText, Buffer.from(text, 'utf8'));
  }

  ping() {
    this.sendFrame(kOpPing, Buffer.alloc(0));
  }

  // Starts the closing handshake; the socket ends when the client answers or after a second.
  close(code = 1000, reason = '') {
    if (this.closed || this.closeSent) return;
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.sendFrame(kOpClose, payload);
    this.closeSent = true;
    setTimeout(() => this.socket.destroy(), 1000).unref();
  }

  // Drops the TCP connection without a closing handshake, as a network failure would.
  destroy() {
    this.socket.destroy();
    this.finish(1006);
  }

  finish(code) {
    if (this.closed) return;
    this.closed = true;
    this.emit('close', code);
  }
}

// Completes the opening handshake of a checked upgrade request and hands back the connection.
export function acceptUpgrade(req, socket, head) {
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\n' +
      'Upgrade: websocket\r\n' +
      'Connection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${acceptKey(req.headers['sec-websocket-key'])}\r\n\r\n`,
  );
  const connection = new WebSocketConnection(socket);
  if (head && head.length > 0) connection.onData(head);
  return connection;
}
