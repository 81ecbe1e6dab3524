// The auxiliary MCP server over its pipes: version negotiation, the JSON-RPC errors, and every kind
// of bad input or bad CLI run ending as a tool error while the server stays up for the next call.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { gone, makeFixture, startServer, TEN_TOOLS, waitFor } from './harness.mjs';

describe('protocol', () => {
  let fx;
  let server;
  before(() => {
    fx = makeFixture();
    server = startServer(fx);
  });
  after(() => {
    server.stop();
    fx.cleanup();
  });

  test('initialize answers the asked version when it knows it, else its newest', async () => {
    const known = await server.request('initialize', { protocolVersion: '2024-11-05', capabilities: {},
      clientInfo: { name: 't', version: '1' } });
    assert.equal(known.result.protocolVersion, '2024-11-05');
    assert.deepEqual(known.result.capabilities, { tools: { listChanged: false } });
    assert.equal(known.result.serverInfo.name, 'official-aux');
    const unknown = await server.request('initialize', { protocolVersion: '1999-01-01' });
    assert.equal(unknown.result.protocolVersion, '2025-11-25');
    server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    assert.deepEqual((await server.request('ping')).result, {});
  });

  test('tools/list offers exactly the ten tools, each with an object schema', async () => {
    const { tools } = (await server.request('tools/list')).result;
    assert.deepEqual(tools.map((t) => t.name).sort(), TEN_TOOLS);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    assert.deepEqual(byName.x_keyword_search.required, ['query']);
    assert.deepEqual(Object.keys(byName.x_keyword_search.properties), ['query', 'limit', 'min_faves']);
    assert.deepEqual(byName.vision_describe.properties.paths, { type: 'array', items: { type: 'string' },
      description: 'Absolute paths of the image files.' });
    assert.deepEqual(byName.reference_to_video.required, ['prompt', 'images']);
    assert.equal(byName.x_thread_fetch.properties.post_id.type, 'string');
  });

  test('malformed lines get the JSON-RPC errors and the server keeps reading', async () => {
    const seen = server.lines.length;
    server.sendRaw('{"jsonrpc":"2.0","id":900,"method":\n');
    server.sendRaw('[1,2]\n');
    server.sendRaw('{"jsonrpc":"2.0","id":901}\n');
    server.sendRaw('{"jsonrpc":"1.0","id":902,"method":"ping"}\n');
    const unknown = await server.request('no/such/method');
    assert.equal(unknown.error.code, -32601);
    const errors = server.lines.slice(seen).filter((l) => l.error && l.id !== unknown.id);
    assert.deepEqual(errors.map((e) => [e.id, e.error.code]), [[null, -32700], [null, -32600], [901, -32600], [null, -32600]]);
    const noName = await server.request('tools/call', { arguments: {} });
    assert.equal(noName.error.code, -32602);
  });

  test('a line over the 16 MiB cap is dropped with a parse error, the next line is read', async () => {
    const seen = server.lines.length;
    server.sendRaw('{"jsonrpc":"2.0","id":950,"method":"ping","pad":"' + 'x'.repeat(16 * 1024 * 1024) + '"}\n');
    assert.deepEqual((await server.request('ping')).result, {});
    const errors = server.lines.slice(seen).filter((l) => l.error);
    assert.deepEqual(errors.map((e) => [e.id, e.error.code]), [[null, -32700]]);
    assert.match(errors[0].error.message, /longer than 16777216 bytes/);
    assert.equal(server.lines.some((l) => l.id === 950), false);
  });

  const image = () => {
    const p = join(fx.root, 'a.png');
    writeFileSync(p, 'png');
    return p;
  };
  const cases = [
    ['an unknown tool', 'nope', {}, 'unknown official aux tool: nope'],
    ['a missing query', 'web_search', {}, 'missing argument "query"'],
    ['a null query', 'x_semantic_search', { query: null }, 'missing argument "query"'],
    ['a query of the wrong type', 'web_search', { query: 7 }, 'argument "query" must be a string'],
    ['a count given as text', 'x_user_search', { query: 'a', count: '7' }, 'argument "count" must be a whole number from 0 up'],
    ['a negative limit', 'x_keyword_search', { query: 'a', limit: -1 }, 'argument "limit" must be a whole number from 0 up'],
    ['paths that are no list', 'vision_describe', { paths: 'x.png' }, 'argument "paths" must be a list of strings'],
    ['arguments that are no object', 'web_search', ['q'], 'arguments must be a JSON object'],
    ['a blank query', 'x_keyword_search', { query: ' \t ' }, 'query is empty'],
    ['a blank post', 'x_thread_fetch', { post_id: '  ' }, 'post_id_or_url is empty'],
    ['no image to edit', 'image_edit', { prompt: 'p', images: [] }, 'image path(s) required'],
    ['one reference image', 'reference_to_video', { prompt: 'p', images: ['/a.png'] },
      'reference_to_video needs at least 2 image paths'],
    ['an empty path list', 'vision_describe', { paths: [] }, 'no image paths'],
    ['an image that is no file', 'vision_describe', { paths: ['/no/such.png'] }, 'not a file: /no/such.png'],
    ['a CLI printing bytes that are not text', 'web_search', { query: 'mode=garbage' },
      'official aux output is not text (4 bytes): '],
    ['a CLI failing with nothing on standard output', 'web_search', { query: 'mode=fail' },
      'official aux failed: boom: the side job failed\n'],
    ['a CLI printing white space only', 'web_search', { query: 'mode=blank' }, 'official aux empty: '],
  ];
  for (const [what, tool, args, text] of cases) {
    test(`${what}: a tool error, and the server answers the next call`, async () => {
      const r = await server.call(tool, args);
      assert.deepEqual(r, { content: [{ type: 'text', text }], isError: true });
      const ok = await server.call('vision_describe', { paths: [image()], question: 'what?' });
      assert.equal(ok.isError, undefined, JSON.stringify(ok));
      assert.match(ok.content[0].text, /^ {2}answer: what\? {2}\n$/);
    });
  }
});

describe('the CLI run', () => {
  test('a CLI that is not there is a tool error', async () => {
    const fx = makeFixture();
    const server = startServer(fx, { OFFICIAL_AUX_CLI: join(fx.root, 'missing') });
    try {
      assert.deepEqual((await server.call('web_search', { query: 'q' })).content[0].text, 'Morvet CLI not found');
      const blank = startServer(fx, { OFFICIAL_AUX_CLI: ' ' });
      assert.deepEqual((await blank.call('web_search', { query: 'q' })).content[0].text, 'Morvet CLI not found');
      blank.stop();
    } finally {
      server.stop();
      fx.cleanup();
    }
  });

  test('a CLI hanging past twice the slow-run threshold is killed with its group', async () => {
    const fx = makeFixture({ slowSecs: 1 });
    const server = startServer(fx);
    try {
      const started = Date.now();
      const r = await server.call('web_search', { query: 'mode=hang' }, 15000);
      assert.deepEqual(r, { content: [{ type: 'text', text: 'official aux killed after 2s: ' }], isError: true });
      assert.ok(Date.now() - started >= 1900);
      const [run] = fx.records();
      await waitFor(() => gone(run.pid) && gone(run.child), 'the CLI and its child to end');
      assert.equal((await server.call('web_search', { query: 'after' })).isError, undefined);
    } finally {
      server.stop();
      fx.cleanup();
    }
  });

  test('a cancelled call ends its CLI and gets no reply', async () => {
    const fx = makeFixture();
    const server = startServer(fx);
    try {
      server.send({ jsonrpc: '2.0', id: 'slow', method: 'tools/call', params: { name: 'web_search',
        arguments: { query: 'mode=hang' } } });
      const [run] = await waitFor(() => fx.records().length && fx.records(), 'the CLI to start');
      server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'slow', reason: 'gone' } });
      await waitFor(() => gone(run.pid) && gone(run.child), 'the CLI and its child to end');
      assert.deepEqual((await server.request('ping')).result, {});
      assert.equal(server.lines.some((l) => l.id === 'slow'), false);
    } finally {
      server.stop();
      fx.cleanup();
    }
  });

  test('closing standard input ends the server and the CLI it runs', async () => {
    const fx = makeFixture();
    const server = startServer(fx);
    try {
      server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'x_user_search',
        arguments: { query: 'mode=hang' } } });
      const [run] = await waitFor(() => fx.records().length && fx.records(), 'the CLI to start');
      server.child.stdin.end();
      const { code } = await Promise.race([server.exited,
        new Promise((_, fail) => setTimeout(() => fail(new Error('the server did not end')), 10000).unref())]);
      assert.equal(code, 0);
      await waitFor(() => gone(run.pid) && gone(run.child), 'the CLI and its child to end');
    } finally {
      server.stop();
      fx.cleanup();
    }
  });
});
