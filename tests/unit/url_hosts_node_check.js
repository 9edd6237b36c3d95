// Reads every host of url_hosts.json with Node.js's URL (the URL standard's parser) and checks that
// it reads as the table says: as our reader does, or as the row's "node" says where we differ on purpose.
"use strict";
const fs = require("fs");
const path = require("path");

const rows = JSON.parse(fs.readFileSync(path.join(__dirname, "url_hosts.json"), "utf8"));
let failures = 0;
for (const row of rows) {
  let read;
  try {
    read = new URL(`http://${row.host}/`).host;
  } catch {
    read = "!";
  }
  const expected = row.node ?? (row.read.startsWith("!") ? "!" : row.read);
  if (read !== expected) {
    console.error(`${JSON.stringify(row.host)}: Node.js reads ${JSON.stringify(read)}, the table says ${JSON.stringify(expected)}`);
    failures++;
  }
}
console.log(`${rows.length - failures} of ${rows.length} hosts read by Node.js ${process.version} as the table says`);
process.exit(failures === 0 ? 0 : 1);
