// The stand-in's state lives in one JSON file, so accounts, sessions and sync progress
// survive a restart. Every change replaces the file whole (temporary file, fsync, rename):
// a crash in the middle of a write leaves the previous file, never half of a new one.
import fs from 'node:fs';
import path from 'node:path';

export const kDataVersion = 1;

export class Store {
  constructor(file, makeSeed) {
    this.file = file;
    this.makeSeed = makeSeed;
    this.data = null;
  }

  // Loads the file, or seeds it when it is missing or `fresh` is asked for. A file that
  // exists but cannot be read as our data is an error: quietly replacing it would lose the
  // accounts someone is testing with, so the caller is told to use --reset instead.
  open({ fresh }) {
    if (!fresh && fs.existsSync(this.file)) {
      let parsed;
      try {
        parsed = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      } catch (err) {
        throw new Error(`${this.file} is not valid JSON (${err.message}); start with --reset to replace it`);
      }
      if (parsed?.version !== kDataVersion) {
        throw new Error(`${this.file} holds data version ${parsed?.version}, expected ${kDataVersion}; start with --reset`);
      }
      this.data = parsed;
      return;
    }
    this.reset();
  }

  reset() {
    this.data = this.makeSeed();
    this.save();
  }

  save() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    const temp = `${this.file}.${process.pid}.tmp`;
    const text = `${JSON.stringify(this.data, null, 2)}\n`;
    let fd = null;
    try {
      fd = fs.openSync(temp, 'w', 0o600);
      fs.writeSync(fd, text);
      fs.fsyncSync(fd);
      fs.closeSync(fd);
      fd = null;
      fs.renameSync(temp, this.file);
    } catch (err) {
      if (fd !== null) fs.closeSync(fd);
      fs.rmSync(temp, { force: true });
      throw err;
    }
  }
}
