// The workbench's auxiliary MCP server: the official X, web, vision, image and video tools for a
// custom main model, each call one headless run of the agent CLI in the official auxiliary home.
//
// Started by the agent over standard input and output (one JSON-RPC message a line). Reads
// OFFICIAL_AUX_HOME, OFFICIAL_AUX_MODEL, OFFICIAL_AUX_CLI and MORVET_HOME. The tools, their argument
// rules, prompts and limits come from official-aux-tools.json beside this file, the table the
// workbench compiles in for its own jobs. Plain node, no packages.
import { spawn } from 'node:child_process';
import { accessSync, constants as fsConstants, readFileSync, statSync } from 'node:fs';
import process from 'node:process';

const SERVER_INFO = { name: 'official-aux', version: '1.0.0' };
// Newest first; an initialize asking for another version gets the newest.
const PROTOCOL_VERSIONS = ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'];
const MAX_LINE_BYTES = 16 * 1024 * 1024;
const MAX_STDOUT_BYTES = 8 * 1024 * 1024;
const MAX_STDERR_BYTES = 64 * 1024;
const STDERR_SHOWN_CHARS = 500;
const MAX_TURNS = 32;

const table = loadTable();
// Each running CLI: the request it serves and the function that ends its process group.
const children = new Map();
// Requests the client cancelled: their calls end without a reply.
const cancelled = new Set();
let stopping = false;
let pendingCalls = 0;

function loadTable() {
  try {
    return JSON.parse(readFileSync(new URL('./official-aux-tools.json', import.meta.url), 'utf8'));
  } catch (e) {
    process.stderr.write(`official-aux: cannot read its tool table: ${e.message}\n`);
    process.exit(1);
  }
}

// ---- text rules shared with the workbench's own jobs ----

// The white space the workbench trims (ASCII and the Unicode spaces), not the byte-order mark.
const SPACE = '[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const EDGE_SPACE = new RegExp(`^${SPACE}+|${SPACE}+$`, 'g');
const trim = (s) => s.replace(EDGE_SPACE, '');
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const fillSlot = (pattern, value) => pattern.replace('{}', () => value);
const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isUnsigned = (v) => Number.isInteger(v) && v >= 0;

function firstKey(args, keys) {
  if (!isObject(args)) return undefined;
  for (const k of keys) if (has(args, k)) return { key: k, value: args[k] };
  return undefined;
}

function normalizedName(tool) {
  let name = asciiLower(trim(tool));
  for (const prefix of table.namePrefixes) {
    if (name.startsWith(prefix)) {
      name = name.slice(prefix.length);
      break;
    }
  }
  return name;
}

function findTool(name) {
  return table.tools.find((t) => t.name === name || t.aliases.includes(name));
}

function pathList(args, rule) {
  const v = isObject(args) && has(args, rule.key) ? args[rule.key] : undefined;
  let list = Array.isArray(v) ? v.filter((e) => typeof e === 'string') : undefined;
  if (list === undefined || (list.length === 0 && rule.fallbackIfEmpty)) {
    const one = rule.single ? firstKey(args, rule.single) : undefined;
    list = one && typeof one.value === 'string' ? [one.value] : [];
  }
  return list;
}

function isRegularFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

// One argument's value in the prompt, or { error } when its rule refuses it.
function argValue(args, rule) {
  if (rule.kind === 'text') {
    const found = firstKey(args, rule.keys);
    const t = found && typeof found.value === 'string' ? trim(found.value) : '';
    if (t === '') {
      if (rule.required !== undefined) return { error: rule.required };
      return { value: rule.default ?? '' };
    }
    return { value: rule.line !== undefined ? fillSlot(rule.line, t) : t };
  }
  if (rule.kind === 'count') {
    const found = firstKey(args, rule.keys);
    const n = found && isUnsigned(found.value) ? Math.min(found.value, 0xffffffff) : undefined;
    if (rule.line !== undefined) return { value: n === undefined ? '' : fillSlot(rule.line, String(n)) };
    if (n === undefined) return { value: String(rule.default) };
    return { value: String(Math.min(Math.max(n, 1), rule.max)) };
  }
  if (rule.kind === 'choice') {
    const found = firstKey(args, rule.keys);
    const ok = found && Number.isInteger(found.value) && rule.choices.includes(found.value);
    return { value: String(ok ? found.value : rule.default) };
  }
  const paths = pathList(args, rule);
  if (paths.length < rule.min) return { error: rule.minError };
  if (rule.mustExist !== undefined) {
    const bad = paths.find((p) => !isRegularFile(p));
    if (bad !== undefined) return { error: fillSlot(rule.mustExist, bad) };
  }
  return { value: paths.map((p) => '@' + (rule.trim ? trim(p) : p)).join('\n') };
}

function fillPrompt(pattern, values) {
  return pattern.replace(/\{([^{}]*)\}/g, (whole, name) => (values.has(name) ? values.get(name) : whole));
}

// The prompt and limits of one call, as the workbench builds them, or { error }.
function buildJob(tool, args) {
  const name = normalizedName(tool);
  const entry = findTool(name);
  if (!entry) return { error: fillSlot(table.unknownTool, name) };
  const values = new Map();
  for (const rule of entry.args) {
    const v = argValue(args, rule);
    if (v.error !== undefined) return { error: v.error };
    values.set(rule.name, v.value);
  }
  return { prompt: fillPrompt(entry.prompt, values), turns: entry.turns, slowSecs: entry.slowSecs };
}

// ---- the MCP face of the table: input schemas and the typed-argument check ----

function ruleProperties(rule) {
  const describe = (schema) => ({ ...schema, description: rule.description });
  if (rule.kind === 'text') return [[rule.keys[0], describe({ type: 'string' })]];
  if (rule.kind === 'count') return [[rule.keys[0], describe({ type: 'integer', minimum: 0 })]];
  if (rule.kind === 'choice') return [[rule.keys[0], describe({ type: 'integer' })]];
  const props = [[rule.key, describe({ type: 'array', items: { type: 'string' } })]];
  if (rule.single) props.push([rule.single[0], { type: 'string', description: 'One path, instead of the list.' }]);
  return props;
}

const isRequired = (rule) => (rule.kind === 'text' && rule.required !== undefined) || (rule.kind === 'paths' && !rule.single);

function inputSchema(entry) {
  const properties = {};
  for (const rule of entry.args) for (const [k, v] of ruleProperties(rule)) properties[k] = v;
  const required = entry.args.filter(isRequired).map((r) => (r.kind === 'paths' ? r.key : r.keys[0]));
  return { type: 'object', properties, ...(required.length ? { required } : {}) };
}

function toolList() {
  return table.tools.map((t) => ({ name: t.name, description: t.description, inputSchema: inputSchema(t) }));
}

// The argument the rule reads (null counts as not given), with the type it must have.
function typedArgument(args, rule) {
  if (rule.kind === 'paths') {
    if (has(args, rule.key) && args[rule.key] !== null) {
      const v = args[rule.key];
      const ok = Array.isArray(v) && v.every((e) => typeof e === 'string');
      return { key: rule.key, ok, want: 'a list of strings' };
    }
    const one = rule.single ? firstKey(args, rule.single) : undefined;
    if (!one || one.value === null) return undefined;
    return { key: one.key, ok: typeof one.value === 'string', want: 'a string' };
  }
  const found = firstKey(args, rule.keys);
  if (!found || found.value === null) return undefined;
  if (rule.kind === 'text') return { key: found.key, ok: typeof found.value === 'string', want: 'a string' };
  if (rule.kind === 'count') return { key: found.key, ok: isUnsigned(found.value), want: 'a whole number from 0 up' };
  return { key: found.key, ok: Number.isInteger(found.value), want: 'a whole number' };
}

function argumentError(entry, args) {
  if (!isObject(args)) return 'arguments must be a JSON object';
  for (const rule of entry.args) {
    const a = typedArgument(args, rule);
    if (!a) {
      if (isRequired(rule) || rule.kind === 'paths') return `missing argument "${rule.kind === 'paths' ? rule.key : rule.keys[0]}"`;
      continue;
    }
    if (!a.ok) return `argument "${a.key}" must be ${a.want}`;
  }
  return undefined;
}

// ---- the headless run ----

function shortDuration(ms) {
  if (ms < 1000) return `${ms}ms`;
  if (ms % 1000 === 0) return `${ms / 1000}s`;
  return `${Number((ms / 1000).toPrecision(3))}s`;
}

// "flag", value; one "flag=value" when the value starts with "-", so the CLI never reads it as an option.
const optionText = (flag, value) => (value.startsWith('-') ? [`${flag}=${value}`] : [flag, value]);

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // The group is gone already.
  }
}

function firstChars(buf, n) {
  return Array.from(new TextDecoder('utf-8').decode(buf)).slice(0, n).join('');
}

function decodeText(buf) {
  if (buf.includes(0)) return undefined;
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(buf);
  } catch {
    return undefined;
  }
}

function cliSetup() {
  const cli = trim(process.env.OFFICIAL_AUX_CLI ?? '');
  const home = process.env.MORVET_HOME || process.env.OFFICIAL_AUX_HOME || '';
  const model = trim(process.env.OFFICIAL_AUX_MODEL ?? '') || 'morvet-2.1';
  if (cli === '') return { error: 'Morvet CLI not found' };
  try {
    accessSync(cli, fsConstants.X_OK);
    if (!statSync(cli).isFile()) return { error: 'Morvet CLI not found' };
  } catch {
    return { error: 'Morvet CLI not found' };
  }
  if (home === '') return { error: 'official aux home: OFFICIAL_AUX_HOME is not set' };
  try {
    if (!statSync(home).isDirectory()) return { error: `official aux home: not a folder: ${home}` };
  } catch (e) {
    return { error: `official aux home: ${e.message}` };
  }
  return { cli: process.env.OFFICIAL_AUX_CLI, home, model };
}

// The CLI's whole standard output when it is not blank, or { error } with the runner's text.
function runCli(job, requestId) {
  return new Promise((resolve) => {
    const prompt = trim(job.prompt);
    if (prompt === '') return resolve({ error: 'prompt is empty' });
    const setup = cliSetup();
    if (setup.error) return resolve(setup);
    const turns = Math.min(Math.max(job.turns, 1), MAX_TURNS);
    const argv = ['--no-auto-update', ...optionText('-p', prompt), ...optionText('-m', setup.model),
      '--always-approve', '--max-turns', String(turns), '--effort', 'low', '--output-format', 'plain'];
    const env = { ...process.env, MORVET_HOME: setup.home, ZIVO_WEB_SEARCH_MODEL: setup.model,
      ZIVO_IMAGE_DESCRIPTION_MODEL: setup.model };
    let child;
    try {
      child = spawn(setup.cli, argv, { cwd: setup.home, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    } catch (e) {
      return resolve({ error: `official aux spawn: ${e.message}` });
    }
    const out = [];
    const err = [];
    let outBytes = 0;
    let errBytes = 0;
    let why;
    const killAfterMs = job.slowSecs * 2 * 1000;
    const stop = (reason) => {
      why ??= reason;
      killGroup(child);
    };
    const timer = setTimeout(() => stop('timeout'), killAfterMs);
    children.set(child, { requestId, stop });
    child.stdout.on('data', (b) => {
      outBytes += b.length;
      if (outBytes > MAX_STDOUT_BYTES) stop('overflow');
      else out.push(b);
    });
    child.stderr.on('data', (b) => {
      if (errBytes < MAX_STDERR_BYTES) err.push(b.subarray(0, MAX_STDERR_BYTES - errBytes));
      errBytes += b.length;
    });
    // Whatever the CLI left running in its group ends with it, so its pipes close too.
    child.on('exit', () => killGroup(child));
    child.on('error', (e) => stop(`spawn:${e.message}`));
    child.on('close', (code) => {
      clearTimeout(timer);
      children.delete(child);
      const stderrText = firstChars(Buffer.concat(err), STDERR_SHOWN_CHARS);
      if (why === 'timeout') return resolve({ error: `official aux killed after ${shortDuration(killAfterMs)}: ${stderrText}` });
      if (why === 'overflow') return resolve({ error: `official aux output over ${MAX_STDOUT_BYTES} bytes: ${stderrText}` });
      if (why === 'stopping') return resolve({ error: 'official aux stopped: the server is shutting down' });
      if (why === 'cancelled') return resolve({ error: 'official aux cancelled' });
      if (why?.startsWith('spawn:')) return resolve({ error: `official aux spawn: ${why.slice(6)}` });
      const bytes = Buffer.concat(out);
      const text = decodeText(bytes);
      if (text === undefined) return resolve({ error: `official aux output is not text (${bytes.length} bytes): ${stderrText}` });
      if (trim(text) !== '') return resolve({ text });
      resolve({ error: `${code === 0 ? 'official aux empty' : 'official aux failed'}: ${stderrText}` });
    });
  });
}

// ---- JSON-RPC over standard input and output ----

function send(message) {
  if (!process.stdout.writable) return;
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

const reply = (id, result) => send({ id, result });
const replyError = (id, code, message) => send({ id, error: { code, message } });
const toolResult = (text, isError) => ({ content: [{ type: 'text', text }], ...(isError ? { isError: true } : {}) });

async function callTool(params, requestId) {
  const entry = findTool(normalizedName(params.name));
  if (!entry) return toolResult(fillSlot(table.unknownTool, normalizedName(params.name)), true);
  const args = params.arguments ?? {};
  const bad = argumentError(entry, args);
  if (bad) return toolResult(bad, true);
  const job = buildJob(entry.name, args);
  if (job.error) return toolResult(job.error, true);
  const r = await runCli(job, requestId);
  return r.error !== undefined ? toolResult(r.error, true) : toolResult(r.text, false);
}

function handleRequest(msg) {
  const { id, method } = msg;
  const params = isObject(msg.params) ? msg.params : {};
  switch (method) {
    case 'initialize': {
      const asked = params.protocolVersion;
      const protocolVersion = PROTOCOL_VERSIONS.includes(asked) ? asked : PROTOCOL_VERSIONS[0];
      return reply(id, { protocolVersion, capabilities: { tools: { listChanged: false } }, serverInfo: SERVER_INFO });
    }
    case 'ping':
      return reply(id, {});
    case 'tools/list':
      return reply(id, { tools: toolList() });
    case 'tools/call':
      if (typeof params.name !== 'string') return replyError(id, -32602, 'tools/call needs the tool name in "name"');
      pendingCalls++;
      return callTool(params, id)
        .then((r) => r, (e) => toolResult(`official aux failed: ${e.message}`, true))
        .then((r) => {
          if (!cancelled.delete(id)) reply(id, r);
          pendingCalls--;
          maybeExit();
        });
    default:
      return replyError(id, -32601, `method not found: ${method}`);
  }
}

const validId = (id) => typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));

function handleLine(line) {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return replyError(null, -32700, 'parse error: the line is not JSON');
  }
  if (!isObject(msg) || msg.jsonrpc !== '2.0') return replyError(null, -32600, 'invalid request: not a JSON-RPC 2.0 object');
  const hasId = has(msg, 'id');
  if (typeof msg.method !== 'string') {
    // A response to us (we send no requests) is dropped; anything else is refused.
    if (hasId && (has(msg, 'result') || has(msg, 'error'))) return undefined;
    return replyError(hasId && validId(msg.id) ? msg.id : null, -32600, 'invalid request: no method');
  }
  if (!hasId) {
    // Notifications need no answer; a cancelled call ends its CLI run and sends none either.
    if (msg.method === 'notifications/cancelled' && isObject(msg.params)) cancel(msg.params.requestId);
    return undefined;
  }
  if (!validId(msg.id)) return replyError(null, -32600, 'invalid request: bad id');
  return handleRequest(msg);
}

function cancel(requestId) {
  for (const { requestId: served, stop } of children.values()) {
    if (served === requestId) {
      cancelled.add(requestId);
      stop('cancelled');
    }
  }
}

function maybeExit() {
  if (stopping && pendingCalls === 0 && children.size === 0) process.exit(0);
}

function shutDown() {
  if (stopping) return;
  stopping = true;
  for (const { stop } of children.values()) stop('stopping');
  maybeExit();
}

function readLines() {
  let held = [];
  let heldBytes = 0;
  let skipping = false;
  const take = (chunk) => {
    let from = 0;
    for (let nl = chunk.indexOf(10); nl !== -1; nl = chunk.indexOf(10, from)) {
      const piece = chunk.subarray(from, nl);
      from = nl + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      const overlong = heldBytes + piece.length > MAX_LINE_BYTES;
      const line = overlong ? '' : Buffer.concat([...held, piece]).toString('utf8').replace(/\r$/, '');
      held = [];
      heldBytes = 0;
      if (overlong) tooLong();
      else if (trim(line) !== '') handleLine(line);
    }
    const rest = chunk.subarray(from);
    if (skipping || rest.length === 0) return;
    heldBytes += rest.length;
    held.push(rest);
    if (heldBytes > MAX_LINE_BYTES) {
      held = [];
      heldBytes = 0;
      skipping = true;
      tooLong();
    }
  };
  const tooLong = () => replyError(null, -32700, `parse error: a line longer than ${MAX_LINE_BYTES} bytes`);
  process.stdin.on('data', take);
  process.stdin.on('end', shutDown);
  process.stdin.on('error', shutDown);
}

process.stdout.on('error', shutDown);
process.on('SIGTERM', shutDown);
process.on('SIGINT', shutDown);
readLines();
