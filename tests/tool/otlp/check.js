// Reads OTLP/HTTP JSON request bodies, one a line, from the file named by the
// first argument and checks each against ExportLogsServiceRequest of the
// OpenTelemetry protobuf definitions (as compiled into the official
// JavaScript package): the body is converted to the message, encoded in the
// protobuf wire format, decoded and converted back.  A member the definitions
// do not know, a misspelt name or a value of the wrong type does not survive
// the round trip, so the decoded form must equal the body.  Prints each
// decoded request as one JSON line; exits 1 at the first mismatch.
'use strict';
const fs = require('fs');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const Request = root.opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest;

function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = canonical(v[k]);
    return out;
  }
  return v;
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
lines.forEach((line, i) => {
  const body = JSON.parse(line);
  const wire = Request.encode(Request.fromObject(body)).finish();
  const back = Request.toObject(Request.decode(wire), { longs: String, enums: Number, bytes: String });
  const want = JSON.stringify(canonical(body));
  const got = JSON.stringify(canonical(back));
  if (want !== got) {
    process.stderr.write(`request ${i} does not match ExportLogsServiceRequest:\n sent    ${want}\n decoded ${got}\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify(back) + '\n');
});
