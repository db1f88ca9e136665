// Reads a PMTiles archive with the pmtiles package of the npm registry, as a
// web map reads one, and compares its tiles with files.
//   node read_archive.mjs NODE_MODULES ARCHIVE MANIFEST
// MANIFEST is JSON: {"tiles": [[z, x, y, file], ...], "absent": [[z, x, y], ...]}.
// Prints one JSON object: the header, the metadata, how many tiles matched
// their file byte for byte, which didn't, and which absent ones were found.
import { open, readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const [modules, archivePath, manifestPath] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "index.js"));
const { PMTiles } = require("pmtiles");

// The package's Source interface over a local file: byte ranges by offset.
class LocalFileSource {
  constructor(handle, key) {
    this.handle = handle;
    this.key = key;
    this.reads = 0;
  }
  getKey() {
    return this.key;
  }
  async getBytes(offset, length) {
    const buffer = new Uint8Array(length);
    const { bytesRead } = await this.handle.read(buffer, 0, length, offset);
    this.reads++;
    return { data: buffer.buffer.slice(0, bytesRead) };
  }
}

const handle = await open(archivePath, "r");
const source = new LocalFileSource(handle, archivePath);
const archive = new PMTiles(source);
const header = await archive.getHeader();
const metadata = await archive.getMetadata();
const manifest = JSON.parse(await readFile(manifestPath, "utf8"));

let matched = 0;
const mismatches = [];
for (const [z, x, y, file] of manifest.tiles) {
  const expected = await readFile(file);
  const tile = await archive.getZxy(z, x, y);
  if (tile && Buffer.from(tile.data).equals(expected)) {
    matched++;
  } else {
    mismatches.push([z, x, y]);
  }
}
const found = [];
for (const [z, x, y] of manifest.absent) {
  if (await archive.getZxy(z, x, y)) found.push([z, x, y]);
}
await handle.close();
const numbers = (_, value) => (typeof value === "bigint" ? Number(value) : value);
console.log(
  JSON.stringify(
    { header, metadata, matched, mismatches: mismatches.slice(0, 20), found, reads: source.reads },
    numbers,
  ),
);
