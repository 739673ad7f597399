// Fails when a page source (outside tests/ and node_modules/) uses a sink that turns text into
// markup or code: innerHTML, outerHTML, insertAdjacentHTML, document.write, eval(, new Function.
// Usage: node check-sinks.js FRONTEND_DIR
import fs from 'node:fs';
import path from 'node:path';

const SINKS = [
  ['innerHTML', /\binnerHTML\b/],
  ['outerHTML', /\bouterHTML\b/],
  ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
  ['document.write', /\bdocument\s*\.\s*write(ln)?\b/],
  ['eval(', /(^|[^\w$])eval\s*\(/],
  ['new Function', /\bnew\s+Function\b/],
];
const SKIP = new Set(['node_modules', 'tests']);
const TYPES = new Set(['.js', '.mjs', '.html', '.css']);

export function findSinks(text) {
  const found = [];
  text.split('\n').forEach((line, i) => {
    for (const [name, re] of SINKS) if (re.test(line)) found.push({ line: i + 1, name });
  });
  return found;
}

function walk(dir, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (SKIP.has(entry.name)) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, out);
    else if (TYPES.has(path.extname(entry.name))) out.push(full);
  }
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === new URL(import.meta.url).pathname) {
  const root = path.resolve(process.argv[2] ?? '.');
  const files = walk(root, []);
  let bad = 0;
  for (const file of files) {
    for (const hit of findSinks(fs.readFileSync(file, 'utf8'))) {
      console.error(`${path.relative(root, file)}:${hit.line}: ${hit.name} is not allowed in the page`);
      bad++;
    }
  }
  console.log(`${files.length} files checked, ${bad} sinks found`);
  process.exit(bad ? 1 : 0);
}
