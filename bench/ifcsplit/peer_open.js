// The peer parser's open of a model, for run.sh: node peer_open.js [--runs N] MODEL...
// Opens each model N times in this one process (the first open also compiles the engine) and prints a
// header and one tab-separated line a model:
//   file bytes schema lines storeys read_ms open_ms_median open_ms_all rss_MB
// where open_ms_all lists every open's milliseconds joined by "/" and lines and storeys are what the
// parser found in the first open. Needs the parser installed in bench/ (bench/README.md).
const fs = require('fs');
const path = require('path');
const WebIFC = require('web-ifc');

const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;

async function main() {
  const argv = process.argv.slice(2);
  let runs = 3;
  if (argv[0] === '--runs') runs = Number(argv.splice(0, 2)[1]);
  const api = new WebIFC.IfcAPI();
  api.SetWasmPath(path.dirname(require.resolve('web-ifc')) + '/', true);
  await api.Init();
  console.log('file\tbytes\tschema\tlines\tstoreys\tread_ms\topen_ms_median\topen_ms_all\trss_MB');
  for (const file of argv) {
    const t0 = process.hrtime.bigint();
    const data = fs.readFileSync(file);
    const readMs = ms(t0);
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const opens = [];
    let found = null;
    for (let i = 0; i < runs; i++) {
      const t = process.hrtime.bigint();
      const id = api.OpenModel(bytes);
      opens.push(ms(t));
      if (id < 0) break;
      if (!found) {
        found = {schema: api.GetModelSchema(id), lines: api.GetAllLines(id).size(),
                 storeys: api.GetLineIDsWithType(id, WebIFC.IFCBUILDINGSTOREY).size()};
      }
      api.CloseModel(id);
    }
    if (!found) {
      console.log(`${path.basename(file)}\topen failed`);
      continue;
    }
    const median = [...opens].sort((a, b) => a - b)[Math.floor(opens.length / 2)];
    console.log([path.basename(file), data.byteLength, found.schema, found.lines, found.storeys, readMs.toFixed(1),
                 median.toFixed(1), opens.map((t) => t.toFixed(0)).join('/'),
                 (process.memoryUsage().rss / 1048576).toFixed(0)].join('\t'));
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
