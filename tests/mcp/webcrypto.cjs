// Node.js 18 offers the Web Crypto API only as require('node:crypto').webcrypto; newer ones
// also as the global `crypto`, which the MCP SDK's servers call. Preloaded (node --require)
// where the tests' Node.js is 18.
if (typeof globalThis.crypto === 'undefined') {
  Object.defineProperty(globalThis, 'crypto', {
    value: require('node:crypto').webcrypto,
    writable: true,
    configurable: true,
    enumerable: false,
  })
}
