// The manager kept running for the application's session, so that the panel's reads do not each
// start a Node.js. One request a line on standard input, {"id": n, "args": ["status"]}; one answer
// a line on standard output, {"id": n, "exitCode": 0|1, "stdout": "…"}, where stdout is exactly
// what a one-shot run of the same arguments prints and exitCode the code it ends with, so the
// application reads both the same way. Requests run concurrently, as one-shot runs would. It ends
// when standard input closes: the application quit, died or retired it.
import readline from 'node:readline';

// A request is a subcommand and a word or two; anything longer is not from the application.
const MAX_REQUEST = 4096;

// run(args) resolves to the answer or throws; failureAnswer(error) is the answer a one-shot run
// prints for a thrown error.
export function serve(run, failureAnswer) {
  // Standard output carries only answers: logs of a subcommand go to standard error.
  for (const name of ['log', 'info', 'debug']) console[name] = console.error;
  const send = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    let request;
    try {
      request = line.length <= MAX_REQUEST ? JSON.parse(line) : null;
    } catch {
      request = null;
    }
    const valid = request && Number.isSafeInteger(request.id) && Array.isArray(request.args)
      && request.args.every((arg) => typeof arg === 'string');
    if (!valid) {
      // Nothing to answer to: say so where the application keeps the manager's errors.
      process.stderr.write(`管理脚本收到无法识别的请求（${line.length} 字节）\n`);
      return;
    }
    run(request.args).then(
      (answer) => send({ id: request.id, exitCode: 0, stdout: `${JSON.stringify(answer)}\n` }),
      (error) => send({
        id: request.id, exitCode: 1, stdout: `${JSON.stringify(failureAnswer(error))}\n`,
      }),
    );
  });
  lines.on('close', () => process.exit(0));
}
