// Trusts a project and its hooks (the project's and the user's own) the way
// Codex's own /hooks review does:
// through Codex's app server, which lists the hooks with their keys and
// current hashes and writes them to the user's config.toml as trusted.
// Prints one JSON object: the hooks Codex listed before and after.
// Usage: node codex_trust.mjs <codex> <project dir> [hooks|project|list]
// ("project" trusts the project alone, "list" changes nothing).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const [codex, project, mode] = process.argv.slice(2);
const child = spawn(codex, ['app-server'], { cwd: project, stdio: ['pipe', 'pipe', 'ignore'] });
const waiting = new Map();
createInterface({ input: child.stdout }).on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  const resolve = waiting.get(message.id);
  if (resolve) {
    waiting.delete(message.id);
    resolve(message);
  }
});
let next = 0;
const call = (method, params) =>
  new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (m) => (m.error ? reject(new Error(JSON.stringify(m.error))) : resolve(m.result)));
    child.stdin.write(JSON.stringify({ id, method, params }) + '\n');
  });
const listed = async () => (await call('hooks/list', { cwds: [project] })).data[0].hooks;

const timer = setTimeout(() => {
  console.log(JSON.stringify({ error: 'codex app-server did not answer within 60 s' }));
  child.kill('SIGKILL');
  process.exit(2);
}, 60000);
await call('initialize', { clientInfo: { name: 'vorbix-test', version: '1.0.0' } });
child.stdin.write(JSON.stringify({ method: 'initialized' }) + '\n');
const out = { before: await listed() };
if (mode !== 'list') {
  await call('config/batchWrite', {
    edits: [{ keyPath: 'projects', mergeStrategy: 'upsert', value: { [project]: { trust_level: 'trusted' } } }],
  });
  if (mode !== 'project') {
    const hooks = await listed();
    const state = Object.fromEntries(
      hooks.map((h) => [h.key, { trusted_hash: h.currentHash }]),
    );
    await call('config/batchWrite', { edits: [{ keyPath: 'hooks.state', mergeStrategy: 'upsert', value: state }] });
  }
  out.after = await listed();
}
clearTimeout(timer);
console.log(JSON.stringify(out));
child.kill();
process.exit(0);
