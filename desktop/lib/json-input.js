// JSON from outside (HTTP bodies, answers of local services, files) is parsed within bounds:
// nesting beyond MAX_JSON_DEPTH is refused before anything is built, so no recursive step
// (JSON.stringify, a walk of the value) ever meets an unbounded value. The same rule as the
// desktop program's reader.
import fs from 'node:fs';
import path from 'node:path';

export const MAX_JSON_DEPTH = 512;

/**
 * The body of an HTTP request as text, at most `limit` bytes. A longer one is refused with the
 * error `tooLarge()` makes, and the connection is closed, so nothing more of it is read or kept.
 */
export function readBoundedBody(req, limit, tooLarge) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(tooLarge());
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/** JSON.parse, refusing text nested deeper than `maxDepth` with a SyntaxError. */
export function parseBoundedJson(text, maxDepth = MAX_JSON_DEPTH) {
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > maxDepth) throw new SyntaxError(`嵌套超过 ${maxDepth} 层`);
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return JSON.parse(text);
}

/**
 * The UTF-8 text of a regular file of at most `maxBytes`. A FIFO or a device is refused at
 * once (opened without blocking), never waited on or read without end. Throws with `code`
 * ENOENT when missing, EINVAL when not a regular file, EFBIG when too large.
 */
export function readRegularFile(file, maxBytes = 1024 * 1024) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const info = fs.fstatSync(fd);
    const refuse = (code, what) => Object.assign(new Error(`${file}：${what}`), { code });
    if (!info.isFile()) throw refuse('EINVAL', '不是普通文件');
    if (info.size > maxBytes) throw refuse('EFBIG', `超过 ${maxBytes} 字节`);
    // Sized by the file, not by the cap: these files are read every few seconds. One byte more
    // than the size tells whether it grew while being read.
    const buffer = Buffer.alloc(info.size + 1);
    let length = 0;
    for (let n; length < buffer.length && (n = fs.readSync(fd, buffer, length, buffer.length - length, null)) > 0;) {
      length += n;
    }
    if (length > info.size) throw refuse('EFBIG', '读取时文件仍在增长');
    return buffer.subarray(0, length).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * Removes what writeFileAtomic calls of processes that have ended left beside `file`: only its
 * own temporary-name pattern, in its own folder, and never a running writer's file.
 */
export function removeInterruptedWrites(file) {
  const base = path.basename(file);
  const pattern = /^(.+)\.(\d+)\.[0-9a-f]{8}\.tmp$/;
  let names;
  try {
    names = fs.readdirSync(path.dirname(file));
  } catch {
    return;
  }
  for (const name of names) {
    const match = pattern.exec(name);
    if (!match || match[1] !== base) continue;
    const pid = Number(match[2]);
    if (pid === process.pid || processAlive(pid)) continue;
    fs.rmSync(path.join(path.dirname(file), name), { force: true });
  }
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}
