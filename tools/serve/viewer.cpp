#include "serve/viewer.h"

#include "serve/tile_source.h"

namespace quilt::serve {
namespace {

// The page: satellite and map as base layers, tile outlines labelled z/x/y
// (the web's z, from 0) and Quilt name as an overlay, the cursor's position,
// a start view fitted to the source's bounds (or "#z/lat/lon" in the
// address, z the same), @2x tiles on a high-density screen, and links to the
// OGC services' capabilities in the attribution. It sets
// window.quiltViewer.ready once the first view's tiles are in. Its URLs are
// relative, so it also works below a reverse proxy's path prefix.
constexpr const char* kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quilt tile viewer</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="leaflet/leaflet.css">
<style>
  html, body, #map { margin: 0; height: 100%; }
  .quilt-outline { box-sizing: border-box; border: 1px solid rgba(255, 40, 40, 0.9);
    font: 12px monospace; color: #fff; text-shadow: 0 0 3px #000; padding: 4px; }
  .quilt-position { background: rgba(255, 255, 255, 0.85); padding: 2px 6px;
    font: 12px monospace; }
</style>
<script src="leaflet/leaflet.js"></script>
</head>
<body>
<div id="map"></div>
<script>
"use strict";
window.quiltViewer = { ready: false, view: null };

// Quilt's name of web tile (x, y, z): "t", then q r s t per deeper level.
function quiltName(x, y, z) {
  let name = "t";
  for (let i = z - 1; i >= 0; --i) {
    const right = (x >> i) & 1, lower = (y >> i) & 1;
    name += lower ? (right ? "s" : "t") : (right ? "r" : "q");
  }
  return name;
}

const Outlines = L.GridLayer.extend({
  createTile(coords) {
    const tile = document.createElement("div");
    tile.className = "quilt-outline";
    tile.textContent = coords.z + "/" + coords.x + "/" + coords.y + " \u00b7 " +
      quiltName(coords.x, coords.y, coords.z);
    return tile;
  }
});

const Position = L.Control.extend({
  options: { position: "bottomleft" },
  onAdd() {
    this._div = L.DomUtil.create("div", "quilt-position");
    this._div.textContent = "move the cursor over the map";
    return this._div;
  },
  show(latlng) {
    this._div.textContent = "lat " + latlng.lat.toFixed(5) + "  lon " + latlng.lng.toFixed(5);
  }
});

// The TileJSON of a kind, or null when the source holds none of it (404).
async function tileJson(kind) {
  const reply = await fetch(kind + ".json");
  return reply.ok ? reply.json() : null;
}

// What GIS clients add (QGIS, GDAL): the capabilities documents.
const services = "Quilt \u00b7 <a href=\"wmts/1.0.0/WMTSCapabilities.xml\">WMTS</a> \u00b7 " +
  "<a href=\"wms?SERVICE=WMS&amp;REQUEST=GetCapabilities\">WMS</a> \u00b7 " +
  "<a href=\"ogc\">OGC API</a>";

async function start() {
  const [satellite, street] = await Promise.all([tileJson("satellite"), tileJson("map")]);
  const map = L.map("map", { zoomSnap: 1, worldCopyJump: false });
  function layer(json, path) {
    const [west, south, east, north] = json.bounds;
    return L.tileLayer(path, {
      minZoom: json.minzoom, maxZoom: Math.max(json.maxzoom, 22), maxNativeZoom: json.maxzoom,
      noWrap: true, bounds: L.latLngBounds([south, west], [north, east]),
      attribution: services
    });
  }
  // Only the kinds the source holds are offered.
  const base = {};
  // {r} is "@2x" on a screen of more than one device pixel a CSS pixel.
  if (satellite) base["Satellite"] = layer(satellite, "satellite/{z}/{x}/{y}{r}.jpg");
  if (street) base["Map"] = layer(street, "map/{z}/{x}/{y}{r}.png");
  const overlays = { "Tile outlines": new Outlines() };
  L.control.layers(base, overlays, { collapsed: false }).addTo(map);
  const position = new Position().addTo(map);
  map.on("mousemove", (e) => position.show(e.latlng));

  // "#z/lat/lon", optionally followed by "/map" and "/outlines".
  const hash = /^#(\d+)\/(-?[\d.]+)\/(-?[\d.]+)((?:\/\w+)*)$/.exec(location.hash);
  const flags = hash ? hash[4].split("/") : [];
  const first = (flags.includes("map") && base["Map"]) || base["Satellite"] || base["Map"];
  if (!first) {  // a source without tiles: the outlines alone
    map.setView([0, 0], 0, { animate: false });
    window.quiltViewer.ready = true;
    return;
  }
  first.once("load", () => { window.quiltViewer.ready = true; });
  first.addTo(map);
  if (flags.includes("outlines")) overlays["Tile outlines"].addTo(map);
  if (hash) {
    map.setView([Number(hash[2]), Number(hash[3])], Number(hash[1]), { animate: false });
  } else {
    const [west, south, east, north] = (satellite || street).bounds;
    map.fitBounds([[south, west], [north, east]], { animate: false });
  }
  window.quiltViewer.view = { zoom: map.getZoom(), center: map.getCenter() };
}

start().catch((error) => console.error("viewer: " + error));
</script>
</body>
</html>
)html";

}  // namespace

const std::string& ViewerPage() {
  // Built on the first call, which the language makes thread-safe for a local static, and then
  // kept until the program ends, so callers may hold on to the reference.
  static const std::string page = kPage;
  return page;
}

const std::string& ViewerEtag() {
  // A hash of the page: the tag changes whenever the page does.
  static const std::string tag = ContentEtag('v', ViewerPage());
  return tag;
}

}  // namespace quilt::serve
