// product.json for the JavaScript tests and benchmarks: the values they expect the programs to
// use, read from the one place the programs read them from.
import { readFileSync } from 'node:fs';

export const PRODUCT = JSON.parse(readFileSync(new URL('../../product.json', import.meta.url), 'utf8'));

// The local account service of the development stack, and its port.
export const ACCOUNT_URL = PRODUCT.accountService.developmentUrl;
export const ACCOUNT_PORT = Number(new URL(ACCOUNT_URL).port);
