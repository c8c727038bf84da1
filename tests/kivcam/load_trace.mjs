// Loads a Chrome trace-event file in the DevTools trace engine and checks what it made of it:
// the engine parses it without throwing, and names the process's threads after the trace's
// thread_name metadata. Exit status 0 when it does; the problem on stderr otherwise.
import fs from 'node:fs';
import * as Trace from './node_modules/@paulirish/trace_engine/models/trace/trace.js';

// The engine's insights measure layout boxes; Node has none.
globalThis.DOMRect ??= class DOMRect {
  constructor(x = 0, y = 0, width = 0, height = 0) {
    Object.assign(this, {x, y, width, height, top: y, left: x, right: x + width, bottom: y + height});
  }
};

const file = process.argv[2];
const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(events);
const parsed = model.parsedTrace();
if (!parsed) {
  console.error('the trace engine made nothing of', file);
  process.exit(1);
}
// Every thread that the trace names, the engine knows by that name, with its spans.
const named = new Map(events.filter(e => e.ph === 'M' && e.name === 'thread_name')
                          .map(e => [e.tid, e.args.name]));
const threads = new Map();
for (const process of parsed.data.Renderer.processes.values()) {
  for (const [tid, thread] of process.threads) {
    threads.set(tid, thread);
  }
}
let spans = 0;
for (const [tid, name] of named) {
  const thread = threads.get(tid);
  if (!thread || thread.name !== name) {
    console.error(`thread ${tid} is "${name}" in the trace but "${thread?.name}" in the engine`);
    process.exit(1);
  }
  spans += thread.entries.length;
}
console.log(`trace engine: ${events.length} events, ${named.size} named threads, ${spans} spans`);
if (named.size === 0 || spans === 0) {
  console.error('the engine found no named thread or no span in', file);
  process.exit(1);
}
