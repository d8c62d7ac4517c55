// The account client (ui/src/account-service.js with the real client library) tells a service that cannot
// be reached from one that refuses: the page words the two differently.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { PRODUCT } from './harness.mjs';

let instance = 0;

// A fresh client pointed at `url`, as the page would be built for it.
async function clientFor(url) {
  globalThis.__ACCOUNT_URL__ = url;
  globalThis.__ACCOUNT_KEY__ = PRODUCT.accountService.developmentKey;
  instance += 1;
  return import(`../src/account-service.js?instance=${instance}`);
}

// Answers every request with one status and JSON body.
function serve(status, body) {
  const server = http.createServer((req, res) => {
    req.resume();
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  return new Promise((resolve) => {
    server.listen({ host: '127.0.0.1', port: 0 }, () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    );
  });
}

// An address where nothing listens.
async function closedUrl() {
  const { url, close } = await serve(200, {});
  close();
  return url;
}

const UNREACHABLE = '无法连接账号服务，请检查网络后重试';

describe('account client failures', () => {
  const servers = [];
  before(() => {
    const items = new Map();
    globalThis.localStorage = {
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, String(v)),
      removeItem: (k) => items.delete(k),
    };
  });
  after(() => {
    for (const server of servers) server.close();
    delete globalThis.__ACCOUNT_URL__;
    delete globalThis.__ACCOUNT_KEY__;
    delete globalThis.localStorage;
  });

  // name, how the service answers (null: nothing listens), expected { unreachable, message }
  const cases = [
    ['nothing listens', null, { unreachable: true, message: UNREACHABLE }],
    [
      'the service fails',
      [503, { message: 'upstream down' }],
      { unreachable: true, message: '账号服务暂时不可用，请稍后重试（HTTP 503）' },
    ],
    ['the service refuses', [400, { message: 'permission denied' }], { unreachable: undefined, message: 'permission denied' }],
  ];
  const calls = [
    ['sign-in', (client) => client.signInWithPassword('a@example.com', 'pw')],
    ['ticket insert', (client) => client.insertTicket()],
  ];
  for (const [name, answer, expected] of cases) {
    for (const [call, run] of calls) {
      test(`${call}: ${name}`, async () => {
        let url;
        if (answer) {
          const server = await serve(...answer);
          servers.push(server);
          url = server.url;
        } else {
          url = await closedUrl();
        }
        const client = await clientFor(url);
        const error = await run(client).then(
          () => assert.fail('resolved'),
          (e) => e,
        );
        assert.equal(error.unreachable, expected.unreachable);
        assert.equal(error.message, expected.message);
      });
    }
  }
});
