// The values the page shares with the program and the companions: product.json at the
// repository root, put into the bundle by ui/build.mjs.
/* global __CORVANTA_PRODUCT__ */
export const PRODUCT = __CORVANTA_PRODUCT__;
