import assert from "node:assert/strict";
import { EventEmitter } from "node:events";
import { describe, test } from "node:test";
import {
  RealtimeStandIn,
  kExpiredTokenMemoryMs,
} from "../modules/realtime.mjs";
import {
  WebSocketConnection,
  encodeFrame,
  kMaxMessageBytes,
} from "../lib/websocket.mjs";

// A socket stand-in that keeps what the server wrote, so the close frame it answered with can be
// read back without a network.
class FakeSocket extends EventEmitter {
  constructor() {
    super();
    this.written = [];
    this.destroyed = false;
  }
  setNoDelay() {}
  write(data) {
    this.written.push(Buffer.from(data));
  }
  end() {
    this.destroyed = true;
  }
  destroy() {
    this.destroyed = true;
  }
}

// A masked client frame, as a browser sends it.
function clientFrame(opcode, payload, { fin = true } = {}) {
  const plain = encodeFrame(opcode, payload);
  plain[0] = (fin ? 0x80 : 0) | opcode;
  const headerLength = plain.length - payload.length;
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; i += 1) masked[i] ^= mask[i & 3];
  const header = Buffer.from(plain.subarray(0, headerLength));
  header[1] |= 0x80;
  return Buffer.concat([header, mask, masked]);
}

function open() {
  const socket = new FakeSocket();
  const ws = new WebSocketConnection(socket);
  const seen = { messages: [], faults: [] };
  ws.on("message", (m) => seen.messages.push(m));
  ws.on("fault", (reason) => seen.faults.push(reason));
  return { socket, ws, seen };
}

// The close codes the server sent, read from its unmasked frames.
function closeCodes(socket) {
  return socket.written
    .filter((f) => (f[0] & 0x0f) === 0x8)
    .map((f) => f.readUInt16BE(2));
}

describe("the WebSocket server side", () => {
  test("puts a fragmented text message together, with a character split across fragments", () => {
    const { socket, ws, seen } = open();
    const text = Buffer.from("héllo wörld", "utf8");
    ws.onData(clientFrame(0x1, text.subarray(0, 2), { fin: false }));
    ws.onData(clientFrame(0x0, text.subarray(2, 7), { fin: false }));
    ws.onData(clientFrame(0x0, text.subarray(7)));
    assert.deepEqual(seen.messages, ["héllo wörld"]);
    assert.deepEqual(closeCodes(socket), []);
  });

  const faults = [
    {
      name: "a fragmented message that grows past the cap",
      frames: () => {
        const piece = Buffer.alloc(kMaxMessageBytes / 4, 0x61);
        return [
          clientFrame(0x1, piece, { fin: false }),
          ...Array.from({ length: 8 }, () =>
            clientFrame(0x0, piece, { fin: false }),
          ),
        ];
      },
      code: 1009,
    },
    {
      name: "a single frame past the cap",
      frames: () => [clientFrame(0x2, Buffer.alloc(kMaxMessageBytes + 1))],
      code: 1009,
    },
    {
      name: "a text message that is not UTF-8",
      frames: () => [clientFrame(0x1, Buffer.from([0x68, 0xc3, 0x28]))],
      code: 1007,
    },
    {
      name: "a fragmented text message whose last fragment cuts a character",
      frames: () => [
        clientFrame(0x1, Buffer.from("ok"), { fin: false }),
        clientFrame(0x0, Buffer.from([0xe2, 0x82])),
      ],
      code: 1007,
    },
    {
      name: "a continuation without a message",
      frames: () => [clientFrame(0x0, Buffer.from("x"))],
      code: 1002,
    },
  ];
  for (const { name, frames, code } of faults) {
    test(`closes once with ${code} on ${name}, and reads nothing after it`, () => {
      const { socket, ws, seen } = open();
      for (const frame of frames()) ws.onData(frame);
      // More traffic after the fault: an unmasked frame (itself a fault) and a valid message.
      ws.onData(encodeFrame(0x1, Buffer.from("unmasked")));
      ws.onData(clientFrame(0x1, Buffer.from("late")));
      assert.deepEqual(closeCodes(socket), [code]);
      assert.equal(seen.faults.length, 1, seen.faults.join("; "));
      assert.deepEqual(seen.messages, []);
      assert.equal(ws.buffered.length, 0);
      assert.equal(ws.fragments, null);
    });
  }
});

describe("the realtime stand-in forgets what can no longer be used", () => {
  test("prunes token requests past their window and tokens long expired, keeping a held one", () => {
    let now = 1_000_000;
    const realtime = new RealtimeStandIn({ now: () => now, error() {} });
    try {
      realtime.tokenRequestFor("post-a", "member-a");
      const issue = (name, expires) =>
        realtime.tokens.set(name, {
          token: name,
          postId: "post-a",
          profileId: "member-a",
          expires,
        });
      issue("fresh", now + 60_000);
      issue("old", now - 1);
      issue("held", now - 1);
      realtime.connections.set("c1", { token: realtime.tokens.get("held") });

      realtime.prune();
      assert.equal(
        realtime.tokenRequests.size,
        1,
        "a request inside its window stays",
      );
      assert.equal(
        realtime.tokens.size,
        3,
        "a just-expired token is still remembered",
      );

      now += kExpiredTokenMemoryMs + 61_000;
      realtime.prune();
      assert.equal(realtime.tokenRequests.size, 0);
      assert.deepEqual([...realtime.tokens.keys()].sort(), ["held"]);
      realtime.connections.clear();
    } finally {
      realtime.close();
    }
  });
});
