// The auxiliary MCP server under the official MCP TypeScript SDK's client over its stdio transport:
// the ten tools listed, and a search and an image description run as headless CLI jobs in the
// auxiliary home. The SDK comes from the folder OFFICIAL_AUX_SDK_DIR that the test set-up filled
// from the npm registry; without it the test is skipped (exit 77).
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { makeFixture, TEN_TOOLS } from './harness.mjs';

const sdkDir = process.env.OFFICIAL_AUX_SDK_DIR ? resolve(process.env.OFFICIAL_AUX_SDK_DIR) : '';
const sdkPackage = join(sdkDir, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json');
if (!sdkDir || !existsSync(sdkPackage)) {
  console.log(`skipped: the MCP SDK is not installed in "${sdkDir}" (npm could not install it)`);
  process.exit(77);
}
const require = createRequire(join(sdkDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

let fx;
let client;
let transport;
before(async () => {
  fx = makeFixture();
  transport = new StdioClientTransport({ command: process.execPath, args: [fx.script], env: fx.env, stderr: 'pipe' });
  client = new Client({ name: 'morvet-test', version: '1.0.0' });
  await client.connect(transport);
});
after(async () => {
  await client.close();
  fx.cleanup();
});

const headlessArgv = (prompt, turns) => ['--no-auto-update', '-p', prompt, '-m', 'morvet-2.1', '--always-approve',
  '--max-turns', String(turns), '--effort', 'low', '--output-format', 'plain'];

test('the client connects and lists exactly the ten tools', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), TEN_TOOLS);
  for (const t of tools) assert.equal(t.inputSchema.type, 'object', t.name);
  assert.equal(client.getServerVersion().name, 'official-aux');
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
});

test('a keyword search runs the CLI in the auxiliary home with the job prompt and limits', async () => {
  const r = await client.callTool({ name: 'x_keyword_search', arguments: { query: ' rust lang ', limit: 40, min_faves: 7 } });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  const [run] = fx.records();
  assert.ok(run.prompt.includes('- query: rust lang\n- limit: 25\n\nmin_faves:7\n\n'), run.prompt);
  assert.deepEqual(run.argv, headlessArgv(run.prompt, 12));
  assert.equal(run.home, fx.home);
  assert.equal(run.cwd, fx.home);
  assert.equal(run.webSearchModel, 'morvet-2.1');
  assert.deepEqual(r.content, [{ type: 'text', text: `  answer: ${run.prompt.split('\n')[0]}  \n` }]);
});

test('vision_describe hands the image paths and the question to a four-turn run', async () => {
  const image = join(fx.root, 'shot.png');
  writeFileSync(image, 'png');
  const r = await client.callTool({ name: 'vision_describe', arguments: { paths: [image], question: ' What is red? ' } });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  const run = fx.records()[1];
  assert.ok(run.prompt.startsWith(`What is red?\n\nImages (use native vision; you can see these files):\n@${image}\n\n`),
    run.prompt);
  assert.deepEqual(run.argv, headlessArgv(run.prompt, 4));
  assert.equal(run.home, fx.home);
  assert.equal(run.imageModel, 'morvet-2.1');
  assert.equal(r.content[0].text, '  answer: What is red?  \n');
});
