// What the auxiliary MCP server's tests share: a temporary home with the fake CLI, the server as a
// child process spoken to line by line, and waits with a deadline.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SCRIPT = process.env.OFFICIAL_AUX_SCRIPT ?? join(here, '../../../scripts/official-aux-mcp.mjs');
export const TEN_TOOLS = ['image_edit', 'image_gen', 'image_to_video', 'reference_to_video', 'vision_describe',
  'web_search', 'x_keyword_search', 'x_semantic_search', 'x_thread_fetch', 'x_user_search'];

export async function waitFor(pred, what, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A process is gone when it no longer exists or is only a zombie left for its reaper.
export function gone(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return true;
  }
}

// A folder with the auxiliary home, the fake CLI (a wrapper on this node) and its record file.
// `slowSecs` writes a copy of the script with a table whose every tool has that threshold.
export function makeFixture({ slowSecs } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'official-aux-'));
  const home = join(root, 'agent-home-official');
  mkdirSync(home);
  const record = join(root, 'record.jsonl');
  const cli = join(root, 'zivo');
  writeFileSync(cli, `#!/bin/sh\nexec '${process.execPath}' '${join(here, 'fake_cli.mjs')}' "$@"\n`);
  chmodSync(cli, 0o755);
  let script = SCRIPT;
  if (slowSecs !== undefined) {
    const dir = join(root, 'scripts');
    mkdirSync(dir);
    script = join(dir, 'official-aux-mcp.mjs');
    copyFileSync(SCRIPT, script);
    const table = JSON.parse(readFileSync(join(dirname(SCRIPT), 'official-aux-tools.json'), 'utf8'));
    for (const t of table.tools) t.slowSecs = slowSecs;
    writeFileSync(join(dir, 'official-aux-tools.json'), JSON.stringify(table));
  }
  const env = { PATH: process.env.PATH, OFFICIAL_AUX_HOME: home, OFFICIAL_AUX_MODEL: 'morvet-2.1',
    OFFICIAL_AUX_CLI: cli, MORVET_HOME: home, FAKE_AUX_RECORD: record };
  const records = () => {
    try {
      return readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  // A failed test may leave a CLI behind: its process group goes with the fixture.
  const cleanup = () => {
    for (const r of records()) {
      try {
        process.kill(-r.pid, 'SIGKILL');
      } catch {
        // Gone already, as it should be.
      }
    }
    rmSync(root, { recursive: true, force: true });
  };
  return { root, home, cli, script, env, records, cleanup };
}

// The server over pipes: send() writes one line, reply(id) waits for the answer with that id.
export function startServer(fixture, envOverride = {}) {
  const child = spawn(process.execPath, [fixture.script], { env: { ...fixture.env, ...envOverride },
    stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
      lines.push(JSON.parse(buf.slice(0, nl)));
      buf = buf.slice(nl + 1);
    }
  });
  child.stderr.resume();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let nextId = 1;
  const server = {
    child,
    lines,
    exited,
    sendRaw: (text) => child.stdin.write(text),
    send: (msg) => child.stdin.write(JSON.stringify(msg) + '\n'),
    reply: (id, ms) => waitFor(() => lines.find((l) => l.id === id && !('method' in l)), `reply ${id}`, ms),
    async request(method, params, ms) {
      const id = nextId++;
      server.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
      return server.reply(id, ms);
    },
    async call(name, args, ms) {
      const r = await server.request('tools/call', { name, arguments: args }, ms);
      return r.result;
    },
    stop() {
      child.kill('SIGKILL');
    },
  };
  return server;
}
