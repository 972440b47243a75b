// An MCP host as the official TypeScript SDK runs one: it starts the server
// of the "vorbix" entry in the given .mcp.json (command and args as written)
// over stdio, lists the tools, makes the calls given as a JSON array of
// {"name", "arguments"} and prints one JSON object with what it saw.
// Usage: node mcp_client.mjs <sdk dir> <.mcp.json> <calls json>
import { readFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdk, config, callsJson] = process.argv.slice(2);
const { Client } = await import(pathToFileURL(`${sdk}/dist/esm/client/index.js`).href);
const { StdioClientTransport } = await import(pathToFileURL(`${sdk}/dist/esm/client/stdio.js`).href);

const entry = JSON.parse(readFileSync(config, 'utf8')).mcpServers.vorbix;
const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args,
  env: process.env,
  cwd: dirname(config),
  stderr: 'ignore',
});
const client = new Client({ name: 'vorbix-test-host', version: '1.0.0' });
await client.connect(transport);
const out = { server: client.getServerVersion(), tools: (await client.listTools()).tools, calls: [] };
for (const call of JSON.parse(callsJson || '[]')) {
  try {
    out.calls.push(await client.callTool({ name: call.name, arguments: call.arguments || {} }));
  } catch (e) {
    out.calls.push({ error: String(e.message), code: e.code ?? null });
  }
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
