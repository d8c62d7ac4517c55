// Node's own modules, taken through require. An ESM import of one builds its namespace from every
// export, and reading them runs the lazy ones: node:http pulls in the whole fetch and WebSocket
// stack, node:crypto the Web Crypto API. For a script started every few seconds that is more CPU
// than the work itself.
import { createRequire } from 'node:module';

export const builtin = createRequire(import.meta.url);
