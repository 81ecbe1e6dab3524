// A fake agent CLI for the auxiliary MCP server's tests: appends its argv, home, folder and prompt to
// the JSON-lines file FAKE_AUX_RECORD, then answers as a marker in the prompt says.
//   mode=hang     starts a child (which stays in its process group, as a CLI's tool would) and sleeps until killed
//   mode=garbage  prints bytes that are not text
//   mode=fail     prints only to standard error and exits 2
//   mode=blank    prints white space only
//   otherwise     prints "  answer: <the first prompt line>  " (white space kept) and exits 0
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';

const argv = process.argv.slice(2);
const at = argv.indexOf('-p');
const prompt = at >= 0 ? argv[at + 1] : (argv.find((a) => a.startsWith('-p=')) ?? '').slice(3);
const mode = (/mode=(\w+)/.exec(prompt) ?? [])[1] ?? 'answer';
const record = { argv, home: process.env.MORVET_HOME, cwd: process.cwd(), prompt, pid: process.pid,
  webSearchModel: process.env.ZIVO_WEB_SEARCH_MODEL, imageModel: process.env.ZIVO_IMAGE_DESCRIPTION_MODEL };
if (mode === 'hang') {
  const child = spawn('sleep', ['300'], { stdio: 'ignore' });
  record.child = child.pid;
}
appendFileSync(process.env.FAKE_AUX_RECORD, JSON.stringify(record) + '\n');
if (mode === 'hang') setInterval(() => {}, 1000);
else if (mode === 'garbage') process.stdout.write(Buffer.from([0xff, 0xfe, 0x00, 0x41]));
else if (mode === 'fail') {
  process.stderr.write('boom: the side job failed\n');
  process.exitCode = 2;
} else if (mode === 'blank') process.stdout.write('  \n\t\n');
else process.stdout.write(`  answer: ${prompt.split('\n')[0]}  \n`);
