// core/web_geometry against the web's own tile tools: @mapbox/tilebelt for
// points, tile bounds, parents, children and quadkeys, and
// @mapbox/sphericalmercator for EPSG:3857 metres both ways, tiles' bounds in
// metres and the tiles of a box. Thousands of seeded random cases and the
// edge cases go through one run of the driver named on the command line
// (geometry_driver, or the Python package's quilt.web behind the same
// requests); every answer must be the oracle's, or the oracle's as
// corrected by one of the rules below, each a deliberate difference:
//
//  1. Longitude 180 is the last column. tilebelt wraps x modulo 2^z, so it
//     gives column 0 there: the expected column is 2^z - 1.
//  2. Latitudes beyond +-85.0511287798066 clamp to the map's edge. tilebelt
//     gives rows off the map there, and sphericalmercator clamps only at
//     sin(lat) = +-0.9999 (beyond the map's edge as well): the oracles are
//     asked with the latitude clamped, and rows clamped to 0..2^z - 1.
//  3. A tile's own corner, taken through degrees (tileToBBOX) and back, is
//     that tile: the degrees' rounding may put tilebelt a row or column
//     short, so a corner expects its tile, not tilebelt's answer.
//  4. z 0 has no parent (tilebelt answers z -1).
//  5. sphericalmercator covers boxes in whole pixels of the zoom level: it
//     rounds each corner to a pixel. The box covers are compared on boxes
//     whose corners lie on whole pixels (made with its own ll()), at least a
//     pixel wide and high, where its pixel box is the box itself; boxes of
//     any corners are compared with the tiles of their corners by tilebelt
//     (rule 6), and a tile's own bounds expect that tile (rule 3).
//  6. A box's tiles are those whose interior it meets. For corners off the
//     tile edges they run from the north-west corner's tile to the south-east
//     corner's tile.
//  7. A box whose west lies east of its east crosses the antimeridian: two
//     covers, west to 180 and -180 to east, asked of the oracle separately;
//     when they share a column (coarse z) the answer is one cover of every
//     column.
//  8. Neighbours: the up to eight tiles around a tile, by x then y, none off
//     the map (no wrap); no oracle has them, so this rule is the expectation.
'use strict';

const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const tilebelt = require('@mapbox/tilebelt');
const { SphericalMercator } = require('@mapbox/sphericalmercator');

const driver = process.argv[2];
const MAX_LAT = 85.0511287798066;
const merc = new SphericalMercator({ size: 256 });

// mulberry32: the same cases on every run.
let seed = 0x9e3779b9;
function random32() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (t ^ (t >>> 14)) >>> 0;
}
// All 53 bits: 32 alone would put a deep z's tile edges on every 16th point.
function random() {
  return (random32() * 2 ** 21 + (random32() >>> 11)) / 2 ** 53;
}
const uniform = (lo, hi) => lo + (hi - lo) * random();
const integer = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
const clampLat = (lat) => Math.min(Math.max(lat, -MAX_LAT), MAX_LAT);
const clampRow = (v, z) => Math.min(Math.max(v, 0), 2 ** z - 1);

const cases = [];  // {request, expected, what}
// Tile numbers must be equal. Degrees and metres may differ by less than
// `tolerance`: node's Math.exp, log, tan and atan and the C library's round
// the last bit differently (a few units in the last place, so 1e-12 of a
// degree and 1e-8 m hold them with room).
function expect(request, expected, what, tolerance = 0) {
  cases.push({ request, expected, what, tolerance });
}
const DEGREES = 1e-12, METRES = 1e-8;
// sphericalmercator's tile bounds in metres go through degrees and back: two
// roundings of numbers near 2e7 m, a few 1e-9 m each.
const BOX_METRES = 1e-6;

function same(a, b, tolerance) {
  if (Array.isArray(a)) {
    return Array.isArray(b) && a.length === b.length && a.every((v, i) => same(v, b[i], tolerance));
  }
  if (typeof a === 'number' && typeof b === 'number') return Math.abs(a - b) <= tolerance;
  return a === b;
}

// Rules 1 and 2 on tilebelt's pointToTile.
function pointTile(lng, lat, z) {
  const [x, y] = tilebelt.pointToTile(lng, clampLat(lat), z);
  return [lng === 180 ? 2 ** z - 1 : x, clampRow(y, z), z];
}

function randomTile(maxZ) {
  const z = integer(0, maxZ);
  return [integer(0, 2 ** z - 1), integer(0, 2 ** z - 1), z];
}

// Points.
for (let i = 0; i < 4000; ++i) {
  const lng = uniform(-180, 180), lat = uniform(-MAX_LAT, MAX_LAT), z = integer(0, 28);
  expect(`point ${lng} ${lat} ${z}`, pointTile(lng, lat, z), 'pointToTile');
}
for (const z of [0, 1, 2, 5, 17, 28]) {
  for (const [lng, lat] of [[180, 0], [-180, 0], [180, 89], [0, 90], [0, -90], [-180, -90],
    [10, MAX_LAT], [10, -MAX_LAT], [179.999999, 85.06], [0, 0]]) {
    expect(`point ${lng} ${lat} ${z}`, pointTile(lng, lat, z), `pointToTile edge ${lng},${lat}`);
  }
}
// Rule 3: a tile's corner, and the centre of its bounds.
for (let i = 0; i < 2000; ++i) {
  const t = randomTile(28);
  const [w, s, e, n] = tilebelt.tileToBBOX(t);
  expect(`point ${w} ${n} ${t[2]}`, t, 'a tile\'s north-west corner');
  expect(`point ${(w + e) / 2} ${(s + n) / 2} ${t[2]}`,
    tilebelt.pointToTile((w + e) / 2, (s + n) / 2, t[2]), 'a tile\'s middle');
}
// "geo point 0 180 -z 2": the last of four columns.
expect('point 180 0 2', [3, 2, 2], 'longitude 180 at z 2');

// Tile bounds, parents, children, quadkeys, neighbours.
for (let i = 0; i < 3000; ++i) {
  const t = randomTile(28);
  const [x, y, z] = t;
  expect(`bounds ${x} ${y} ${z}`, tilebelt.tileToBBOX(t), 'tileToBBOX', DEGREES);
  expect(`parent ${x} ${y} ${z}`, z === 0 ? null : tilebelt.getParent(t), 'getParent');
  expect(`children ${x} ${y} ${z}`, tilebelt.getChildren(t), 'getChildren');
  const key = tilebelt.tileToQuadkey(t);
  expect(`quadkey ${x} ${y} ${z}`, key, 'tileToQuadkey');
  expect(`tile ${key === '' ? '-' : key}`, tilebelt.quadkeyToTile(key), 'quadkeyToTile');
  const around = [];
  for (let dx = -1; dx <= 1; ++dx)
    for (let dy = -1; dy <= 1; ++dy)
      if ((dx || dy) && x + dx >= 0 && y + dy >= 0 && x + dx < 2 ** z && y + dy < 2 ** z)
        around.push([x + dx, y + dy, z]);
  expect(`neighbors ${x} ${y} ${z}`, around, 'neighbours');
}
for (const t of [[0, 0, 0], [0, 0, 1], [1, 1, 1], [2 ** 28 - 1, 2 ** 28 - 1, 28]]) {
  expect(`bounds ${t[0]} ${t[1]} ${t[2]}`, tilebelt.tileToBBOX(t), 'tileToBBOX edge', DEGREES);
}

// EPSG:3857 metres.
for (let i = 0; i < 3000; ++i) {
  const lng = uniform(-180, 180), lat = uniform(-89.9, 89.9);
  expect(`xy ${lng} ${lat}`, merc.forward([lng, lat]), 'forward', METRES);
}
for (const [lng, lat] of [[180, 0], [-180, 0], [0, MAX_LAT], [0, -MAX_LAT], [0, 90], [0, -90]]) {
  expect(`xy ${lng} ${lat}`, merc.forward([lng, lat]), 'forward edge', METRES);
}
const HALF_WORLD = 20037508.342789244;
for (let i = 0; i < 3000; ++i) {
  const x = uniform(-HALF_WORLD, HALF_WORLD), y = uniform(-HALF_WORLD, HALF_WORLD);
  expect(`lnglat ${x} ${y}`, merc.inverse([x, y]), 'inverse', DEGREES);
}
for (const [x, y] of [[0, 0], [HALF_WORLD, HALF_WORLD], [-HALF_WORLD, -HALF_WORLD]]) {
  expect(`lnglat ${x} ${y}`, merc.inverse([x, y]), 'inverse edge', DEGREES);
}
for (let i = 0; i < 2000; ++i) {
  const [x, y, z] = randomTile(28);
  expect(`xybounds ${x} ${y} ${z}`, merc.bbox(x, y, z, false, '900913'), 'bbox in metres',
    BOX_METRES);
}

// Box covers. The driver answers [[minX, minY, maxX, maxY], ...].
function mercatorCover(w, s, e, n, z) {
  const b = merc.xyz([w, clampLat(s), e, clampLat(n)], z);
  return [b.minX, clampRow(b.minY, z), b.maxX, clampRow(b.maxY, z)];
}
// Rule 7.
function crossing(west, east) {
  if (west.length && west[0] <= east[2]) return [[0, west[1], west[2], west[3]]];
  return [west, east];
}
for (let i = 0; i < 4000; ++i) {
  const z = integer(0, 22), size = 256 * 2 ** z;
  // Rule 5: corners on whole pixels, at least one apart.
  let px1 = integer(0, size - 1), px2 = integer(px1 + 1, Math.min(size, px1 + 3 * 256 + 1));
  const py1 = integer(0, size - 1), py2 = integer(py1 + 1, Math.min(size, py1 + 3 * 256 + 1));
  if (random() < 0.3) {  // on tile edges
    px1 -= px1 % 256;
    px2 = Math.min(size, px2 - (px2 % 256) + 256);
  }
  const [w, n] = merc.ll([px1, py1], z);
  const [e, s] = merc.ll([px2, py2], z);
  expect(`box ${w} ${s} ${e} ${n} ${z}`, [mercatorCover(w, s, e, n, z)], 'xyz pixel box');
  if (px1 > 0 && px2 < size && z > 0) {
    // The same corners swapped in longitude: across the antimeridian.
    expect(`box ${e} ${s} ${w} ${n} ${z}`,
      crossing(mercatorCover(e, s, 180, n, z), mercatorCover(-180, s, w, n, z)),
      'xyz across the antimeridian');
  }
}
// Rule 6: any corners, against the tiles of the corners.
for (let i = 0; i < 3000; ++i) {
  const z = integer(0, 28);
  const a = uniform(-180, 180), b = uniform(-180, 180);
  const c = uniform(-MAX_LAT, MAX_LAT), d = uniform(-MAX_LAT, MAX_LAT);
  const [w, e, s, n] = [Math.min(a, b), Math.max(a, b), Math.min(c, d), Math.max(c, d)];
  const nw = pointTile(w, n, z), se = pointTile(e, s, z);
  expect(`box ${w} ${s} ${e} ${n} ${z}`, [[nw[0], nw[1], se[0], se[1]]], 'corner tiles');
  // Rule 7 on the same corners swapped in longitude: from e east to 180, then
  // from -180 east to w.
  const en = pointTile(e, n, z), east = pointTile(180, s, z);
  const west = pointTile(-180, n, z), ws = pointTile(w, s, z);
  expect(`box ${e} ${s} ${w} ${n} ${z}`,
    crossing([en[0], en[1], east[0], east[1]], [west[0], west[1], ws[0], ws[1]]),
    'corner tiles across the antimeridian');
}
// Rule 3: a rectangle of tiles' own bounds gives that rectangle.
for (let i = 0; i < 2000; ++i) {
  const [x, y, z] = randomTile(28);
  const x2 = Math.min(x + integer(0, 2), 2 ** z - 1), y2 = Math.min(y + integer(0, 2), 2 ** z - 1);
  const [w, , , n] = tilebelt.tileToBBOX([x, y, z]);
  const [, s, e] = tilebelt.tileToBBOX([x2, y2, z]);
  expect(`box ${w} ${s} ${e} ${n} ${z}`, [[x, y, x2, y2]], 'tiles\' own bounds');
}
for (const z of [0, 1, 3, 10, 22]) {
  const last = 2 ** z - 1;
  expect(`box -180 -90 180 90 ${z}`, [[0, 0, last, last]], 'the world');
  expect(`box -180 86 180 89 ${z}`, [mercatorCover(-180, 86, 180, 89, z)], 'beyond the top');
  expect(`box 10 -89 20 -86 ${z}`, [mercatorCover(10, -89, 20, -86, z)], 'beyond the bottom');
  expect(`box 170 -10 -170 10 ${z}`,
    z === 0 ? [[0, 0, 0, 0]] : crossing(mercatorCover(170, -10, 180, 10, z),
      mercatorCover(-180, -10, -170, 10, z)), 'across the antimeridian');
  expect(`box 180 0 180 0 ${z}`, [[last, pointTile(0, 0, z)[1], last, pointTile(0, 0, z)[1]]],
    'a point at 180');
}

const input = cases.map((c) => c.request).join('\n') + '\n';
const run = spawnSync(driver, process.argv.slice(3), { input, maxBuffer: 1 << 28, encoding: 'utf8' });
assert.strictEqual(run.status, 0, `${driver} failed: ${run.stderr}`);
const answers = run.stdout.split('\n');
let differences = 0;
const byWhat = {};
cases.forEach((c, i) => {
  let got;
  try {
    got = JSON.parse(answers[i]);
  } catch {
    got = answers[i];
  }
  if (same(c.expected, got, c.tolerance)) return;
  byWhat[c.what] = (byWhat[c.what] || 0) + 1;
  if (++differences <= 20 || byWhat[c.what] <= 2) {
    console.error(`${c.what}: ${c.request}\n  expected ${JSON.stringify(c.expected)}\n` +
      `  got      ${answers[i]}`);
  }
});
for (const [what, count] of Object.entries(byWhat)) console.error(`${what}: ${count} differences`);
console.log(`${cases.length} cases, ${differences} differences`);
process.exit(differences === 0 ? 0 : 1);
