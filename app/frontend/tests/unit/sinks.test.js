import { test } from 'node:test';
import assert from 'node:assert/strict';
import { findSinks } from '../support/check-sinks.js';

test('the sink check finds each sink and lets look-alikes pass', () => {
  const cases = [
    ['el.innerHTML = x;', ['innerHTML']],
    ['node.outerHTML', ['outerHTML']],
    ['a.insertAdjacentHTML("beforeend", t)', ['insertAdjacentHTML']],
    ['document.write(t); document . writeln(u)', ['document.write']],
    ['const f = eval (code);', ['eval(']],
    ['globalThis.eval(code)', ['eval(']],
    ['return new  Function("a", body)', ['new Function']],
    ['el.textContent = x; el.setAttribute("title", t);', []],
    ['const medieval = 1; retrieval(x); evaluate(x); x.evaluation(y)', []],
    ['new FunctionCall(); doc.writer()', []],
  ];
  for (const [line, names] of cases) assert.deepEqual(findSinks(line).map((s) => s.name), names, line);
  assert.deepEqual(findSinks('a\nb\nx.innerHTML'), [{ line: 3, name: 'innerHTML' }]);
});
