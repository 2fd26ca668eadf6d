// The official TypeScript SDK client against an MCP server over stdio: `count` calls of
// "echo" with a message of `size` bytes after `warmup` unmeasured ones. Prints the median
// time per call in microseconds.
//   node mcp_sdk_client.mjs SDK_FOLDER SERVER_SCRIPT SIZE COUNT WARMUP
const [sdk, server, size, count, warmup] = process.argv.slice(2);
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);

const client = new Client({ name: "bench", version: "1" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"] }));
const message = "x".repeat(Number(size));
const times = [];
for (let i = 0; i < Number(warmup) + Number(count); i++) {
  const start = process.hrtime.bigint();
  const result = await client.callTool({ name: "echo", arguments: { message } });
  const took = Number(process.hrtime.bigint() - start) / 1000;
  if (result.content[0].text !== `Echo: ${message}`) throw new Error("wrong echo");
  if (i >= Number(warmup)) times.push(took);
}
times.sort((a, b) => a - b);
console.log(times[times.length >> 1]);
await client.close();
