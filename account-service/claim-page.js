// GET /claim: the page the panel's claim link opens. It needs no key and says how to get an
// account on this development service.

const CLAIM_PAGE = `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Corvanta 账号领取（开发环境）</title>
<style>body{font:14px/1.7 -apple-system,"PingFang SC",sans-serif;max-width:560px;margin:40px auto;color:#111}code{border:1px dashed #666;padding:1px 6px}</style>
</head><body>
<h1>Corvanta 账号领取（开发环境）</h1>
<p>本机账号服务首次启动时已创建一个开发账号，并在终端里打印了它的邮箱和密码（只打印这一次）。</p>
<p>需要更多账号时，在仓库根目录执行：<code>node account-service/server.js add-user 邮箱</code></p>
</body></html>
`;

export const isClaimPage = (req, url) => req.method === 'GET' && url.pathname === '/claim';

export function sendClaimPage(res) {
  res.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
  });
  res.end(CLAIM_PAGE);
}
